// fetch sync previews what a sync would transfer; get exchanges lists the
// versions exchanged with server changelists and those reconciled into the
// user's pending changelists.
#include <fmt/format.h>

#include <charconv>

#include "cmd/changelist_cache.h"
#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "cmd/sync_commands.h"
#include "core/builtins/color.h"
#include "core/builtins/throw.h"
#include "core/messages/messages.h"
#include "core/print/console.h"
#include "core/repo/cache.h"
#include "core/repo/convert.h"
#include "core/repo/refs.h"

namespace cmd {
namespace {

// The first preview asks for at most this many files; a second one with the
// --max-files limit follows only when more are to come and fit the limit.
constexpr int64_t kFirstPreviewFiles = 64;

// Accepts only plain decimal digits filling the whole string. An empty text, a sign, a leading
// blank, a trailing character as in "12a", or a value beyond 64 bits gives an error that names the
// field.
builtins::Result<uint64_t> totalNumber(const std::string& text, std::string_view field) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is not a digit, so without the end check
  // "12a" would pass as 12.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return builtins::Throwf("Could not marshal '{}' from unexpected Tarnwell response. Error: \"{}\" is no number",
                            field, text);
  }
  return value;
}

// Copies the preview's totals into the record; the file count.
builtins::Result<uint64_t> takeTotals(const tavix::Q7SyncResponse& summary, tavix::CmdFetchSync& record) {
  // The totals are stored as the server's text and parsed here only to check them. On a parse
  // error the record is already partly filled, so the caller has to drop it, as fetchSync does.
  record.Change = summary.Change;
  record.TotalFileCount = summary.TotalFileCount;
  record.TotalFileSize = summary.TotalFileSize;
  auto count = totalNumber(summary.TotalFileCount, "TotalFileCount");
  if (!count.ok()) return count;
  // The size is parsed just so that a bad one fails here; its value is not returned.
  auto size = totalNumber(summary.TotalFileSize, "TotalFileSize");
  if (!size.ok()) return builtins::ThrowErr(size.error());
  return count;
}

// The files of a preview: its dictionaries that name a file. The totals
// come on a record of their own or on the first file's, so neither shape
// adds an empty file.
std::vector<tavix::Q7SyncFileResponse> previewFiles(const std::vector<q7::Q7Result>& results) {
  std::vector<tavix::Q7SyncFileResponse> files;
  for (const q7::Q7Result& result : results) {
    const auto* dict = std::get_if<q7::Dictionary>(&result);
    // Messages and other results that are no dictionary are skipped, as is a dictionary holding
    // totals alone.
    if (!dict || !dict->count("depotFile")) continue;
    tavix::Q7SyncFileResponse file;
    (void)tavix::UnmarshalQ7(*dict, file);  // filling a record from a dictionary cannot fail
    files.push_back(std::move(file));
  }
  return files;
}

// Builds the human text from the record alone. The limit has to be the one fetchSync compared
// with, because it decides whether record.Files was filled.
builtins::Result<std::string> fetchSyncText(const tavix::CmdFetchSync& record, int64_t limit) {
  // HasChanges stays false when the server sent neither total. The totals are then empty strings,
  // which totalNumber would reject, so this test has to come first.
  if (!record.HasChanges) return std::string("All files up to date.\n");
  auto count = totalNumber(record.TotalFileCount, "TotalFileCount");
  if (!count.ok()) return builtins::ThrowErr(count.error());
  auto size = totalNumber(record.TotalFileSize, "TotalFileSize");
  if (!size.ok()) return builtins::ThrowErr(size.error());
  // Totals that are present but count no files read the same as no totals at all.
  if (*count == 0) return std::string("All files up to date.\n");
  std::string sizeText = BytesToString(*size);
  // At or above the limit only a summary line is printed, since fetchSync left the file list
  // empty. With a limit of 100, a count of 100 gives the summary and 99 gives the listing.
  if (static_cast<int64_t>(*count) >= limit) {
    return *size != 0 ? fmt::format("Sync to Changelist #{} will download {} across {} files.\n", record.Change,
                                    sizeText, record.TotalFileCount)
                      : fmt::format("Sync to Changelist #{} will update {} files.\n", record.Change,
                                    record.TotalFileCount);
  }
  // A total size of zero switches the wording from "download" to "update" and drops the size.
  std::string text = *size != 0 ? fmt::format("\nSync to Changelist #{} will download {} across {} files:\n\n",
                                              record.Change, sizeText, record.TotalFileCount)
                                : fmt::format("\nSync to Changelist #{} will update {} files:\n\n", record.Change,
                                              record.TotalFileCount);
  for (const tavix::Q7SyncFileResponse& file : record.Files) {
    uint64_t fileSize = 0;
    // A file without a size is shown as zero bytes, while a size that is present but malformed
    // fails the whole text.
    if (!file.FileSize.empty()) {
      auto parsed = totalNumber(file.FileSize, "FileSize");
      if (!parsed.ok()) return builtins::ThrowErr(parsed.error());
      fileSize = *parsed;
    }
    text += fmt::format("  {} {} {}\n", builtins::Gray("[" + file.Action + "]"),
                        ActionColour(file.Action, file.DepotFile),
                        builtins::Gray("(" + BytesToString(fileSize) + ")"));
  }
  return text + "\n";
}

