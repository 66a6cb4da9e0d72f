// get q7status: what the server workspace holds in the working directory,
// from two server commands: "opened" (have revision and lock of each opened
// file) and "status -m" (every change of the workspace; one without a
// changelist is not reconciled yet), grouped for people as added, moved,
// edited, deleted, unreconciled and other.
#include <fmt/format.h>

#include <cctype>
#include <map>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"

namespace cmd {
namespace {

// One listed file.
struct TavixQ7StatusResponse {
  // The type's name as text, given beside the field list that Fields hands to a visitor.
  static constexpr std::string_view kTypeName = "cmd.TavixQ7StatusResponse";
  // HaveRev is filled only for files that "opened" also lists; for others it stays empty.
  std::string Action, Change, ClientFile, DepotFile, HaveRev, LocalFile;
  bool OurLock = false;
  std::string Type, WorkRev;
  // Not part of the server's answer: getQ7Status fills it from the matching "move/delete" entry,
  // and it stays empty if there is none.
  std::string LocalRenameFrom;  // a moved-in file: the local path its source had
  std::string DepotRenameFrom;
  // Held without a leading "#", which printEntries puts back.
  std::string EndFromRev;
  template <class V>
  void Fields(V& v) {
    // Each call gives the member's name, its key in lower camel case and the member itself.
    v("Action", "action", Action);
    v("Change", "change", Change);
    v("ClientFile", "clientFile", ClientFile);
    v("DepotFile", "depotFile", DepotFile);
    v("HaveRev", "haveRev", HaveRev);
    v("LocalFile", "localFile", LocalFile);
    v("OurLock", "ourLock", OurLock);
    v("Type", "type", Type);
    v("WorkRev", "workRev", WorkRev);
    // The three rename fields carry flags to be omitted when empty, so files that were not moved
    // do not show them.
    v("LocalRenameFrom", "localRenameFrom", LocalRenameFrom, builtins::kOmitEmpty | builtins::kPrintOmitEmpty);
    v("DepotRenameFrom", "depotRenameFrom", DepotRenameFrom, builtins::kOmitEmpty | builtins::kPrintOmitEmpty);
    v("EndFromRev", "endFromRev", EndFromRev, builtins::kOmitEmpty | builtins::kPrintOmitEmpty);
  }
};

// Writes one line per entry: lock, type, optionally the action, the local
// path in the group's colour, revision, rename source and changelist. A
// "move/delete" entry has no line of its own: its "move/add" partner names it.
std::string printEntries(const std::vector<TavixQ7StatusResponse>& entries,
                         std::string (*colour)(std::string_view), bool showAction) {
  std::string text;
  for (const TavixQ7StatusResponse& entry : entries) {
    if (entry.Action == "move/delete") continue;
    // The partner was skipped above, so the remaining half of the pair is shown simply as "move".
    std::string action = entry.Action == "move/add" ? "move" : entry.Action;
    std::string indent = entry.OurLock ? "  🔒 " : "     ";
    // Only the first letter of the type is shown, in upper case: "text" gives "[T]", and a missing
    // type gives "[?]". The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    std::string type = entry.Type.empty()
                           ? "[?]"
                           : fmt::format("[{}]", static_cast<char>(std::toupper(static_cast<unsigned char>(entry.Type[0]))));
    std::string actionTag = showAction ? builtins::Gray(" [" + action + "]") : "";
    // Depends on LocalRenameFrom, so a move whose source was not found prints without its rename
    // part.
    std::string rename = entry.LocalRenameFrom.empty()
                             ? ""
                             : builtins::Gray(fmt::format(" <- {}#{}", entry.LocalRenameFrom, entry.EndFromRev));
    std::string change = entry.Change.empty() ? "" : builtins::Gray("(cl " + entry.Change + ")");
    text += fmt::format("{}{}{} {}{}{} {}\n", indent, builtins::Gray(type), actionTag, colour(entry.LocalFile),
                        builtins::Gray("#" + entry.WorkRev), rename, change);
  }
  return text;
}

// Returns the text unchanged. It exists to fit the colour function pointer in GroupStyle for
// groups that have no colour.
std::string white(std::string_view text) { return std::string(text); }

// The values index both kStyles and Listing::groups, and their order is the order of the human
// listing. kGroups has to stay last, as it is the number of groups.
enum Group { Added, Moved, Edited, Deleted, Unreconciled, Other, kGroups };

// How one group is printed. showAction is for groups that mix several actions, where the heading
// does not tell which one applies.
struct GroupStyle {
  std::string_view header;
  std::string (*colour)(std::string_view);
  bool showAction;
};

// Rows are matched to Group by position alone, so a change in the order of the enum needs the same
// change here.
constexpr GroupStyle kStyles[kGroups] = {
    {"\n  🟢 Added items:", builtins::Green, false},      {"\n  🟡 Moved items:", builtins::Yellow, false},
    {"\n  🔵 Edited items:", builtins::Blue, false},      {"\n  🔴 Deleted items:", builtins::Red, false},
    {"\n  ⚪️ Unreconciled changes:", white, true}, {"\n  ⚪️ Other items:", white, true},
};

// The machine formats list the groups in this order (not the human one).
constexpr Group kMachineOrder[] = {Added, Edited, Deleted, Moved, Unreconciled, Other};

// The "opened" warning that nothing is open: an empty list, not a failure.
constexpr int kNotOpenedSubCode = 382;
// Checked together with the sub code, so a message that shares only one of the two is still
// treated as a failure.
constexpr int kNotOpenedUniqueCode = 6526;

// Looks at the first letter only: "edit" gives Edited, "move/delete" gives Moved, and "branch" or
// an empty action gives Other. Unreconciled is never returned, because it depends on the
// changelist and is chosen by the caller.
Group groupOfAction(const std::string& action) {
  switch (action.empty() ? '\0' : action[0]) {
    case 'a':
      return Added;
    case 'e':
      return Edited;
    case 'd':
      return Deleted;
    case 'm':
      return Moved;
    default:
      return Other;
  }
}

// What the human text is built from. The machine formats get a flat copy of the same entries.
struct Listing {
  std::vector<TavixQ7StatusResponse> groups[kGroups];
  // True once "status" has returned at least one result of any kind, even if no entry came out of
  // it.
  bool statusAnswered = false;
};

std::string listingText(const Listing& listing) {
  if (!listing.statusAnswered) return "No changes detected\n";
  std::string text = builtins::Bold("Changes opened in Tarnwell:") + "\n";
  for (int group = 0; group < kGroups; ++group) {
    if (listing.groups[group].empty()) continue;
    const GroupStyle& style = kStyles[group];
    text += builtins::Bold(style.header) + "\n";
    text += printEntries(listing.groups[group], style.colour, style.showAction);
  }
  return text + "\n";
}

// Indexes the opened files by depot path, then turns each status record into an entry completed
// from that index. Moves are paired last, when all their sources are known.
builtins::Result<Reply> getQ7Status(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());

