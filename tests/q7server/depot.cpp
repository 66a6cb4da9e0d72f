/*
 * Keeps a depot in memory: users, depots, streams, clients, changes, file histories and opened
 * files, filled from a JSON fixture by Load and written out for inspection by Dump. The queries
 * work directly on those containers, so Load has to come first. Paths are translated between depot
 * and workspace by taking a client's view lines from View, splitting them with ParseView and
 * trying each with MapOne. The free functions deal with single values: digests, wildcard patterns,
 * file type codes and gzip data.
 */
#include "q7server/depot.h"

#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

namespace q7server {

namespace {

using json = nlohmann::ordered_json;

// A null counts as missing. Any other value that is not a string is returned as its JSON text, so
// a fixture may write 5 for "5".
std::string Str(const json& o, const char* key, const std::string& fallback = "") {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Accepts an integer or a string that starts with one; a fraction, a null or text that does not
// parse yields the fallback instead of an error.
int64_t Int(const json& o, const char* key, int64_t fallback = 0) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return fallback;
    }
  }
  return fallback;
}

// The bytes of a revision: "content" (text), "hex", or "repeat" with "size".
bool Content(const json& o, std::string& out, std::string& error) {
  // The first key present wins, in the order content, hex, repeat; with none of them the revision
  // is empty.
  if (o.contains("content")) {
    out = o["content"].get<std::string>();
  } else if (o.contains("hex")) {
    std::string hex = o["hex"].get<std::string>();
    if (hex.size() % 2) {
      error = "odd hex length";
      return false;
    }
    out.clear();
    // stoi throws when a pair does not start with a hex digit; Load catches that along with its
    // own errors.
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  } else if (o.contains("repeat")) {
    std::string unit = o["repeat"].get<std::string>();
    int64_t size = Int(o, "size");
    if (unit.empty() || size < 0 || size > (int64_t{8} << 30)) {
      error = "repeat needs a non-empty text and a size up to 8 GiB";
      return false;
    }
    out.resize(static_cast<size_t>(size));
    // The last copy is cut to what is left: "ab" with size 5 gives "ababa". Both lengths are
    // equal, so replace never changes the size of out.
    for (size_t i = 0; i < out.size(); i += unit.size()) out.replace(i, std::min(unit.size(), out.size() - i), unit, 0, std::min(unit.size(), out.size() - i));
  } else {
    out.clear();
  }
  return true;
}

// Maps `path` through one side of a view line onto the other: "..." at the
// end of a pattern carries the rest over; otherwise the match is exact.
std::optional<std::string> MapOne(const std::string& from, const std::string& to, const std::string& path) {
  if (from.size() >= 3 && from.compare(from.size() - 3, 3, "...") == 0) {
    // With from "//depot/..." and to "//ws/depot/...", the path "//depot/a/b.c" leaves "a/b.c"
    // after the prefix and becomes "//ws/depot/a/b.c".
    std::string prefix = from.substr(0, from.size() - 3);
    if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string toPrefix = to.size() >= 3 && to.compare(to.size() - 3, 3, "...") == 0 ? to.substr(0, to.size() - 3) : to;
    return toPrefix + path.substr(prefix.size());
  }
  if (path == from) return to;
  return std::nullopt;
}

struct ViewLine {
  bool exclude = false;
  std::string depot, client;
};

// Splits each line at its first run of blanks into depot side and client side; a line without a
// blank is skipped. Order is kept, because later lines override earlier ones in ToLocal and
// ToDepot.
std::vector<ViewLine> ParseView(const std::vector<std::string>& lines) {
  std::vector<ViewLine> out;
  for (const std::string& line : lines) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    ViewLine v;
    v.depot = line.substr(0, blank);
    v.client = line.substr(line.find_first_not_of(' ', blank));
    // The sign has to come off the depot side, or MapOne would compare it as part of the path.
    // Only "-" marks an exclusion.
    if (!v.depot.empty() && (v.depot[0] == '-' || v.depot[0] == '+')) {
      v.exclude = v.depot[0] == '-';
      v.depot.erase(0, 1);
    }
    out.push_back(v);
  }
  return out;
}