// Runs one or two previews, takes the totals from the first response and the files from the last
// preview run. The files are kept only when the count is below the limit.
builtins::Result<Reply> fetchSync(Invocation& inv, const ServerFlags& flags) {
  // The call options are built from default flags; the command's own flags are read only for
  // max-files.
  auto options = ServerCallOptions(inv, ServerFlags{});
  if (!options.ok()) return builtins::ThrowErr(options.error());
  // The working directory is checked against the current client before any preview is run.
  if (builtins::Error err = tavix::VerifyCurrentClientCwd(builtins::NewAbsPath(options->Cwd))) {
    return builtins::ThrowErr(err);
  }
  int64_t limit = flags.Int("max-files");
  std::vector<std::string> target;
  // With an argument, "1234" becomes the revision specifier "@1234". Without one, target stays
  // empty and the sync command gets no file argument.
  if (!inv.args.empty()) {
    auto number = ChangelistNumber(inv.args[0]);
    if (!number.ok()) return builtins::ThrowErr(number.error());
    target.push_back("@" + *number);
  }
  // Both previews share this helper, so they differ only in the -m value. It captures by reference
  // and must not outlive this call.
  auto preview = [&](int64_t max) {
    std::vector<std::string> words{"sync", "-n", "-m", std::to_string(max)};
    words.insert(words.end(), target.begin(), target.end());
    return RunServer(words, {}, *options);
  };

  tavix::CmdFetchSync record;
  auto results = preview(kFirstPreviewFiles);
  if (!results.ok()) return builtins::ThrowErr(results.error());
  auto summary = tavix::UnpackFirstQ7Response<tavix::Q7SyncResponse>(*results);
  if (!summary.ok()) return builtins::ThrowErr(summary.error());
  // One total is enough to enter here, but takeTotals then needs both and fails if the other is
  // empty. With neither, the record keeps its defaults and the reply says that all is up to date.
  if (!summary->TotalFileCount.empty() || !summary->TotalFileSize.empty()) {
    record.HasChanges = true;
    auto count = takeTotals(*summary, record);
    if (!count.ok()) return builtins::ThrowErr(count.error());
    // With a limit of 500, a count of 200 needs the second preview because the first was cut at
    // 64. A count of 40 or 64 is already complete, and a count of 900 will only be summarised.
    if (static_cast<int64_t>(*count) < limit && static_cast<int64_t>(*count) > kFirstPreviewFiles) {
      results = preview(limit);
      if (!results.ok()) return builtins::ThrowErr(results.error());
      summary = tavix::UnpackFirstQ7Response<tavix::Q7SyncResponse>(*results);
      if (!summary.ok()) return builtins::ThrowErr(summary.error());
      // The totals are taken again so that they belong to the same response as the files, as the
      // server's state may have changed between the two calls. The new count also decides the test
      // below.
      count = takeTotals(*summary, record);
      if (!count.ok()) return builtins::ThrowErr(count.error());
    }
    // Tested even when no second preview ran: with a limit of 10 and a count of 40 the files are
    // at hand but are left out, matching the summary form of the text.
    if (static_cast<int64_t>(*count) < limit) record.Files = previewFiles(*results);
  }
  // The limit is captured by value because the formatter may run after this function has returned.
  return ServerReply(
      std::move(record), [limit](const tavix::CmdFetchSync& r) { return fetchSyncText(r, limit); },
      [](const tavix::CmdFetchSync& r) { return r.ToProto(); });
}

