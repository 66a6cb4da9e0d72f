/*
 * Keeps a per-user YAML file that maps short ids to working-directory paths. The public functions
 * run their private counterparts through guarded, which turns exceptions into errors. The
 * counterparts load and parse the file; the two that change it edit the parsed tree and hand it to
 * save. YAML nodes are handles into a shared tree, so an edit made through the mappings node shows
 * up in the root that save emits. Reading and writing share one test for plain scalars that count
 * as null, truth value or number, which lets an id such as 2024 survive a round trip.
 */
#include "core/workdir/workdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <array>
#include <utility>
#include <vector>

#include "core/builtins/throw.h"
#include "core/builtins/yamltext.h"
#include "core/ioutils/ioutils.h"

namespace workdir {

using builtins::ThrowErr;
using builtins::Throwf;

// Worked out anew on each call, so a change of the environment between two operations moves the
// registry.
Result<AbsPath> getWorkdirYamlPath() {
  auto prefs = utils::GetQuillmorePrefsPath();
  if (!prefs.ok()) return ThrowErr(prefs.error());
  return prefs->Join(kRegistryFolder, kRegistryFile);
}

namespace {

// ---- Scalars -------------------------------------------------------------
//
// yaml-cpp keeps every scalar as text. A plain (unquoted) scalar is resolved
// by the YAML core schema: "2024" is a number, "true" a truth value, "~" null.
// Quoted and block scalars are always texts. The parser marks plain scalars
// with the tag "?" and quoted ones with "!"; nodes built in code have no tag.

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Empty text is refused, so callers get the check for at least one digit from here: "1e" and "0x"
// both fail because nothing follows the letter.
bool allOf(std::string_view text, bool (*digit)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), digit);
}
bool isDecimal(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
// isxdigit is undefined for negative values other than EOF, which bytes from 0x80 up become where
// char is signed, hence the cast.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool isCoreNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  // For "-1.5e+3" the sign is already gone, the mantissa is "1.5" and the power is "3" once its
  // own sign is dropped. Without an exponent, substr(0, npos) leaves the whole text as mantissa.
  size_t exponent = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = text.substr(exponent + 1);
    if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.remove_prefix(1);
    if (!allOf(power, isDecimal)) return false;
  }
  size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return allOf(mantissa, isDecimal);
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = mantissa.substr(dot + 1);
  // A lone "." is no number: whole is empty and allOf refuses the empty fraction. "1." passes at
  // the next step because digits stand before the dot.
  if (whole.empty()) return allOf(fraction, isDecimal);
  return allOf(whole, isDecimal) && (fraction.empty() || allOf(fraction, isDecimal));
}

// Whether a plain scalar reads as null, a truth value or a number.
bool isCoreSchemaNonText(std::string_view plain) {
  // Matched with exact case, so "tRUE" stays a text, and so does "yes", which is not in the list.
  static constexpr std::array<std::string_view, 16> kWords = {
      "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      ".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF"};
  if (plain.empty()) return true;
  if (std::find(kWords.begin(), kWords.end(), plain) != kWords.end()) return true;
  std::string_view unsigned_ = plain;
  if (plain[0] == '-' || plain[0] == '+') unsigned_.remove_prefix(1);
  if (unsigned_ == ".inf" || unsigned_ == ".Inf" || unsigned_ == ".INF") return true;
  // The prefixes are looked for in the text with its sign. "0x1F" is therefore a number, while
  // "+0x1F" falls through to isCoreNumber, fails there on the x and counts as a text.
  if (plain.starts_with("0o")) return allOf(plain.substr(2), isOctal);
  if (plain.starts_with("0x")) return allOf(plain.substr(2), isHex);
  return isCoreNumber(plain);
}

// The tag decides before the content does: a plain 5 is not a text, a quoted "5" is, and so is a
// node made by addEntry, whose tag is empty. A null value is not a scalar node and fails the first
// check.
bool isText(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  if (tag == "?") return !isCoreSchemaNonText(node.Scalar());
  return tag.empty() || tag == "!" || tag == kStrTag;
}

// A mapping usable for lookups: every key a text.
bool isTextKeyedMap(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsMap()) return false;
  for (const auto& entry : node) {
    // One bare 2024 among the keys makes the whole mapping unusable, for other ids too. In return,
    // callers may use Scalar() on the keys without looking at their type.
    if (!isText(entry.first)) return false;
  }
  return true;
}

