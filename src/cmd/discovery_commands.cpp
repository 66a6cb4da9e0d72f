// get q7servers: the servers the user has used before, from the visual
// client's connection map and the client library's enviro file. No server is
// contacted.
//
// libxml2 is loaded with dlopen when a connection map is read: linking it
// would make every start of the program load it and the libraries under it
// (ICU, liblzma and a shared libstdc++), for one command that needs it.
#include <fcntl.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "cmd/commands.h"
#include "cmd/discovery.h"
#include "cmd/servercommand.h"
#include "core/builtins/throw.h"
#include "core/print/console.h"
#include "core/utils/late_library.h"

namespace cmd {

namespace {

// The folder of the visual client's preferences is named after its bundle
// identifier.
constexpr std::string_view kVisualClientBundle = "com.tarnwell.q7v";
// A connection map is a short list; anything larger is not one.
constexpr size_t kMaxConnectionMapBytes = 16 << 20;
constexpr size_t kMaxEnviroLineBytes = 64 << 10;

void addServer(ServerInfo& info, const std::string& port, const std::string& user) {
  if (port.empty() || user.empty()) return;
  if (!info.servers.insert({port, user}).second) return;
  info.Q7Servers.push_back(tavix::Q7ServerInfo{port, user});
}

constexpr const char* kXmlLibrary = "libxml2.so.2";

// The entry points used.
#define TAVIX_XML_ENTRIES(X)                 \
  X(newParserCtxt, xmlNewParserCtxt)         \
  X(freeParserCtxt, xmlFreeParserCtxt)       \
  X(ctxtReadMemory, xmlCtxtReadMemory)       \
  X(ctxtGetLastError, xmlCtxtGetLastError)   \
  X(freeDoc, xmlFreeDoc)                     \
  X(docGetRootElement, xmlDocGetRootElement)

struct XmlApi {
  TAVIX_XML_ENTRIES(TAVIX_LIBRARY_MEMBER)
};

void resolveXml(utils::LibrarySymbols& symbols, XmlApi& api) {
  TAVIX_XML_ENTRIES(TAVIX_LIBRARY_RESOLVE)
}

bool isElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The whole file, or an empty optional when it does not exist.
builtins::Result<std::optional<std::string>> readWhole(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return builtins::Throwf("cannot open {}: {}", path, std::strerror(errno));
  }
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return builtins::Throwf("cannot read {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > limit) return builtins::Throwf("cannot read {}: larger than {} bytes", path, limit);
  }
  return std::optional<std::string>(std::move(content));
}

// The text of an element: its text and CDATA nodes at every depth, in
// document order (entities are already replaced by the parser).
std::string textOf(const xmlNode* element) {
  std::string text;
  const xmlNode* node = element->children;
  while (node != nullptr) {
    if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content != nullptr) {
      text += reinterpret_cast<const char*>(node->content);
    }
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != element && node->next == nullptr) node = node->parent;
    node = node == element ? nullptr : node->next;
  }
  return text;
}

// The text of the first child element with the given name; empty when none.
std::string childText(const xmlNode* parent, const char* name) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (isElement(child, name)) return textOf(child);
  }
  return {};
}

std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// The value of a "NAME=value" line with exactly one "=", trimmed.
std::optional<std::string> enviroValue(std::string_view line) {
  size_t equals = line.find('=');
  if (equals == std::string_view::npos || line.find('=', equals + 1) != std::string_view::npos) return {};
  return trimmed(line.substr(equals + 1));
}

builtins::Result<Reply> getQ7Servers(Invocation&, const ServerFlags&) {
  auto home = HomeFolder();
  if (!home.ok()) return builtins::ThrowErr(home.error());
  ServerInfo info;
  if (builtins::Error err = AddXmlServers(ConnectionMapPath(*home), info)) return builtins::ThrowErr(err);
  if (builtins::Error err = AddEnviroServer(*home, info)) return builtins::ThrowErr(err);
  return ServerReply(
      tavix::CmdQ7Servers{std::move(info.Q7Servers)},
      [](const tavix::CmdQ7Servers& result) { return print::KeyValueTable(result.Q7Servers) + "\n"; },
      [](const tavix::CmdQ7Servers& result) { return result.ToProto(); });
}

}  // namespace

builtins::Result<std::string> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::string(entry->pw_dir);
  }
  return builtins::Throwf("cannot find the home folder of the user");
}

std::string ConnectionMapPath(const std::string& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string folder = config != nullptr && *config == '/' ? std::string(config) : home + "/.config";
  return fmt::format("{}/{}/connectionmap.xml", folder, kVisualClientBundle);
}

builtins::Error AddXmlServers(const std::string& path, ServerInfo& info) {
  auto content = readWhole(path, kMaxConnectionMapBytes);
  if (!content.ok()) return builtins::ThrowErr(content.error());
  if (!content->has_value()) return {};
  const std::string& text = **content;
  std::string failure;
  const XmlApi* xml = utils::LoadLibraryOnce<XmlApi>(kXmlLibrary, "the XML library", resolveXml, &failure);
  if (xml == nullptr) return builtins::Throwf("cannot read the connection map {}: {}", path, failure);

  // No network, no external entities or DTDs loaded, nothing substituted;
  // errors are collected on the context instead of printed.
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> context(xml->newParserCtxt(), xml->freeParserCtxt);
  if (!context) return builtins::Throwf("cannot read the connection map {}: out of memory", path);
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
      xml->ctxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), path.c_str(), nullptr, options),
      xml->freeDoc);
  if (!doc) {
    const xmlError* error = xml->ctxtGetLastError(context.get());
    std::string reason = error && error->message ? trimmed(error->message) : "not well-formed XML";
    return builtins::Throwf("cannot read the connection map {}: {}", path, reason);
  }
  // A document type declaration could define entities; a connection map
  // never needs one.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    return builtins::Throwf("cannot read the connection map {}: a document type declaration is not accepted", path);
  }
  const xmlNode* root = xml->docGetRootElement(doc.get());
  if (root == nullptr || !isElement(root, "ConnectionMapList")) {
    return builtins::Throwf("cannot read the connection map {}: its document element is not ConnectionMapList", path);
  }
  for (const xmlNode* entry = root->children; entry != nullptr; entry = entry->next) {
    if (!isElement(entry, "ConnectionMap")) continue;
    addServer(info, childText(entry, "Q7Port"), childText(entry, "User"));
  }
  return {};
}

builtins::Error AddEnviroServer(const std::string& home, ServerInfo& info) {
  std::string path = home + "/.q7enviro";
  auto content = readWhole(path, 16 << 20);
  if (!content.ok()) return builtins::ThrowErr(content.error());
  if (!content->has_value()) return {};
  std::string_view rest = **content;
  std::string port, user;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxEnviroLineBytes) {
      return builtins::Throwf("cannot read {}: a line is longer than {} bytes", path, kMaxEnviroLineBytes);
    }
    if (line.starts_with("Q7PORT")) {
      if (auto value = enviroValue(line)) port = *value;
    } else if (line.starts_with("Q7USER")) {
      if (auto value = enviroValue(line)) user = *value;
    }
  }
  addServer(info, port, user);
  return {};
}

void registerDiscoveryCommands(Tree& tree) { AddServerCommand(tree, "get q7servers", getQ7Servers); }

}  // namespace cmd
