/*
 * Stores a list of graph nodes as one MessagePack document and reads it back. On the way out each
 * node becomes a map from field name to value, filled by a visitor over the node's declared
 * fields; on the way in a second visitor checks the kind and range of a value before storing it.
 * Reading and writing the file both happen under a lock made from the cache path. Decoding gives
 * either the whole list or an error, never part of the list.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/render/itemlock.h"
#include "core/render/graph.h"
#include "core/utils/utils.h"

namespace render {

using builtins::Throwf;
using Json = nlohmann::json;

namespace {

// Writes every declared field under its name; dates as milliseconds.
struct CacheWriter {
  Json* out;
  template <class T>
  void operator()(std::string_view name, std::string_view, const T& value, unsigned = builtins::kNoFlags) {
    if constexpr (std::is_same_v<T, TimeMs>) {
      (*out)[std::string(name)] = value.time_since_epoch().count();
    } else {
      (*out)[std::string(name)] = value;
    }
  }
};

// Reads the fields it finds; a field of the wrong kind fails the whole cache.
struct CacheReader {
  const Json* in;
  std::string* problem;
  template <class T>
  void operator()(std::string_view name, std::string_view, T& value, unsigned = builtins::kNoFlags) {
    // Once a field has failed, the later ones are skipped, so the message names the first failure.
    if (!problem->empty()) return;
    auto it = in->find(std::string(name));
    // An absent field keeps the default the new node was built with.
    if (it == in->end()) return;
    if (!read(*it, value)) *problem = fmt::format("field {} holds {}", name, it->type_name());
  }

  static bool read(const Json& j, std::string& value) {
    if (!j.is_string()) return false;
    value = j.get_ref<const std::string&>();
    return true;
  }
  static bool read(const Json& j, bool& value) {
    if (!j.is_boolean()) return false;
    value = j.get<bool>();
    return true;
  }
  // Reads at 64 bits first, since a direct conversion would quietly wrap: 1 << 40 fits in 64 bits
  // but fails the range check, where a cast to 32 bits would give 0.
  static bool read(const Json& j, int32_t& value) {
    int64_t wide = 0;
    if (!readInt64(j, wide)) return false;
    if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(wide);
    return true;
  }
  static bool read(const Json& j, TimeMs& value) {
    int64_t millis = 0;
    if (!readInt64(j, millis)) return false;
    value = TimeMs(std::chrono::milliseconds(millis));
    return true;
  }
  static bool readInt64(const Json& j, int64_t& value) {
    // The parser marks values in an unsigned encoding as unsigned, so one above 2^63 - 1 has to be
    // refused before the signed conversion; negative values such as -5 take the other branch.
    if (j.is_number_unsigned()) {
      if (j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    } else if (!j.is_number_integer()) {
      return false;
    }
    value = j.get<int64_t>();
    return true;
  }
};

Result<std::string> readWholeFile(const AbsPath& path) {
  int fd = ::open(path.String().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path.String());
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may change errno.
      Error err = Error::FromErrno(errno, "read", path.String());
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::string encodeNodeCache(const std::vector<GraphNode>& nodes) {
  Json list = Json::array();
  for (const GraphNode& node : nodes) {
    Json fields = Json::object();
    CacheWriter writer{&fields};
    builtins::VisitFields(node, writer);
    list.push_back(std::move(fields));
  }
  std::vector<uint8_t> bytes = Json::to_msgpack(list);
  return std::string(bytes.begin(), bytes.end());
}

Result<std::vector<GraphNode>> decodeNodeCache(std::string_view bytes) {
  // Has to run before the parse, which recurses for each nested list and could run out of stack.
  if (!utils::MsgpackNestingWithin(bytes)) {
    return Error::New(fmt::format("nested deeper than {} levels", utils::kMaxDocumentDepth));
  }
  // Strict parsing refuses bytes left after the list, and without exceptions a failure comes back
  // as a discarded value.
  Json list = Json::from_msgpack(bytes.begin(), bytes.end(), /*strict=*/true, /*allow_exceptions=*/false);
  if (list.is_discarded()) return Error::New("not a MessagePack document");
  if (!list.is_array()) return Error::New(fmt::format("expected a list of nodes, found {}", list.type_name()));
  std::vector<GraphNode> nodes;
  nodes.reserve(list.size());
  for (const Json& fields : list) {
    // The node is not added yet, so size() is its index here; after emplace_back the index is
    // size() - 1.
    if (!fields.is_object()) return Error::New(fmt::format("node {}: expected a map", nodes.size()));
    std::string problem;
    CacheReader reader{&fields, &problem};
    nodes.emplace_back();
    nodes.back().Fields(reader);
    if (!problem.empty()) return Error::New(fmt::format("node {}: {}", nodes.size() - 1, problem));
  }
  return nodes;
}

Result<std::vector<GraphNode>> readNodeCache(const AbsPath& cacheFile) {
  ScopedItemLock lock(cacheFile);
  Result<std::string> bytes = readWholeFile(cacheFile);
  if (!bytes.ok()) return Throwf("failed to open file: {}", bytes.error());
  Result<std::vector<GraphNode>> nodes = decodeNodeCache(*bytes);
  if (!nodes.ok()) return Throwf("failed to decode cache: {}", nodes.error());
  return nodes;
}

Error writeNodeCache(const std::vector<GraphNode>& nodes, const AbsPath& cacheFile) {
  ScopedItemLock lock(cacheFile);
  if (Error err = ioutils::EnsureDir(cacheFile.Dir())) return builtins::ThrowErr(err);
  if (Error err = ioutils::WriteFileAtomic(cacheFile, encodeNodeCache(nodes), /*fsync=*/false, 0644)) {
    return builtins::ThrowErr(err);
  }
  return {};
}

}  // namespace render