// ---- Reading -------------------------------------------------------------

Result<YAML::Node> parseRegistry(const AbsPath& path, const std::string& content) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const std::exception& e) {
    return Throwf("cannot parse {}: {}", path.String(), e.what());
  }
  if (root.IsNull()) return YAML::Node(YAML::NodeType::Map);  // empty file or only comments
  if (!root.IsMap()) return Throwf("cannot parse {}: the document is not a mapping", path.String());
  return root;
}

struct Registry {
  AbsPath path;
  YAML::Node root;  // always a mapping
  // False when load found no file. An empty file counts as existing, and readMappings answers
  // differently for the two.
  bool existed = true;
};

// Reads and parses the registry. With missingIsEmpty a missing file gives an
// empty document; otherwise it is the read failure.
Result<Registry> load(bool missingIsEmpty) {
  auto path = getWorkdirYamlPath();
  if (!path.ok()) return ThrowErr(path.error());
  auto content = utils::ReadFile(*path);
  if (!content.ok()) {
    // No other read failure is forgiven. If a file that exists but cannot be read passed as empty,
    // addEntry would go on to replace it with a single entry.
    if (missingIsEmpty && content.error().IsNotExist()) {
      return Registry{*path, YAML::Node(YAML::NodeType::Map), false};
    }
    return ThrowErr(content.error());
  }
  auto root = parseRegistry(*path, *content);
  if (!root.ok()) return ThrowErr(root.error());
  return Registry{*path, std::move(*root), true};
}

// ---- Writing -------------------------------------------------------------

void emitNode(YAML::Emitter& out, const YAML::Node& node, builtins::YamlStandIns& standIns);

void emitTag(YAML::Emitter& out, const std::string& tag) {
  // "?" and "!" are the parser's marks for plain and quoted scalars. Written out as verbatim tags,
  // they would become part of the document.
  if (tag.empty() || tag == "?" || tag == "!") return;
  out << YAML::VerbatimTag(tag);
}

void emitScalar(YAML::Emitter& out, const YAML::Node& node, builtins::YamlStandIns& standIns) {
  const std::string& tag = node.Tag();
  const std::string& value = node.Scalar();
  emitTag(out, tag);
  if (builtins::YamlTextNeedsEscapes(value)) {
    // The emitter sees what Hold returns, not the text itself. save passes the finished output to
    // Restore on the same object, so one YamlStandIns has to accompany the whole emission.
    out << standIns.Hold(value);
    return;
  }
  // A text whose plain form would read back as a number, truth value or null
  // must be quoted; a plain scalar from the file is written plain again.
  bool quoteIt = tag != "?" && isCoreSchemaNonText(value);
  // The id 2024 given to Add has an empty tag and gets quotes; a plain 5 from the file carries "?"
  // and stays bare.
  if (quoteIt) out << YAML::DoubleQuoted;
  out << value;
}

// A key that is itself a list or mapping has no scalar text, so its emitted YAML serves as the
// text to sort by.
std::string sortKey(const YAML::Node& key) {
  if (key.IsScalar()) return key.Scalar();
  YAML::Emitter out;
  out << key;
  return out.c_str();
}

