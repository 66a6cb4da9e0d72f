/*
 * Reads the ignore section of the YAML config file, turns its patterns into a matcher, and writes
 * config documents. ReadConfig parses the file into Ignore; LoadIgnore then picks the matcher by
 * the pattern syntax and stores it in CompiledIgnore, which IsIgnored asks. Values the file leaves
 * empty come from environment variables when LoadIgnore runs, so a later change to Ignore has no
 * effect on matching until it runs again.
 */
#include "core/config/config.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "core/builtins/throw.h"
#include "core/config/glob.h"
#include "core/config/internal.h"
#include "core/ioutils/ioutils.h"

namespace config {
namespace {

using builtins::Result;

constexpr std::string_view kConfigFileName = ".tavixconfig.yaml";


// Patterns compiled once for the whole scan. A malformed pattern matches
// nothing, so it is left out.
template <GlobSyntax syntax>
class patternIgnore final : public compiledIgnore {
 public:
  explicit patternIgnore(std::vector<std::string> items) : Items(std::move(items)) {
    for (const std::string& item : Items) {
      auto glob = Glob::Compile(item, syntax);
      if (glob.ok()) globs_.push_back(std::move(*glob));
    }
  }
  bool IsIgnored(const RelPath& path) const override {
    for (const Glob& glob : globs_) {
      if (glob.Match(path.String())) return true;
    }
    return false;
  }

  std::vector<std::string> Items;

 private:
  std::vector<Glob> globs_;
};

using globIgnore = patternIgnore<GlobSyntax::Basic>;
using tavixIgnore = patternIgnore<GlobSyntax::Extended>;

class regexIgnore final : public compiledIgnore {
 public:
  explicit regexIgnore(std::vector<std::unique_ptr<const RE2>> regexp) : Regexp(std::move(regexp)) {}
  bool IsIgnored(const RelPath& path) const override {
    for (const auto& re : Regexp) {
      // PartialMatch is unanchored: "tmp" also matches "a/tmpfile", and a pattern that should
      // cover the whole path needs its own ^ and $.
      if (RE2::PartialMatch(path.String(), *re)) return true;
    }
    return false;
  }

  std::vector<std::unique_ptr<const RE2>> Regexp;
};

std::string getenvText(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one look the same to callers.
  return value ? value : "";
}

// The entry of a mapping under a text key (the last one when repeated), or a
// null node. reset rebinds; assigning would write into the first entry found.
YAML::Node findKey(const YAML::Node& map, std::string_view key) {
  YAML::Node found;
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) found.reset(entry.second);
  }
  return found;
}

// A scalar as the text it was written as; null is the empty text.
Error textOf(const YAML::Node& node, std::string_view what, std::string* out) {
  if (!node.IsDefined() || node.IsNull()) {
    out->clear();
    return {};
  }
  if (!node.IsScalar()) {
    // yaml-cpp counts lines and columns from 0, the messages from 1.
    return builtins::Throwf("error at line {}, column {}: {} must be a text", node.Mark().line + 1,
                            node.Mark().column + 1, what);
  }
  *out = node.Scalar();
  return {};
}

// Reads the keys the program knows; other keys are skipped.
Error parseIgnoreSection(std::string_view text, ignoreConfig* ignore) {
  // yaml-cpp reports malformed input by throwing; the catch below turns that into an Error, so
  // callers need no handler for it.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsDefined() || root.IsNull()) return {};
    if (!root.IsMap()) return builtins::Throw("the document is not a mapping");
    YAML::Node section = findKey(root, "ignore");
    if (!section.IsDefined() || section.IsNull()) return {};
    if (!section.IsMap()) {
      return builtins::Throwf("error at line {}, column {}: ignore must be a mapping", section.Mark().line + 1,
                              section.Mark().column + 1);
    }
    // An absent key arrives as a null node and leaves the text empty, which makes
    // GetPatternMatching fall back to the environment.
    if (Error err = textOf(findKey(section, "pattern_matching"), "ignore.pattern_matching", &ignore->PatternMatching)) {
      return err;
    }
    YAML::Node items = findKey(section, "items");
    if (!items.IsDefined() || items.IsNull()) return {};
    if (!items.IsSequence()) {
      return builtins::Throwf("error at line {}, column {}: ignore.items must be a list of texts",
                              items.Mark().line + 1, items.Mark().column + 1);
    }
    for (const YAML::Node& item : items) {
      std::string pattern;
      if (Error err = textOf(item, "an entry of ignore.items", &pattern)) return err;
      // A null entry is kept as an empty pattern.
      ignore->Items.push_back(std::move(pattern));
    }
    return {};
  } catch (const std::exception& e) {
    return builtins::Throw(detail::yamlMessage(e.what()));
  }
}