// Roots are stored without a trailing slash because ToLocal and ToDepot add one themselves. A lone
// "/" is kept.
std::string TrimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Takes the last match, relying on revs being sorted by revision as Load leaves them. With
// revisions from changes 3, 7 and 9, At(8) gives the one from 7, At(0) the one from 9 and At(2)
// nullptr. The result may be a deleted revision, which has no content.
const Revision* FileHistory::At(int change) const {
  const Revision* found = nullptr;
  for (const Revision& r : revs) {
    if (change == 0 || r.change <= change) found = &r;
  }
  return found;
}

const Revision* FileHistory::Rev(int rev) const {
  for (const Revision& r : revs) {
    if (r.rev == rev) return &r;
  }
  return nullptr;
}

// Upper-case digits, unlike the codec's ToHex, so digests from here must not be compared with that
// function's output as plain text.
std::string Md5Hex(const char* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, md, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Md5Hex(const std::string& bytes) { return Md5Hex(bytes.data(), bytes.size()); }

bool GlobMatch(const std::string& pattern, const std::string& text) {
  size_t p = 0;
  size_t t = 0;
  // Classic back-tracking over the last wildcard; "..." crosses "/", "*" does not.
  size_t starP = std::string::npos, starT = 0;
  bool starDots = false;
  while (t < text.size()) {
    // Tested before the literal comparison, so three dots in a pattern are always a wildcard. At
    // the pattern's end compare sees an empty rest and simply does not match.
    if (pattern.compare(p, 3, "...") == 0) {
      starP = p + 3, starT = t, starDots = true, p += 3;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p + 1, starT = t, starDots = false, ++p;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (starP != std::string::npos && (starDots || text[starT] != '/')) {
      // On a mismatch the last wildcard takes one more character and matching resumes behind it.
      // "*.c" against "a.b.c" first tries ".b", fails, and goes on until the star covers "a.b". A
      // "*" gives up when the character it would take is "/".
      p = starP;
      t = ++starT;
    } else {
      return false;
    }
  }
  // The text is used up, so what remains of the pattern may only be wildcards, which match nothing
  // here: "//a/..." matches "//a/".
  while (p < pattern.size()) {
    if (pattern.compare(p, 3, "...") == 0) {
      p += 3;
    } else if (pattern[p] == '*') {
      ++p;
    } else {
      return false;
    }
  }
  return true;
}

// Maps a type name such as "text+x" to its code, here "2". An executable type can be spelled with
// the x modifier or as xtext or xbinary; both end in the same code. A base name not listed falls
// through to the binary codes.
std::string TypeCode(const std::string& typeName) {
  std::string base = typeName.substr(0, typeName.find('+'));
  std::string mods = typeName.find('+') == std::string::npos ? "" : typeName.substr(typeName.find('+') + 1);
  bool exec = mods.find('x') != std::string::npos;
  if (base == "xtext") base = "text", exec = true;
  if (base == "xbinary") base = "binary", exec = true;
  if (base == "ubinary") base = "binary";
  if (base == "text") return exec ? "2" : "0";
  if (base == "symlink") return exec ? "6" : "4";
  if (base == "unicode") return exec ? "a" : "8";
  if (base == "utf8") return exec ? "m" : "k";
  if (base == "utf16") return exec ? "q" : "o";
  if (base == "resource") return exec ? "7" : "5";
  if (base == "apple") return exec ? "f" : "d";
  // The uncompress digit, after a line-ending digit of 0.
  if (Gzipped(typeName)) return exec ? "301" : "101";
  return exec ? "3" : "1";
}

// Only the binary types count, and only with a capital Z after the plus sign; "text+Z" is not
// gzipped.
bool Gzipped(const std::string& typeName) {
  size_t plus = typeName.find('+');
  std::string base = typeName.substr(0, plus);
  bool binary = base == "binary" || base == "xbinary" || base == "ubinary";
  return binary && plus != std::string::npos && typeName.find('Z', plus) != std::string::npos;
}

// Returns "" for damaged or cut-off data, so an empty result does not by itself mean that the
// stream held no bytes.
std::string Gunzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[65536];
  int status = Z_OK;
  // Each round empties the buffer into out. Input that ends too early makes inflate return
  // Z_BUF_ERROR once it can make no progress, which ends the loop without Z_STREAM_END.
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return status == Z_STREAM_END ? out : "";
}

// A fixture's non-zero "now" freezes the clock, which keeps times repeatable; 0 means the system
// time in seconds.
int64_t Depot::Now() const {
  if (now) return now;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Pending changes are passed over, so this can be lower than lastChange, which covers every number
// seen. 0 when nothing is submitted.
int Depot::HeadChange() const {
  int head = 0;
  for (const auto& [n, c] : changes) {
    if (c.status == "submitted") head = std::max(head, n);
  }
  return head;
}

// Adds to what the depot already holds: an entry with a known name or number replaces the old one,
// while revisions and opened files are appended. Nothing is rolled back on failure, so after false
// the sections read before the fault are still in place.
bool Depot::Load(const json& doc, std::string& error) {
  if (!doc.is_object()) {
    error = "a fixture is a JSON object";
    return false;
  }
  try {
    now = Int(doc, "now");
    for (const json& u : doc.value("users", json::array())) {
      User user;
      user.name = Str(u, "User");
      user.fullName = Str(u, "FullName", user.name);
      user.email = Str(u, "Email", user.name + "@localhost");
      user.type = Str(u, "Type", "standard");
      user.password = Str(u, "Password");
      // Unlike Str and Int, value() throws when the key holds another type, and the catch below
      // turns that into a load error.
      user.mustSetPassword = u.value("mustSetPassword", false);
      user.update = Int(u, "Update");
      user.access = Int(u, "Access");
      for (const json& t : u.value("tickets", json::array())) {
        user.tickets.push_back({Str(t, "ticket"), Int(t, "expires"), t.value("allHosts", false), Str(t, "host")});
      }
      if (user.name.empty()) throw std::runtime_error("a user without \"User\"");
      users[user.name] = user;
    }
    for (const json& d : doc.value("depots", json::array())) {
      DepotSpec depot{Str(d, "Depot"), Str(d, "Type", "local"), Str(d, "Map"), Str(d, "Description"),
                      Str(d, "StreamDepth"), Int(d, "Date")};
      // A depot called "main" without a map gets "main/...".
      if (depot.map.empty()) depot.map = depot.name + "/...";
      depots[depot.name] = depot;
    }
    for (const json& s : doc.value("streams", json::array())) {
      StreamSpec st;
      st.stream = Str(s, "Stream");
      st.type = Str(s, "Type", "mainline");
      st.parent = Str(s, "Parent", "none");
      st.baseParent = Str(s, "baseParent");
      st.owner = Str(s, "Owner");
      // The last path component: "//streams/dev" is named "dev". Without a slash, rfind's npos
      // plus one wraps to 0 and the whole string is taken.
      st.name = Str(s, "Name", st.stream.substr(st.stream.rfind('/') + 1));
      st.options = Str(s, "Options", "allsubmit unlocked toparent fromparent mergedown");
      st.description = Str(s, "Description");
      st.parentView = Str(s, "ParentView", "inherit");
      st.update = Int(s, "Update");
      st.access = Int(s, "Access");
      streams[st.stream] = st;
    }
    for (const json& c : doc.value("clients", json::array())) {
      ClientSpec cl;
      cl.name = Str(c, "Client");
      cl.root = TrimSlash(Str(c, "Root"));
      cl.stream = Str(c, "Stream");
      cl.host = Str(c, "Host");
      cl.owner = Str(c, "Owner");
      // The field's own initial value is passed as the fallback, so the defaults stay in
      // ClientSpec's definition.
      cl.options = Str(c, "Options", cl.options);
      cl.submitOptions = Str(c, "SubmitOptions", cl.submitOptions);
      cl.lineEnd = Str(c, "LineEnd", cl.lineEnd);
      cl.description = Str(c, "Description");
      cl.type = Str(c, "Type", cl.type);
      for (const json& v : c.value("View", json::array())) cl.view.push_back(v.get<std::string>());
      const json have = c.value("have", json::object());
      for (auto it = have.begin(); it != have.end(); ++it) cl.have[it.key()] = static_cast<int>(it.value().get<int64_t>());
      cl.update = Int(c, "Update");
      cl.access = Int(c, "Access");
      if (cl.name.empty()) throw std::runtime_error("a client without \"Client\"");
      clients[cl.name] = cl;
    }
    // Must run before the files section: that one appends to changes[n].files, and the assignment
    // here would wipe the lists.
    for (const json& ch : doc.value("changes", json::array())) {
      Change change;
      change.number = static_cast<int>(Int(ch, "change"));
      change.client = Str(ch, "client");
      change.user = Str(ch, "user");
      change.status = Str(ch, "status", "submitted");
      change.description = Str(ch, "desc");
      change.type = Str(ch, "type", "public");
      change.time = Int(ch, "time");
      // 0 is refused because the files section reads number 0 as an entry that did not exist
      // before.
      if (change.number <= 0) throw std::runtime_error("a change needs a positive \"change\"");
      changes[change.number] = change;
      lastChange = std::max(lastChange, change.number);
    }
    for (const json& f : doc.value("files", json::array())) {
      Revision r;
      std::string path = Str(f, "depotFile");
      if (path.compare(0, 2, "//") != 0) throw std::runtime_error("depotFile must start with //: " + path);
      FileHistory& history = files[path];
      // Without "rev" the next number in line is used, so a fixture can list a file's revisions in
      // order and leave the numbers out. The action default follows the same idea: "add" first,
      // "edit" afterwards.
      r.rev = static_cast<int>(Int(f, "rev", static_cast<int64_t>(history.revs.size()) + 1));
      r.change = static_cast<int>(Int(f, "change", 1));
      r.action = Str(f, "action", history.revs.empty() ? "add" : "edit");
      r.type = Str(f, "type", "text");
      r.time = Int(f, "time");
      // A deleted revision keeps neither content nor digest. For the others the digest is taken
      // before bytes is moved into the shared string.
      if (!r.Deleted()) {
        std::string bytes;
        // Content's reason is joined with the path in the exception, and the catch block then puts
        // the full text back into error.
        if (!Content(f, bytes, error)) throw std::runtime_error(path + ": " + error);
        r.digest = Md5Hex(bytes);
        r.content = std::make_shared<const std::string>(std::move(bytes));
      }
      history.revs.push_back(r);
      // Fixtures may list revisions in any order; At needs them ascending.
      std::sort(history.revs.begin(), history.revs.end(), [](const Revision& a, const Revision& b) { return a.rev < b.rev; });
      // A file may name a change that the fixture never listed. operator[] then creates it, and it
      // is filled in as submitted so that HeadChange counts it. A listed change keeps its own
      // status.
      Change& change = changes[r.change];
      if (change.number == 0) {
        change.number = r.change;
        change.status = "submitted";
      }
      change.files.push_back({path, r.rev});
      lastChange = std::max(lastChange, r.change);
    }
    for (const json& o : doc.value("opened", json::array())) {
      OpenedFile of;
      of.client = Str(o, "client");
      of.depotFile = Str(o, "depotFile");
      of.action = Str(o, "action", "edit");
      of.type = Str(o, "type", "text");
      of.user = Str(o, "user");
      of.change = static_cast<int>(Int(o, "change"));
      of.baseRev = static_cast<int>(Int(o, "rev"));
      of.locked = o.value("locked", false);
      of.resolveFrom = static_cast<int>(Int(o, "resolveFrom"));
      of.resolveTo = static_cast<int>(Int(o, "resolveTo"));
      opened.push_back(of);
    }
    // The fixture can raise lastChange above the numbers in use but not lower it below them.
    lastChange = std::max<int>(lastChange, static_cast<int>(Int(doc, "lastChange")));
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

// Meant for inspection rather than for loading again: file contents are left out, with size and
// digest in their place, as are several fields such as mustSetPassword and the access times. The
// ordered JSON type writes keys in the order they are added here.
json Depot::Dump() const {
  json out;
  out["lastChange"] = lastChange;
  // Created as an array, as are the other lists, so that an empty one is written as [] and not
  // null.
  json us = json::array();
  for (const auto& [name, u] : users) {
    json tickets = json::array();
    for (const Ticket& t : u.tickets) tickets.push_back({{"ticket", t.value}, {"expires", t.expires}, {"allHosts", t.allHosts}, {"host", t.host}});
    us.push_back({{"User", u.name}, {"FullName", u.fullName}, {"Email", u.email}, {"Type", u.type},
                  {"Password", u.password}, {"tickets", tickets}});
  }
  out["users"] = us;
  json ds = json::array();
  for (const auto& [name, d] : depots) {
    ds.push_back({{"Depot", d.name}, {"Type", d.type}, {"Map", d.map}, {"Description", d.description}});
  }
  out["depots"] = ds;
  json ss = json::array();
  for (const auto& [name, s] : streams) {
    ss.push_back({{"Stream", s.stream}, {"Type", s.type}, {"Parent", s.parent}, {"baseParent", s.baseParent},
                  {"Owner", s.owner}, {"Name", s.name}, {"Options", s.options}, {"Description", s.description}});
  }
  out["streams"] = ss;
  json cs = json::array();
  for (const auto& [name, c] : clients) {
    // Starts as an object so that a client with nothing in it shows {} instead of null.
    json have = json::object();
    for (const auto& [path, rev] : c.have) have[path] = rev;
    cs.push_back({{"Client", c.name}, {"Root", c.root}, {"Stream", c.stream}, {"Host", c.host}, {"Owner", c.owner},
                  {"Options", c.options}, {"View", c.view}, {"have", have}});
  }
  out["clients"] = cs;
  json chs = json::array();
  for (const auto& [n, c] : changes) {
    json fs = json::array();
    for (const auto& [path, rev] : c.files) fs.push_back(path + "#" + std::to_string(rev));
    chs.push_back({{"change", c.number}, {"status", c.status}, {"client", c.client}, {"user", c.user},
                   {"desc", c.description}, {"time", c.time}, {"files", fs}});
  }
  out["changes"] = chs;
  json fs = json::array();
  for (const auto& [path, h] : files) {
    for (const Revision& r : h.revs) {
      fs.push_back({{"depotFile", path}, {"rev", r.rev}, {"change", r.change}, {"action", r.action}, {"type", r.type},
                    {"size", r.Size()}, {"digest", r.digest}});
    }
  }
  out["files"] = fs;
  json os = json::array();
  for (const OpenedFile& o : opened) {
    os.push_back({{"client", o.client}, {"depotFile", o.depotFile}, {"action", o.action}, {"change", o.change},
                  {"type", o.type}, {"user", o.user}, {"rev", o.baseRev}, {"locked", o.locked},
                  {"resolveFrom", o.resolveFrom}, {"resolveTo", o.resolveTo}});
  }
  out["opened"] = os;
  return out;
}

// A stream takes precedence over the client's own view lines. With neither, every depot is mapped
// under its name: depot "main" and client "ws" give "//main/... //ws/main/...". The lines have the
// form that ParseView splits.
std::vector<std::string> Depot::View(const ClientSpec& client) const {
  if (!client.stream.empty()) return {client.stream + "/... //" + client.name + "/..."};
  if (!client.view.empty()) return client.view;
  std::vector<std::string> view;
  for (const auto& [name, d] : depots) view.push_back("//" + name + "/... //" + client.name + "/" + name + "/...");
  return view;
}

// With root "/w" and the line "//main/... //ws/main/...", "//main/a.c" becomes "//ws/main/a.c" and
// then "/w/main/a.c". Gives nullopt when no line maps the path, when the last matching one
// excludes it, or when the result lies outside the client's own "//ws/".
std::optional<std::string> Depot::ToLocal(const ClientSpec& client, const std::string& depotPath) const {
  std::optional<std::string> mapped;
  for (const ViewLine& v : ParseView(View(client))) {
    auto m = MapOne(v.depot, v.client, depotPath);
    // No early exit: the last matching line decides, so an exclusion can cancel an earlier mapping
    // and a later line can bring the path back.
    if (m) mapped = v.exclude ? std::nullopt : m;
  }
  std::string prefix = "//" + client.name + "/";
  if (!mapped || mapped->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return client.root + "/" + mapped->substr(prefix.size());
}

// The reverse of ToLocal, with the sides of each view line swapped for MapOne and the same rule
// that the last match wins.
std::optional<std::string> Depot::ToDepot(const ClientSpec& client, const std::string& localPath) const {
  // The slash belongs to the comparison; without it root "/w" would also accept "/w2/a.c".
  std::string root = client.root + "/";
  if (localPath.compare(0, root.size(), root) != 0) return std::nullopt;
  std::string clientPath = "//" + client.name + "/" + localPath.substr(root.size());
  std::optional<std::string> mapped;
  for (const ViewLine& v : ParseView(View(client))) {
    auto m = MapOne(v.client, v.depot, clientPath);
    if (m) mapped = v.exclude ? std::nullopt : m;
  }
  return mapped;
}

// A file can be open in several clients at once, so both keys are needed. The pointer leads into
// opened itself: writing through it changes the depot, and it must not be kept while entries are
// added or removed.
OpenedFile* Depot::FindOpened(const std::string& client, const std::string& depotFile) {
  for (OpenedFile& o : opened) {
    if (o.client == client && o.depotFile == depotFile) return &o;
  }
  return nullptr;
}

}  // namespace q7server