void emitMap(YAML::Emitter& out, const YAML::Node& node, builtins::YamlStandIns& standIns) {
  emitTag(out, node.Tag());
  std::vector<std::pair<YAML::Node, YAML::Node>> entries;
  for (const auto& entry : node) entries.emplace_back(entry.first, entry.second);
  if (entries.empty()) {
    // Flow style writes the empty mapping as {}, which is what remains after the last id is
    // removed.
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  // Text and index pairs are sorted instead of the nodes, because a sort assigns elements and
  // assigning a node writes into the tree.
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(sortKey(entries[i].first), i);
  // Pairs compare by text first and by index second, so keys with equal text stay in document
  // order.
  std::stable_sort(order.begin(), order.end());
  out << YAML::BeginMap;
  for (const auto& [key, index] : order) {
    out << YAML::Key;
    emitNode(out, entries[index].first, standIns);
    out << YAML::Value;
    emitNode(out, entries[index].second, standIns);
  }
  out << YAML::EndMap;
}

void emitSeq(YAML::Emitter& out, const YAML::Node& node, builtins::YamlStandIns& standIns) {
  emitTag(out, node.Tag());
  if (node.size() == 0) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& item : node) emitNode(out, item, standIns);
  out << YAML::EndSeq;
}

// Recurses through emitMap and emitSeq until it reaches scalars. Anchors, comments and the
// original quoting style are not reproduced, so a rewritten file can look different from a
// hand-edited one while holding the same values.
void emitNode(YAML::Emitter& out, const YAML::Node& node, builtins::YamlStandIns& standIns) {
  switch (node.Type()) {
    case YAML::NodeType::Map: emitMap(out, node, standIns); break;
    case YAML::NodeType::Sequence: emitSeq(out, node, standIns); break;
    case YAML::NodeType::Scalar: emitScalar(out, node, standIns); break;
    default: out << YAML::Null; break;
  }
}

