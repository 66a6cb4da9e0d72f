// get stream, get streams (a hierarchy tree for people), and the removals of
// clients, depots and streams.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "cmd/serverops.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/print/console.h"
#include "core/tavix_errors/tavix_errors.h"

namespace cmd {
namespace {

namespace te = tavix_errors;

// The children of each parent path, sorted by their stream paths.
using StreamTree = std::map<std::string, std::vector<const tavix::Q7StreamResponse*>>;

// Shows streams and removes clients, depots and streams on the server. For people, `get streams`
// groups the records by parent path, sorts each group and prints them depth first from the parent
// "none", with the path coloured by how the stream type begins and left plain for other types.
// `get stream` prints the same kind of record as a table. The removals build a command line, run
// it through one shared helper and pass on the messages that come back.
std::string styledStreamPath(const tavix::Q7StreamResponse& stream) {
  if (stream.Type.starts_with("main")) return builtins::Cyan(stream.Stream);
  if (stream.Type.starts_with("dev")) return builtins::Magenta(stream.Stream);
  if (stream.Type.starts_with("release")) return builtins::Green(stream.Stream);
  return stream.Stream;
}

// Depth first below `parent`. A stream is printed only below its parent, so
// one whose parent is neither "none" nor listed is left out; a parent cycle
// cannot occur that way either, as no path below "none" leads into one.
void appendTree(std::string& text, const StreamTree& tree, const std::string& parent, int depth) {
  auto children = tree.find(parent);
  // A path without an entry in the map has no children, which is where the recursion ends.
  if (children == tree.end()) return;
  for (const tavix::Q7StreamResponse* child : children->second) {
    // Each level adds two spaces to a base of two, so a stream at depth 2 is indented by six.
    text += fmt::format("  {}{} {} {}\n", std::string(2 * depth, ' '), styledStreamPath(*child),
                        builtins::Gray("[" + child->Type + "]"), builtins::Gray("(" + child->Owner + ")"));
    // A stream that names itself as its parent is printed once and not entered again; without this
    // test the recursion would not end.
    if (child->Stream != parent) appendTree(text, tree, child->Stream, depth + 1);
  }
}

std::string streamsTree(const tavix::CmdGetStreams& result) {
  if (result.Streams.empty()) return "No streams available.\n";
  StreamTree tree;
  // The tree holds pointers into `result.Streams` and no copies, so that vector must not change
  // while the tree is in use.
  for (const tavix::Q7StreamResponse& stream : result.Streams) tree[stream.Parent].push_back(&stream);
  for (auto& [parent, children] : tree) {
    // Paths compare byte by byte, so "//d/Z" comes before "//d/a". Streams with equal paths keep
    // the order in which they were listed.
    std::stable_sort(children.begin(), children.end(),
                     [](const auto* a, const auto* b) { return a->Stream < b->Stream; });
  }
  std::string text = "\nStreams ordered alphabetically and by hierarchy:\n\n";
  appendTree(text, tree, "none", 0);
  return text + "\n";
}

// Shared by `get stream` and `get streams`, which both reply with the same record type and differ
// only in the text for people.
auto streamsProto = [](const tavix::CmdGetStreams& result) { return result.ToProto(); };

builtins::Result<Reply> getStream(Invocation& inv, const ServerFlags&) {
  // Tested before anything else, so that a missing path is answered with a usage hint and without
  // asking the server.
  if (inv.args.empty()) {
    return builtins::Throwf("No stream was provided. Run the command as `tavix get stream //mydepot/mystream`");
  }
  // An empty set of flags is passed, so the options do not depend on flags given to this command.
  auto options = ServerCallOptions(inv, ServerFlags{});
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto streams = GetStream(inv.args, *options);
  if (!streams.ok()) return builtins::ThrowErr(streams.error());
  return ServerReply(
      std::move(*streams),
      [](const tavix::CmdGetStreams& result) { return "\n" + print::KeyValueTable(result.Streams) + "\n"; },
      streamsProto);
}

builtins::Result<Reply> getStreams(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  // The filters and the maximum go into the request itself; the tree is built later from whatever
  // streams it returns, so a child whose parent was not returned is missing from the tree but
  // still in the protobuf form.
  auto streams = GetStreams(flags.List("filter"), flags.Int("max"), *options);
  if (!streams.ok()) return builtins::ThrowErr(streams.error());
  return ServerReply(std::move(*streams), streamsTree, streamsProto);
}

// Runs a removal; its messages.
builtins::Result<std::vector<tavix::TavixMessage>> runRemoval(const std::vector<std::string>& words,
                                                              const tavix::GlobalFlags& options) {
  auto results = RunServer(words, {}, options);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  return tavix::UnpackQ7ResponseMessages(*results);
}

// Used where the messages themselves are the record, as for depots and streams; this kind of reply
// has no protobuf form.
Reply messagesReply(std::vector<tavix::TavixMessage> messages) {
  return ServerReplyWithoutProto(std::move(messages), [](const std::vector<tavix::TavixMessage>& list) {
    return MessageLines(list) + "\n";
  });
}

// People read the messages of the server, while the record in the reply is a fixed success
// message. It is reached only when the removal returned no error.
builtins::Result<Reply> removeClient(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto messages = runRemoval({"client", "-d", inv.args.at(0)}, *options);
  if (!messages.ok()) return builtins::ThrowErr(messages.error());
  // The text is made up front and copied into the callback, because the record in the reply does
  // not contain the messages.
  std::string human = MessageLines(*messages);
  return ServerReply(
      te::CmdGenericAction{"Successfully deleted Tarnwell client."},
      [human](const te::CmdGenericAction&) { return human; },
      [](const te::CmdGenericAction& action) { return action.ToProto(); });
}

builtins::Result<Reply> removeDepot(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, ServerFlags{});
  if (!options.ok()) return builtins::ThrowErr(options.error());
  std::vector<std::string> words{"depot", "-d"};
  // The force option goes in before the name, giving "depot -d -f name".
  if (flags.Bool("force")) words.push_back("-f");
  words.push_back(inv.args.at(0));
  auto messages = runRemoval(words, *options);
  if (!messages.ok()) return builtins::ThrowErr(messages.error());
  return messagesReply(std::move(*messages));
}

builtins::Result<Reply> removeStream(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, ServerFlags{});
  if (!options.ok()) return builtins::ThrowErr(options.error());
  std::string path = inv.args.at(0);
  // A path that starts with "//" is complete and the `depot` flag is not read. Otherwise the flag
  // is required: "mystream" with depot "mydepot" becomes "//mydepot/mystream".
  if (!path.starts_with("//")) {
    std::string depot = flags.Text("depot");
    if (depot.empty()) return builtins::Throwf("A depotname is required to delete a stream.");
    path = "//" + depot + "/" + path;
  }
  std::vector<std::string> words{"stream", "-d"};
  if (flags.Bool("force")) words.push_back("-f");
  words.push_back(path);
  auto messages = runRemoval(words, *options);
  if (!messages.ok()) return builtins::ThrowErr(messages.error());
  return messagesReply(std::move(*messages));
}

}  // namespace

// The two words of a name are the top-level command and the command below it, so "get stream" and
// "get streams" are separate commands under "get".
void registerServerStreamCommands(Tree& tree) {
  AddServerCommand(tree, "get stream", getStream);
  AddServerCommand(tree, "get streams", getStreams);
  AddServerCommand(tree, "remove client", removeClient);
  AddServerCommand(tree, "remove depot", removeDepot);
  AddServerCommand(tree, "remove stream", removeStream);
}

}  // namespace cmd