  auto openedResults = tavix::RunQ7Command({"opened"}, {}, *options);
  if (!openedResults.ok()) return builtins::ThrowErr(openedResults.error());
  std::map<std::string, tavix::Q7OpenedResponse> opened;
  for (const q7::Q7Result& result : *openedResults) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    if (dict == nullptr) {
      const auto* message = std::get_if<q7::Q7Message>(&result);
      if (message && message->Count() > 0 && message->SubCode(0) == kNotOpenedSubCode &&
          message->UniqueCode(0) == kNotOpenedUniqueCode) {
        continue;
      }
      // Anything else that is not a dictionary ends the command, while the status loop below
      // simply skips such results.
      return builtins::Throw("Failed to read info response from q7.");
    }
    tavix::Q7OpenedResponse record;
    if (builtins::Error err = tavix::UnmarshalQ7(*dict, record)) return builtins::ThrowErr(err);
    // The server marks a lock by the presence of the key, so its value is not looked at.
    record.OurLock = dict->count("ourLock") != 0;
    opened[record.DepotFile] = std::move(record);
  }

  auto statusResults = tavix::RunQ7Command({"status", "-m"}, {}, *options);
  if (!statusResults.ok()) return builtins::ThrowErr(statusResults.error());
  Listing listing;
  listing.statusAnswered = !statusResults->empty();
  std::vector<TavixQ7StatusResponse> movedIn;
  std::map<std::string, std::string> moveSources;  // depot file -> local file
  for (const q7::Q7Result& result : *statusResults) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    if (dict == nullptr) continue;
    tavix::Q7StatusResponse status;
    if (builtins::Error err = tavix::UnmarshalQ7(*dict, status)) return builtins::ThrowErr(err);
    // HaveRev, OurLock and LocalRenameFrom are left at their defaults here, since the status
    // record does not supply them.
    TavixQ7StatusResponse entry{.Action = status.Action,
                                .Change = status.Change,
                                .ClientFile = status.ClientFile,
                                .DepotFile = status.DepotFile,
                                .LocalFile = status.LocalFile,
                                .Type = status.Type,
                                .WorkRev = status.WorkRev,
                                .DepotRenameFrom = status.FromFile,
                                .EndFromRev = status.EndFromRev.starts_with('#') ? status.EndFromRev.substr(1)
                                                                                 : status.EndFromRev};
    if (auto it = opened.find(status.DepotFile); it != opened.end()) {
      entry.HaveRev = it->second.HaveRev;
      entry.OurLock = it->second.OurLock;
    }
    // A target can be listed before its source, so it is set aside until the loop has seen every
    // "move/delete".
    if (entry.Action == "move/add") {
      movedIn.push_back(std::move(entry));
      continue;
    }
    // Recorded before the entry is moved away below. The entry itself still goes into a group, so
    // the machine formats list it although the human text does not.
    if (entry.Action == "move/delete") moveSources[entry.DepotFile] = entry.LocalFile;
    // An empty changelist takes precedence over the action: an "add" without one is Unreconciled,
    // not Added.
    Group group = entry.Change.empty() ? Unreconciled : groupOfAction(entry.Action);
    listing.groups[group].push_back(std::move(entry));
  }
  for (TavixQ7StatusResponse& entry : movedIn) {
    // The source is looked up by depot path and yields the local path.
    if (auto it = moveSources.find(entry.DepotRenameFrom); it != moveSources.end()) entry.LocalRenameFrom = it->second;
    listing.groups[entry.Change.empty() ? Unreconciled : Moved].push_back(std::move(entry));
  }

  std::vector<TavixQ7StatusResponse> all;
  // Copies the entries instead of moving them, because the listing is still needed for the human
  // text.
  for (Group group : kMachineOrder) all.insert(all.end(), listing.groups[group].begin(), listing.groups[group].end());
  // The schema has no message for this listing: nothing in proto.
  return ServerReplyWithoutProto(std::move(all), [listing = std::move(listing)](const auto&) {
    return listingText(listing);
  });
}

}  // namespace

void registerQ7StatusCommands(Tree& tree) { AddServerCommand(tree, "get q7status", getQ7Status); }

}  // namespace cmd