// Creates dir and its missing parents with permission 0755.
Error makeFolders(const AbsPath& dir) {
  const std::string& full = dir.String();
  // The search starts at 1 to skip the root slash. For "/a/b" the first prefix is "/a"; the next
  // search finds no slash, substr then takes the full "/a/b", and the loop ends after that mkdir.
  for (size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
    std::string prefix = full.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir", prefix);
    if (slash == std::string::npos) break;
  }
  // EEXIST is also what mkdir reports for a plain file or a link to nowhere, so the last component
  // still has to prove that it is a directory. stat follows links, which lets a link to a real
  // folder pass.
  struct stat st;
  if (stat(full.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", full);
  if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir", full);
  return {};
}

// Whether the document read back holds the same texts in the same shape as
// the one written; mappings are compared in written (sorted) order. Nodes are
// only copied, never assigned: assigning a node writes into the tree.
bool sameTree(const YAML::Node& read, const YAML::Node& held) {
  if (read.Type() != held.Type()) return false;
  switch (held.Type()) {
    // Tags are not compared, so a bare 5 and a quoted "5" are equal here. Keeping them apart is up
    // to the quoting in emitScalar.
    case YAML::NodeType::Scalar: return read.Scalar() == held.Scalar();
    case YAML::NodeType::Sequence: {
      if (read.size() != held.size()) return false;
      for (size_t i = 0; i < held.size(); ++i) {
        if (!sameTree(read[i], held[i])) return false;
      }
      return true;
    }
    case YAML::NodeType::Map: {
      struct Entries {
        std::vector<std::pair<YAML::Node, YAML::Node>> nodes;
        std::vector<std::pair<std::string, size_t>> order;
      };
      auto sorted = [](const YAML::Node& map) {
        Entries entries;
        for (const auto& entry : map) {
          // The index is the size before the node is appended, so this line has to come before the
          // next one.
          entries.order.emplace_back(sortKey(entry.first), entries.nodes.size());
          entries.nodes.emplace_back(entry.first, entry.second);
        }
        std::stable_sort(entries.order.begin(), entries.order.end());
        return entries;
      };
      Entries readEntries = sorted(read);
      Entries heldEntries = sorted(held);
      // The loop below runs over the held entries and indexes both lists, so the sizes have to
      // agree first.
      if (readEntries.nodes.size() != heldEntries.nodes.size()) return false;
      for (size_t i = 0; i < heldEntries.order.size(); ++i) {
        const auto& [readKey, readValue] = readEntries.nodes[readEntries.order[i].second];
        const auto& [heldKey, heldValue] = heldEntries.nodes[heldEntries.order[i].second];
        if (!sameTree(readKey, heldKey) || !sameTree(readValue, heldValue)) return false;
      }
      return true;
    }
    // The types are already known to be equal, and a null has no content left to compare.
    default: return true;
  }
}

// Works in a fixed order: emit, parse the result again, compare, and touch the disk last. An error
// from the first three steps leaves the existing file and its folder as they were.
Error save(const Registry& registry) {
  std::string text;
  try {
    YAML::Emitter out;
    out.SetIndent(4);
    builtins::YamlStandIns standIns;
    emitNode(out, registry.root, standIns);
    if (!out.good()) return Throwf("cannot write {}: {}", registry.path.String(), out.GetLastError());
    text = standIns.Restore(out.c_str());
  } catch (const std::exception& e) {
    return Throwf("cannot write {}: {}", registry.path.String(), e.what());
  }
  text.push_back('\n');
  // Bytes that are not UTF-8 are written as replacement characters, so such
  // an id or path would read back as another text. The file is written only
  // when every entry reads back as it is held.
  try {
    if (!sameTree(YAML::Load(text), registry.root)) {
      return Throwf("cannot write {}: an id or path is not UTF-8 text and would not read back", registry.path.String());
    }
  } catch (const std::exception& e) {
    return Throwf("cannot write {}: {}", registry.path.String(), e.what());
  }
  if (Error err = makeFolders(registry.path.Dir())) return ThrowErr(err);
  // A linked registry (one kept with the user's other settings, say) is
  // written where the link leads. The registry is the user's own data: make
  // the rename durable.
  AbsPath target = ioutils::WriteTargetOf(registry.path);
  struct stat st;
  // An existing file keeps its permission bits, so one set to 0600 stays private; otherwise 0644
  // is used. st is read after stat has succeeded, since it is not initialised.
  mode_t mode = stat(target.String().c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 0777 : 0644;
  if (Error err = ioutils::WriteFileAtomic(target, text, true, mode)) return ThrowErr(err);
  return {};
}

// The `mappings` mapping of a registry, when it is usable for lookups.
Result<YAML::Node> usableMappings(const Registry& registry) {
  const YAML::Node& root = registry.root;
  // Indexing through a const node gives an undefined node for an absent key, where a non-const one
  // could add the key to the tree.
  YAML::Node mappings = root["mappings"];
  if (!mappings.IsDefined()) return Throwf("no 'mappings' key in {}", kRegistryFile);
  if (!isTextKeyedMap(mappings)) return Throwf("invalid 'mappings' key in {}", kRegistryFile);
  return mappings;
}

// ---- Values for callers ---------------------------------------------------

utils::Json scalarToJson(const YAML::Node& node) {
  const std::string& value = node.Scalar();
  if (isText(node)) return value;
  if (node.Tag() != "?") return value;  // explicitly tagged: keep its text
  if (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL") return nullptr;
  if (value == "true" || value == "True" || value == "TRUE") return true;
  if (value == "false" || value == "False" || value == "FALSE") return false;
  try {
    // Text without a dot, exponent or n is tried as an integer. Hex needs its own test because e
    // is also a hex digit: "0x1e" contains one and still has to become 30.
    if (value.find_first_of(".eEnN") == std::string::npos || value.rfind("0x", 0) == 0) {
      size_t used = 0;
      long long number = std::stoll(value, &used, 0);
      // stoll stops quietly at the first character it cannot use, as it does after the 0 of
      // "0o17", so a partial reading is dropped. An integer too large for long long throws and
      // comes back as its text.
      if (used == value.size()) return number;
    }
    return node.as<double>();
  } catch (const std::exception&) {
    return value;
  }
}

utils::Json toJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return scalarToJson(node);
    case YAML::NodeType::Sequence: {
      utils::Json list = utils::Json::array();
      for (const auto& item : node) list.push_back(toJson(item));
      return list;
    }
    case YAML::NodeType::Map: {
      utils::Json object = utils::Json::object();
      // Keys of nested mappings need not be texts, so sortKey turns whatever is there into a JSON
      // key.
      for (const auto& entry : node) object[sortKey(entry.first)] = toJson(entry.second);
      return object;
    }
    default: return nullptr;
  }
}

Result<std::string> lookup(std::string_view id) {
  auto registry = load(false);
  if (!registry.ok()) return ThrowErr(registry.error());
  auto mappings = usableMappings(*registry);
  if (!mappings.ok()) return ThrowErr(mappings.error());
  for (const auto& entry : *mappings) {
    if (entry.first.Scalar() != id) continue;
    // A number, null, list or mapping under a known id is reported as invalid, which keeps it
    // distinct from the error for an absent id.
    if (!isText(entry.second)) return Throwf("invalid workdir '{}' in {}", id, kRegistryFile);
    return entry.second.Scalar();
  }
  return Throwf("no workdir '{}' in {}", id, kRegistryFile);
}

Error addEntry(std::string_view id, std::string_view path, bool overwrite) {
  auto registry = load(true);
  if (!registry.ok()) return ThrowErr(registry.error());
  YAML::Node& root = registry->root;
  // The const lookup tests for the key without creating it. A key that is present but null or a
  // list is left alone here, and usableMappings then refuses it.
  if (!std::as_const(root)["mappings"].IsDefined()) root["mappings"] = YAML::Node(YAML::NodeType::Map);
  auto mappings = usableMappings(*registry);
  if (!mappings.ok()) return ThrowErr(mappings.error());
  std::string key(id);
  // Checked before the assignment below, which would replace the old path without notice. The new
  // nodes have no tag, so isText and emitScalar treat them as texts.
  if (std::as_const(*mappings)[key].IsDefined() && !overwrite) {
    return Throwf("workdir '{}' already known. Use --overwrite to overwrite it.", id);
  }
  (*mappings)[key] = std::string(path);
  if (Error err = save(*registry)) return ThrowErr(err);
  return {};
}

Result<std::optional<std::map<std::string, utils::Json>>> readMappings() {
  using Mapping = std::map<std::string, utils::Json>;
  auto registry = load(true);
  if (!registry.ok()) return ThrowErr(registry.error());
  // No file means no ids yet, hence an empty mapping. A file that exists without a usable
  // `mappings` key, an empty file included, gives nullopt below.
  if (!registry->existed) return std::optional<Mapping>(std::in_place);
  const YAML::Node& root = registry->root;
  YAML::Node mappings = root["mappings"];
  if (!isTextKeyedMap(mappings)) return std::optional<Mapping>();
  Mapping result;
  for (const auto& entry : mappings) result[entry.first.Scalar()] = toJson(entry.second);
  return std::optional<Mapping>(std::move(result));
}

Error removeEntry(std::string_view id) {
  auto registry = load(false);
  if (!registry.ok()) return ThrowErr(registry.error());
  auto mappings = usableMappings(*registry);
  if (!mappings.ok()) return ThrowErr(mappings.error());
  std::string key(id);
  // An unknown id ends here, so the file is not rewritten when there is nothing to remove.
  if (!std::as_const(*mappings)[key].IsDefined()) return Throwf("unknown workdir '{}'.", id);
  mappings->remove(key);
  if (Error err = save(*registry)) return ThrowErr(err);
  return {};
}

// yaml-cpp reports misuse of nodes by exceptions; none may leave the package.
template <class F>
auto guarded(F&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::exception& e) {
    // The value from Throwf converts to the return type of the operation, so one handler serves
    // both Error and the Result types.
    return Throwf("cannot use the working-directory registry: {}", e.what());
  }
}

}  // namespace

Result<std::string> GetPath(std::string_view id) {
  return guarded([&] { return lookup(id); });
}

Error Add(std::string_view id, std::string_view path, bool overwrite) {
  return guarded([&] { return addEntry(id, path, overwrite); });
}

Result<std::optional<std::map<std::string, utils::Json>>> Mappings() {
  return guarded([&] { return readMappings(); });
}

Error Remove(std::string_view id) {
  return guarded([&] { return removeEntry(id); });
}

}  // namespace workdir
