// q7: any server command through the command runner, with everything that
// comes back shown: the developers' and support staff's window onto the raw
// server protocol.
//
// Lines for the server's prompts come from hidden prompts (--secret-stdin N
// asks N times with echo off) or, where no prompt may be shown, from the
// lines of piped standard input; never from the command line, where any user
// of the machine could read them.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "cmd/commands.h"
#include "cmd/servercommand.h"
#include "core/builtins/color.h"
#include "core/builtins/quote.h"
#include "core/builtins/throw.h"
#include "core/print/console.h"
#include "core/tavix_errors/tavix_errors.h"
#include "interop/tavix/structgen.h"

namespace cmd {
namespace {

// What the machine formats get: the messages and dictionaries received,
// the very record a failed run's error carries of them.
struct PassThroughResult : tavix_errors::TavixErrorPayload_Received {
  static constexpr std::string_view kTypeName = "cmd.PassThroughResult";
};

// The n-th prompt or result in words; "another" from the eleventh on.
std::string_view ordinal(size_t n) {
  static constexpr std::string_view kWords[] = {"first", "second", "third", "fourth", "fifth",  "sixth",
                                                "seventh", "eight", "ninth", "tenth", "another"};
  return kWords[std::min(n, std::size(kWords) - 1)];
}

// The leading global flags -u USER and -p ADDRESS, then the command words.
builtins::Result<std::vector<std::string>> scanArguments(const std::vector<std::string>& args,
                                                         tavix::GlobalFlags& options) {
  if (args.empty()) return std::vector<std::string>{"info"};
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') break;
    if ((arg == "-u" || arg == "-p") && i + 1 < args.size()) {
      (arg == "-u" ? options.User : options.Port) = args[i + 1];
      i += 2;
      continue;
    }
    return builtins::Throwf("The global flag {} is not implemented.", arg);
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string recordName(const std::string& word, size_t n) {
  std::string name = word;
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return fmt::format("Q7{}Response{}", name, n);
}

// Appends what people see of the n-th result: an info or warning message,
// or a dictionary (with its record declaration on --generate-struct);
// nothing of the rest. A declaration that cannot be made is the failure,
// the dictionary's table appended before it.
builtins::Error appendHuman(const std::string& command, const std::vector<std::string>& words,
                            const ServerFlags& flags, size_t n, const q7::Q7Result& result, std::string& text) {
  if (const auto* message = std::get_if<q7::Q7Message>(&result)) {
    int severity = message->Severity();
    if (severity != q7::Q7MESSAGE_INFO && severity != q7::Q7MESSAGE_WARN) return {};
    text += fmt::format("\n\tCommand 'q7 {}' responded with {} message:\n\n", command, ordinal(n));
    std::string shown = builtins::PrintableLines(message->String());
    std::string body = severity == q7::Q7MESSAGE_WARN ? builtins::Yellow(shown) : builtins::Blue(shown);
    int subCode = message->Count() > 0 ? message->SubCode(0) : 0;
    int uniqueCode = message->Count() > 0 ? message->UniqueCode(0) : 0;
    text += body + builtins::Gray(fmt::format(" (Subcode {})(UniqueCode {}) ", subCode, uniqueCode)) + "\n\n";
  } else if (const auto* dict = std::get_if<q7::Dictionary>(&result)) {
    text += fmt::format("\n\tCommand 'q7 {}' responded with {} dictionary:\n\n", command, ordinal(n));
    text += tavix::Q7DictAsKeyValueTable(*dict) + "\n";
    if (!flags.Bool("generate-struct") || words.empty()) return {};
    std::string name = recordName(words.front(), n);
    auto declaration = tavix::StructFromDict(name, *dict);
    if (!declaration.ok()) {
      return builtins::Error(std::make_shared<builtins::TraceErrorImpl>(
          builtins::Error::New("Failed to generate a record declaration from the q7 response."),
          builtins::TraceOf(declaration.error())));
    }
    text += fmt::format("\n\tGenerated record declaration {}:\n", name) + *declaration + "\n";
  }
  return {};
}

// The failure of a run, carrying what the run had received before it as
// the error's payload; its category, code, texts and trace stay as they
// were (a failure that is no program error is printed as category
// "unknown" anyway).
builtins::Error withReceived(const builtins::Error& failure, PassThroughResult received) {
  tavix_errors::TavixError body;
  if (const auto* own = dynamic_cast<const tavix_errors::TavixError*>(builtins::Untraced(failure).Impl())) {
    body = *own;
  } else {
    body = tavix_errors::BuildTavixError(tavix_errors::CategoryUnknown, 0, "", failure.Message());
  }
  body.Payload = static_cast<tavix_errors::TavixErrorPayload_Received&&>(received);
  const auto* traced = failure.As<builtins::TraceErrorImpl>();
  if (!traced) return body.ToError();
  return builtins::Error(std::make_shared<builtins::TraceErrorImpl>(body.ToError(), traced->Trace()));
}

builtins::Result<Reply> passThrough(Invocation& inv, const ServerFlags& flags) {
  auto options = ServerCallOptions(inv, flags);
  if (!options.ok()) return builtins::ThrowErr(options.error());
  auto words = scanArguments(inv.args, *options);
  if (!words.ok()) return builtins::ThrowErr(words.error());

  std::vector<std::string> input;
  bool prompt = print::AllowPrompt();
  PipedLines piped;
  for (int i = 0; i < flags.Int("secret-stdin"); ++i) {
    auto secret = prompt ? print::StdinSecret(fmt::format("Enter {} secret:", ordinal(static_cast<size_t>(i))))
                         : piped.Next();
    if (!secret.ok()) return builtins::ThrowErr(secret.error());
    input.push_back(std::move(*secret));
  }

  bool human = inv.out.format() == print::Format::Human;
  std::string command = fmt::format("{}", fmt::join(*words, " "));
  // People see every message and dictionary as it arrives, so a command
  // that sends records without end keeps printing in flat memory; the
  // machine formats write one record at the end and hold what goes in it,
  // taken as it arrives too: a run that fails part-way still reports what
  // it had received (the files a sync wrote, say) with its error.
  builtins::Error shownFailure;
  PassThroughResult passed;
  if (!human) {
    options->Stream = [&](size_t, const q7::Q7Result& result) {
      if (const auto* message = std::get_if<q7::Q7Message>(&result)) {
        int severity = message->Severity();
        if (severity != q7::Q7MESSAGE_INFO && severity != q7::Q7MESSAGE_WARN) return false;
        passed.Messages.push_back(message->String());
      } else if (const auto* dict = std::get_if<q7::Dictionary>(&result)) {
        passed.Dictionaries.push_back(*dict);
      }
      return true;
    };
  } else {
    options->Stream = [&](size_t n, const q7::Q7Result& result) {
      if (const auto* message = std::get_if<q7::Q7Message>(&result)) {
        // The failures are the run's to classify.
        int severity = message->Severity();
        if (severity != q7::Q7MESSAGE_INFO && severity != q7::Q7MESSAGE_WARN) return false;
      }
      // After a failure the rest is not shown, and not kept either.
      if (shownFailure) return true;
      std::string text;
      shownFailure = appendHuman(command, *words, flags, n, result, text);
      if (!text.empty()) {
        if (builtins::Error err = inv.out.Write(builtins::TerminalText(text)); err && !shownFailure) shownFailure = err;
      }
      return true;
    };
  }

  // For the server's login the secrets are passwords: they answer only its
  // login challenge. Other commands (a password change) take them as their
  // answers in order.
  auto results = words->front() == "login" ? tavix::RunQ7CommandWithSecrets(*words, {}, input, *options)
                                           : tavix::RunQ7Command(*words, input, *options);
  if (!results.ok()) {
    if (human || (passed.Messages.empty() && passed.Dictionaries.empty())) return builtins::ThrowErr(results.error());
    return withReceived(results.error(), std::move(passed));
  }
  if (shownFailure) return shownFailure;
  return ServerReplyWithoutProto(
      std::move(passed), [](const PassThroughResult&) { return std::string(); },
      print::TypeName<const PassThroughResult*>());
}

}  // namespace

void registerPassThroughCommands(Tree& tree) {
  // Everything after q7's own long flags is the server's: its global flags
  // (-u, -p), the command word and the command's own flags, sent unchanged.
  tree.MarkPassThrough(AddServerCommand(tree, "q7", passThrough));
}

}  // namespace cmd