Result<std::shared_ptr<const compiledIgnore>> compileRegexps(const std::vector<std::string>& items) {
  RE2::Options options;
  // RE2 would otherwise log a bad pattern itself; here the caller gets the reason in the returned
  // error.
  options.set_log_errors(false);
  std::vector<std::unique_ptr<const RE2>> compiled;
  compiled.reserve(items.size());
  for (const std::string& item : items) {
    auto re = std::make_unique<const RE2>(item, options);
    // One bad expression fails the whole list, unlike a malformed glob, which is left out.
    if (!re->ok()) return builtins::Throwf("invalid regular expression \"{}\" in the ignore items: {}", item, re->error());
    compiled.push_back(std::move(re));
  }
  return std::shared_ptr<const compiledIgnore>(std::make_shared<regexIgnore>(std::move(compiled)));
}

}  // namespace

std::string ignoreConfig::GetPatternMatching() const {
  if (!PatternMatching.empty()) return PatternMatching;
  return getenvText("TAVIX_CONFIG_IGNORE_PATTERN_MATCHING");
}

std::vector<std::string> ignoreConfig::GetItems() const {
  // Items from the file replace those of the environment; the two are not merged.
  if (!Items.empty()) return Items;
  std::string value = getenvText("TAVIX_CONFIG_IGNORE_ITEMS");
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    // Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty value gives one empty item.
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) {
      items.push_back(value.substr(start));
      return items;
    }
    items.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

bool Configuration::IsIgnored(const RelPath& path) const { return CompiledIgnore && CompiledIgnore->IsIgnored(path); }

Error Configuration::LoadIgnore() {
  // Cleared first, so that after a failed load nothing is ignored, rather than what an earlier
  // load compiled. An empty or unknown syntax ends the same way, but without an error.
  CompiledIgnore.reset();
  std::string syntax = Ignore.GetPatternMatching();
  if (syntax == "glob") {
    CompiledIgnore = std::make_shared<globIgnore>(Ignore.GetItems());
  } else if (syntax == "regex") {
    auto compiled = compileRegexps(Ignore.GetItems());
    if (!compiled.ok()) return builtins::ThrowErr(compiled);
    CompiledIgnore = std::move(*compiled);
  } else if (syntax == "tavixignore") {
    std::vector<std::string> items = Ignore.GetItems();
    // "*.ext" means files with that extension in every folder below the top.
    for (std::string& item : items) {
      if (item.starts_with("*.")) item.insert(0, "*/**/");
    }
    CompiledIgnore = std::make_shared<tavixIgnore>(std::move(items));
  }
  return {};
}

AbsPath ConfigPath(const AbsPath& workdir, const AbsPath& configFile) {
  if (!configFile.empty()) return configFile;
  return workdir.Join(kConfigFileName);
}

AbsPath ResolveConfigFlag(const AbsPath& cwd, std::string_view flag) {
  if (flag.empty()) return AbsPath();
  // A leading dot means relative to cwd, which covers "./a.yaml" and "../a.yaml" but also a hidden
  // name such as ".a.yaml".
  return builtins::NewAbsPath(flag.starts_with('.') ? builtins::JoinPaths({cwd.String(), flag}) : std::string(flag));
}

Result<Configuration> ReadConfig(const AbsPath& path) {
  auto content = detail::readFileIfOpens(path);
  if (!content.ok()) return builtins::ThrowErr(content);
  Configuration read;
  // With no content the default configuration is returned before LoadIgnore, so the environment
  // variables are not consulted and ConfigPath is not set.
  if (!content->has_value()) return read;
  if (Error err = parseIgnoreSection(**content, &read.Ignore)) {
    // err is passed as an argument, so it stays reachable from the new error; the partly filled
    // configuration is dropped.
    return builtins::Throwf("cannot parse config file {}: {}", path.String(), err);
  }
  read.ConfigPath = path;
  if (Error err = read.LoadIgnore()) return builtins::ThrowErr(err);
  return read;
}

Error WriteConfig(const AbsPath& configPath, const Section& document) {
  AbsPath path = ioutils::WriteTargetOf(configPath);
  std::string text = MarshalDocument(document);
  struct stat st;
  mode_t mode = 0644;
  // An existing regular file keeps its permission bits, for example 0600; the mask removes the
  // file type and the set-id and sticky bits. In other cases 0644 is used.
  if (stat(path.String().c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  return ioutils::WriteFileAtomic(path, text, /*fsync=*/true, mode);
}

}  // namespace config
