// The workspace configuration: by default .tavixconfig.yaml at the top of the
// working directory, or the file named by --config. A repository reads it
// when it is opened and keeps it (repo::Repository::Config); nothing of it
// is kept by the process. The part the program interprets is the ignore
// rules:
//
//   ignore:
//       pattern_matching: glob        # or regex, or tavixignore
//       items:
//           - "*.tmp"
//
// Without pattern_matching the syntax comes from
// TAVIX_CONFIG_IGNORE_PATTERN_MATCHING; without items the patterns come from
// TAVIX_CONFIG_IGNORE_ITEMS, cut at every ",". Both fallbacks apply only once a
// configuration file has been read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "core/builtins/record.h"
#include "core/config/document.h"

namespace config {

using builtins::AbsPath;
using builtins::Error;
using builtins::RelPath;
using builtins::Result;

// A compiled set of ignore rules.
class compiledIgnore {
 public:
  virtual ~compiledIgnore() = default;
  // Whether the path (relative to the working directory, "/"-separated, no
  // leading or trailing "/") matches one of the rules.
  virtual bool IsIgnored(const RelPath& path) const = 0;
};

// The ignore section of the file.
struct ignoreConfig {
  std::string PatternMatching;
  std::vector<std::string> Items;

  // PatternMatching, or TAVIX_CONFIG_IGNORE_PATTERN_MATCHING when it is empty.
  std::string GetPatternMatching() const;
  // Items when there is at least one, else TAVIX_CONFIG_IGNORE_ITEMS cut at
  // every "," untrimmed (so an unset variable gives one empty item).
  std::vector<std::string> GetItems() const;

  template <class V>
  void Fields(V& v) {
    v("PatternMatching", "pattern_matching", PatternMatching);
    v("Items", "items", Items);
  }
};

struct Configuration {
  ignoreConfig Ignore;
  // Built from Ignore by LoadIgnore; never read from or written to the file.
  std::shared_ptr<const compiledIgnore> CompiledIgnore;
  // The file the configuration was read from, or empty.
  AbsPath ConfigPath;

  AbsPath GetPath() const { return ConfigPath; }
  // False when no rules are installed.
  bool IsIgnored(const RelPath& path) const;
  // Compiles the rules of Ignore (with the environment fallbacks) and
  // installs them. An unknown syntax installs nothing and is no error; a
  // regular expression that does not compile installs nothing and is one.
  Error LoadIgnore();

  template <class V>
  void Fields(V& v) {
    v("Ignore", "ignore", Ignore);
    v("ConfigPath", "configpath", ConfigPath);
  }
};

// The configuration file of a working directory: the --config file when one
// was given, else <workdir>/.tavixconfig.yaml.
AbsPath ConfigPath(const AbsPath& workdir, const AbsPath& configFile);

// The file a --config value names: a value beginning with "." is joined to
// cwd, any other is used as it is; the empty value names none.
AbsPath ResolveConfigFlag(const AbsPath& cwd, std::string_view flag);

// Reads the configuration file at path and compiles its rules. A file that
// cannot be opened gives the empty configuration (no rules) and is no error; a
// YAML error is one, and so are rules that do not compile.
Result<Configuration> ReadConfig(const AbsPath& path);

// Replaces the configuration file at path with the document (keys sorted at
// every level, four-space indentation), written whole. A new file gets
// permission 0644; an existing one keeps its permission, and a link keeps
// pointing to the file it named.
Error WriteConfig(const AbsPath& configPath, const Section& document);

// The commented example configuration, coloured when colour is on.
std::string GetExampleConfig(std::string_view programVersion);
// The ignore section of the example, each non-empty line indented by
// 2 x indent blanks.
std::string GetIgnoreExampleConfig(builtins::Int indent);

}  // namespace config
