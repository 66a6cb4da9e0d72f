// The one way every command of the program reaches the server. Each call
// makes a fresh client connection, applies the caller's overrides, connects,
// runs one server command with standard error silenced (one run at a time in
// the process), turns the server's messages into program errors
// (classify.h), and disconnects and releases the connection on every way
// out.
//
// Info and warning messages never fail a call; they stay among the results
// for the caller to inspect.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "interop/tavix/classify.h"
#include "interop/tavix/records.h"
#include "q7/progress.h"
#include "q7/q7.h"

namespace tavix {

// The call options of every runner call; every field is optional.
struct GlobalFlags {
  std::string Client;
  std::string Cwd;  // the command's working directory
  std::string Host;
  std::string Port;
  std::string User;
  bool HasProgress = false;
  q7::Q7Progress* Progress = nullptr;  // ignored unless HasProgress; must outlive the call
  // The program version the server sees as "tavix/<version>"; empty for a
  // build without one ("tavix/development build").
  std::string Version;
  // A prompt that no saved answer serves is asked on the terminal (naming
  // the server) instead of failing; set only when a person may be asked.
  bool AskTerminal = false;
  // Offered every result of the command as it arrives (q7::Q7::SetResultSink):
  // what it uses up (prints, say) is not returned and not held, so a command
  // that only shows what it receives keeps its memory flat. Messages it
  // leaves are classified as usual.
  q7::Q7::ResultSink Stream;
  // Told of every regular file the command is about to put in place in the
  // workspace (q7::Q7::SetWrittenSink), before it takes its name.
  q7::Q7::WrittenSink Written;
};

// A failure message the caller repairs itself (a sync fetches again what a
// noclobber workspace refused): left among the results instead of failing
// the call.
using RepairedMessage = bool (*)(const TavixMessage&);

// Runs the server command `words` (its name first). `input` answers the
// server's prompts and form reads in order.
builtins::Result<std::vector<q7::Q7Result>> RunQ7Command(const std::vector<std::string>& words,
                                                         const std::vector<std::string>& input,
                                                         const GlobalFlags& flags, RepairedMessage repaired = nullptr);

// The same for a command that proves a password: `secrets` (passwords)
// answer only the server's login challenges, in order, never a plain or
// scrambled prompt and never a read of input data; `input` answers the rest.
builtins::Result<std::vector<q7::Q7Result>> RunQ7CommandWithSecrets(const std::vector<std::string>& words,
                                                                    const std::vector<std::string>& input,
                                                                    const std::vector<std::string>& secrets,
                                                                    const GlobalFlags& flags);

// The form text of a spec (the first word names its type: "client",
// "change", ...) as the server gives it for `words`, with `overrides`
// replacing or adding fields. Progress is not reported.
builtins::Result<std::string> RunQ7CommandSpec(const std::vector<std::string>& words, const q7::Dictionary& overrides,
                                               const GlobalFlags& flags);

// Connects to the server at `address` (the configured one when empty) from
// `cwd`, and disconnects.
builtins::Error Ping(const std::string& cwd, const std::string& address);

// What the client library resolves for a directory from configuration files,
// the environment and the enviro file, without contacting the server.
std::string GetQ7Client(const builtins::AbsPath& dir);
std::string GetQ7Port(const builtins::AbsPath& dir);
std::string GetQ7User(const builtins::AbsPath& dir);

// A new connection object prepared as every runner call prepares its own,
// for commands that read client settings themselves.
std::unique_ptr<q7::Q7> GetApiInstance();

// No error when the root of the active client workspace is `dir`: the two
// are compared as resolved paths, so a trailing "/" or a linked folder of the
// same place passes and a sibling folder with the same prefix does not.
builtins::Error VerifyCurrentClientCwd(const builtins::AbsPath& dir, const GlobalFlags& base = {});

// The entries of the tickets file, in file order.
builtins::Result<std::vector<Q7TicketFileEntry>> ReadTicketsFile();
// The same for a given file.
builtins::Result<std::vector<Q7TicketFileEntry>> ReadTicketsFileAt(const std::string& path);

// A new pending changelist with that description; its number.
builtins::Result<std::string> CreateNewEmptyChangelist(const std::string& description, const GlobalFlags& flags);

builtins::Result<CmdSubmitChangelist> SubmitDefaultClWithMessage(const std::string& description,
                                                                 const GlobalFlags& flags);
builtins::Result<CmdSubmitChangelist> SubmitCl(const std::string& change, const GlobalFlags& flags);

// --- steps, visible for their tests ------------------------------------------

// The results of one run with its messages classified: the first captured
// error, else the first merged sync error, else one plain error of every
// message that is neither info nor warning nor repaired, else the results
// unchanged.
builtins::Result<std::vector<q7::Q7Result>> handleQ7Results(std::vector<q7::Q7Result> results,
                                                            RepairedMessage repaired = nullptr);

// The form without its "Files:" section: the heading, every following line
// that begins with a tab or a non-blank character, and one empty line.
std::string removeFilesSection(const std::string& form);

// The number of the changelist the server created, from the first result of
// "change -i".
builtins::Result<std::string> createdChangelist(const std::vector<q7::Q7Result>& results);

// A submit's results as one record: file dictionaries (those with "action")
// become SubmittedFiles, the others fill the summary fields.
builtins::Result<CmdSubmitChangelist> processSubmitResponse(const std::vector<q7::Q7Result>& results);

}  // namespace tavix