std::string exchangesText(const repo::CmdGetExchanges& result) {
  if (result.Exchanges.empty() && result.Pending.empty()) return "No versions exchanged.\n";
  std::string text;
  if (!result.Exchanges.empty()) {
    text += "\nExchanges of submitted CLs ordered from latest to oldest:\n\n";
    // Walks the list backwards, which puts the last stored exchange on top, as the heading
    // promises.
    for (auto it = result.Exchanges.rbegin(); it != result.Exchanges.rend(); ++it) {
      bool submitted = it->ExchangeType == repo::ExchangeType_Submit;
      // "Synced" is padded to the nine characters of "Submitted" and "as" to the four of "from",
      // so the hashes and numbers line up in columns.
      text += fmt::format("  {}  {}  {}  {}\n", submitted ? "Submitted" : "Synced   ",
                          builtins::Gray(print::ShortenPrintableHash(it->Hash)), submitted ? "  as" : "from",
                          builtins::Gray("#" + it->Change));
    }
  }
  if (!result.Pending.empty()) {
    text += "\nCurrent pending CLs:\n\n";
    for (const repo::VersionExchange& pending : result.Pending) {
      text += fmt::format("  Reconciled  {}  to  {}\n", builtins::Gray(print::ShortenPrintableHash(pending.Hash)),
                          builtins::Gray("#" + pending.Change));
    }
  }
  return text + "\n";
}

// Joins two sources: the exchange list kept in the repository, and the server's pending
// changelists, each matched with a local action file.
builtins::Result<Reply> getExchanges(Invocation& inv, const ServerFlags&) {
  auto options = ServerCallOptions(inv, ServerFlags{});
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto repository = inv.OpenRepository();
  if (!repository.ok()) {
    // Any failure to open the repository is replaced by this message; the original error is not
    // passed on.
    return builtins::Throw("The command `tavix get exchanges` can only be called from within a tavix repository.");
  }
  auto exchanges = repo::ReadExchangeList(*repository);
  if (!exchanges.ok()) return builtins::ThrowErr(exchanges.error());
  auto pending = getPendingClsImpl(*options);
  if (!pending.ok()) return builtins::ThrowErr(pending.error());

  repo::CmdGetExchanges result;
  result.Exchanges = std::move(exchanges->Ordered);
  for (const tavix::CmdGetChangelist& changelist : *pending) {
    // The default changelist has no number and so no record.
    if (changelist.Changelist.Change == "default") continue;
    auto name = repo::GetPendingChangelistActionFilename(changelist.Changelist.Change);
    if (!name.ok()) return builtins::ThrowErr(name.error());
    repo::PendingChangelistAction action;
    if (builtins::Error err = repo::ReadActionJsonFile(*name, action, *repository)) {
      // No action file means that nothing was recorded for this changelist, so it is left out. Any
      // other read error ends the command.
      if (err.IsNotExist()) continue;
      return builtins::ThrowErr(err);
    }
    // Hash and number both come from the action file; the server's answer only says which files to
    // look for.
    result.Pending.push_back({action.Hash, action.Change, repo::ExchangeType_Pending});
  }
  return ServerReply(std::move(result), exchangesText,
                     [](const repo::CmdGetExchanges& r) { return messages::ToProto(r); });
}

}  // namespace

void registerServerPreviewCommands(Tree& tree) {
  AddServerCommand(tree, "fetch sync", fetchSync);
  AddServerCommand(tree, "get exchanges", getExchanges);
}

}  // namespace cmd
