// What a command's action receives and what it gives back.
//
// An action is a function from an Invocation to a Result<Reply>. It does its
// work, and either returns the reply, which knows how to write the result in
// every print format, or the error. It never writes its result or its error
// itself and never ends the process: cmd::Execute writes the reply or the
// error through the run's Output, and only main turns the outcome into the
// process's exit. So several commands can run one after the other in one
// process, and a caller in the same process can take the result record from
// the reply instead of its printed form.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "core/messages/messages.h"
#include "core/print/print.h"
#include "core/repo/repository.h"

namespace cmd {

// The persistent flags of one run, as the root command parsed them.
struct PersistentFlags {
  std::string workdir;
  std::string logLevel;
  std::string argsInput;
  bool noColor = false;
  std::string format = "human";
  std::string prompt = "auto";
  bool trace = false;
  std::string config;
  std::string profileType;
  std::string profilePath;
};

// Details of the run for the usage report (the common folder of the
// repository a command opened, say); set by key.
using UsageRecorder = std::function<void(std::string_view key, std::string value)>;

struct Invocation {
  std::string path;               // the full command path, e.g. "tavix create version"
  std::vector<std::string> args;  // positional arguments
  PersistentFlags flags;
  print::Output& out;
  UsageRecorder recordUsage;      // may be empty

  // The working directory of the command: --workdir, TAVIX_WORKDIR or the
  // current directory; a value holding exactly one "/" is first looked up in
  // the working-directory registry; a leading "~" is expanded.
  builtins::Result<builtins::AbsPath> Workdir() const;
  // The positional arguments followed by the lines of the --args-input file.
  builtins::Result<std::vector<std::string>> ArgsWithInput() const;
  // The file gives one argument a line. A line holding a JSON array of texts
  // (the form -stdin takes) is one pathspec that names nothing, so the
  // command would do nothing and succeed: such a line is an error unless an
  // item of the workspace has that very name. `all` is what ArgsWithInput
  // returned.
  builtins::Error RefuseArgsInputArrays(const std::vector<std::string>& all,
                                        const repo::Repository& repository) const;
  // The --config file (a value beginning with "." taken from the current
  // directory), or empty.
  builtins::AbsPath ConfigFile() const;
  // The workspace configuration file of a working directory: the --config
  // file, else its .tavixconfig.yaml.
  builtins::AbsPath ConfigPath(const builtins::AbsPath& workdir) const;
  // The repository holding the working directory, with the workspace
  // configuration it uses; its common folder is recorded for the usage report.
  builtins::Result<repo::Repository> OpenRepository() const;
  // The same for a given folder.
  builtins::Result<repo::Repository> OpenRepositoryAt(const builtins::AbsPath& dir) const;
};

// The outcome of a command that succeeded: its result record, if it has one,
// and how to write it in each print format.
class Reply {
 public:
  // Prints nothing.
  Reply() = default;

  // Text written as it is in every print format (commands whose output is the
  // same for people and machines).
  static Reply Text(std::string text);

  // A result record: its envelope in the text formats, the text of `human`
  // for people (nothing when it gives the empty text), the message of
  // `toProto` in "proto". `human` returns std::string or Result<std::string>;
  // `toProto` returns a message. typeName labels the envelope.
  template <class T, class Human, class ToProto>
  static Reply Record(T record, Human human, ToProto toProto, std::string typeName = print::TypeName<T>()) {
    auto shared = std::make_shared<const T>(std::move(record));
    Reply reply(shared);
    reply.print_ = [shared, human = std::move(human), toProto = std::move(toProto),
                    typeName = std::move(typeName)](const print::Output& out) -> builtins::Error {
      switch (out.format()) {
        case print::Format::Human: {
          builtins::Result<std::string> text = human(*shared);
          if (!text.ok()) return text.error();
          return text->empty() ? builtins::Error() : out.Write(*text);
        }
        case print::Format::Proto:
          return out.PrintProto(toProto(*shared));
        default:
          return out.PrintObject(*shared, typeName);
      }
    };
    return reply;
  }
  // The same for a record of the repository or the history graph, whose
  // message core/messages makes.
  template <class T, class Human>
  static Reply Record(T record, Human human) {
    return Record(std::move(record), std::move(human), [](const T& r) { return messages::ToProto(r); });
  }

  // A result record with a printer of its own for every format.
  template <class T>
  static Reply Custom(T record, std::function<builtins::Error(const T&, const print::Output&)> print) {
    auto shared = std::make_shared<const T>(std::move(record));
    Reply reply(shared);
    reply.print_ = [shared, print = std::move(print)](const print::Output& out) { return print(*shared, out); };
    return reply;
  }

  // Keeps data alive as long as the reply (what the record was made from).
  Reply& Keep(std::shared_ptr<const void> data) {
    kept_.push_back(std::move(data));
    return *this;
  }

  // Writes the reply in the output's format.
  builtins::Error Print(const print::Output& out) const { return print_ ? print_(out) : builtins::Error(); }

  // The result record when it is a T, else nullptr.
  template <class T>
  const T* Get() const {
    if (!record_ || *type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(record_.get());
  }

 private:
  template <class T>
  explicit Reply(std::shared_ptr<const T> record) : record_(record), type_(&typeid(T)) {}

  std::shared_ptr<const void> record_;
  const std::type_info* type_ = nullptr;
  std::vector<std::shared_ptr<const void>> kept_;
  std::function<builtins::Error(const print::Output&)> print_;
};

using Action = std::function<builtins::Result<Reply>(Invocation&)>;

// Human printers of records that people see nothing of.
inline std::string NoHumanText(const auto&) { return {}; }

}  // namespace cmd
