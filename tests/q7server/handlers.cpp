/*
 * Runs one client command against the shared in-memory depot and answers it over the connection's
 * Peer. Handlers::Run builds a Command, whose own Run takes the depot lock, checks the command
 * name and the user, and calls one handler; the depot is then dumped to disk before the client
 * gets its release. Await gives the lock up while an answer is outstanding, so what a handler read
 * before a wait may have changed after it. Deliver sends file content with the lock released, and
 * Sync then records the confirmed transfers in the have-list. Switches in Faults bend the answers
 * along the way.
 */
#include "q7server/handlers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "q7server/messages.h"

namespace q7server {

namespace {

using json = nlohmann::ordered_json;

// 43200 seconds are 12 hours. IssueTicket adds them to the depot's clock, and a tagged login
// reports the same number as the remaining lifetime.
constexpr int64_t kTicketSeconds = 43200;
// 1048576 bytes. SendOne cuts content at this size, so a file of 2621440 bytes goes out as two
// full writes and one of 524288.
constexpr size_t kWriteBytes = 1 << 20;  // data per client-WriteFile

// Hashing 16 random bytes gives 32 upper-case hex digits, the form IsDigest accepts. ExpectedToken
// relies on that to use a ticket as its own digest. Challenges and the tokens of a parallel sync
// come from here too.
std::string RandomHex() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  return Md5Hex(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Accepts both letter cases, so callers that compare the text go through Upper first.
bool IsDigest(const std::string& s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// --- a Unicode server ---
// True when text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes follow: 0xxxxxxx none, 110xxxxx one, 1110xxxx two,
    // 11110xxx three. Anything else, a stray continuation byte included, gives 4, which the next
    // line rejects.
    size_t more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    // The second test rejects a sequence cut off by the end of the text, and so keeps the loop
    // below from reading past it.
    if (more == 4 || i + more >= text.size()) return false;
    // The mask strips the length bits from the lead byte: 0x1F for one following byte, 0x0F for
    // two, 0x07 for three. For C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives 0xE9.
    uint32_t code = more == 0 ? c : c & (0x3F >> more);
    for (size_t k = 1; k <= more; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = code << 6 | (d & 0x3F);
    }
    // The smallest code point that needs each length. C0 80 decodes to 0, which is below the 0x80
    // required of two bytes, so it fails as an overlong form.
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// The base of a file type ("unicode+x" -> "unicode").
std::string BaseType(const std::string& type) { return type.substr(0, type.find('+')); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "a/./b/../c" -> "a/c" for absolute paths; ".." never climbs above "/".
std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    // Empty parts come from doubled, leading or trailing slashes. Dropping them means a trailing
    // slash is lost, so ParseSpec puts it back where a "..." follows.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  // Only a path whose parts all cancelled out, such as "/a/..", ends up empty; it stands for the
  // root.
  return out.empty() ? "/" : out;
}

// A parsed spec form: "Field:\tvalue" lines, and list fields whose values
// follow on tab-indented lines.
std::map<std::string, std::vector<std::string>> ParseForm(const std::string& text) {
  std::map<std::string, std::vector<std::string>> form;
  std::string current;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline stops at the newline and leaves the carriage return of a CRLF form on the line,
    // where it would become part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines and comments do not end a field: `current` stays as it is, so indented lines
    // after a blank one still belong to the field before it.
    if (line.empty() || line[0] == '#') continue;
    // An indented line continues the last field. It is skipped when no field has begun or when it
    // holds nothing but blanks.
    if (line[0] == '\t' || line[0] == ' ') {
      size_t start = line.find_first_not_of(" \t");
      if (!current.empty() && start != std::string::npos) form[current].push_back(line.substr(start));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    current = line.substr(0, colon);
    // Creates the field even when no value follows. ClientCmd depends on the difference: a form
    // with an empty "View:" clears the view lines, one without the field leaves them alone.
    form[current];
    size_t start = line.find_first_not_of(" \t", colon + 1);
    if (start != std::string::npos) form[current].push_back(line.substr(start));
  }
  return form;
}

// Joins the lines of a field with newlines. A field that is present but empty counts as absent and
// gives the fallback, so a saved form with "Host:" left blank keeps the value the spec had.
std::string FormValue(const std::map<std::string, std::vector<std::string>>& form, const std::string& key,
                      const std::string& fallback = "") {
  auto it = form.find(key);
  if (it == form.end() || it->second.empty()) return fallback;
  std::string out;
  for (const std::string& l : it->second) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// Spec fields in order: name, value; a list field is several values under one name.
using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::string FormatForm(const Fields& fields) {
  std::string out;
  for (const auto& [name, values] : fields) {
    // A value goes on the field's own line only when it is single and has no newline. View, Files
    // and Paths take the indented form even with one entry. A description "a\nb" becomes
    // "Description:", then a tab and "a", then a tab and "b", which ParseForm reads back as two
    // values.
    if (values.size() == 1 && name != "View" && name != "Files" && name != "Paths" && values[0].find('\n') == std::string::npos) {
      out += name + ":\t" + values[0] + "\n\n";
      continue;
    }
    out += name + ":\n";
    for (const std::string& v : values) {
      std::stringstream in(v);
      std::string line;
      while (std::getline(in, line)) out += "\t" + line + "\n";
    }
    out += "\n";
  }
  return out;
}

// One run of one command.
class Command {
 public:
  Command(Depot& depot, const Faults& faults, const Message& m, Peer& peer, ConnState& state)
      : depot_(depot), faults_(faults), m_(m), peer_(peer), state_(state) {
    std::string func = m.Func();
    // The command name is what follows a five-character prefix of func. substr throws when func is
    // shorter than that, so a Command may only be built from a message with at least five
    // characters there.
    name_ = func.substr(5);
    // Variables without a name are the command line's arguments, kept in order. Flag and Option
    // later remove what they recognise, and what is left is read as files, users or specs.
    for (const q7server::Var& v : m.vars) {
      if (v.name.empty()) args_.push_back(v.value);
    }
    // The presence of "tag" decides, whatever its value. Record and SpecOut choose between
    // variables and plain text by it.
    tagged_ = m.Find("tag") != nullptr;
    client_ = Get("client");
    user_ = Get("user");
    cwd_ = Get("cwd");
  }

  // False when the command must get no answer at all.
  bool Run();
  void Release() { Send({}, "release"); }

 private:
  std::string Get(const char* name) const {
    const std::string* v = m_.Find(name);
    return v ? *v : std::string();
  }

  // --- sending ---
  void Send(std::vector<q7server::Var> vars, const std::string& func) {
    // The delay applies to every single send, so a sync of many files is slowed at each open,
    // write and close. A handler that sends while it holds the depot lock holds it through the
    // delay as well.
    if (faults_.slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults_.slowMs));
    // The fault folds a message's variables into one "data" value under another function name.
    // Other sends are not affected, since only "client-Message" carries messages.
    if (faults_.packedMessages && func == "client-Message") {
      vars = {{"data", PackedMessage(vars)}, {"func", "client-HandleError"}};
      peer_.Send(vars);
      return;
    }
    vars.push_back({"func", func});
    peer_.Send(vars);
  }
  void Message(Msg id, const MessageArgs& args = {}) { Send(MessageVars(id, args), "client-Message"); }
  void Info(const std::string& text) { Send({{"data", text}, {"level", "0"}}, "client-OutputInfo"); }
  // One tagged record; untagged runs get "key value" lines instead.
  void Record(const std::vector<q7server::Var>& vars) {
    if (tagged_) {
      Send(vars, "client-FstatInfo");
      return;
    }
    // Only the values are joined, with a space between them; the names are sent in tagged mode
    // alone.
    std::string text;
    for (const auto& v : vars) text += (text.empty() ? "" : " ") + v.value;
    Info(text);
  }
  void SpecOut(const Fields& fields) {
    if (!tagged_) {
      Send({{"data", FormatForm(fields)}}, "client-OutputData");
      return;
    }
    // In tagged form each entry of a list field becomes a numbered variable, such as View0 and
    // View1, while any other field gives its first value only. A field without values is left out,
    // so a change with no open files has no Files variable.
    std::vector<q7server::Var> vars;
    for (const auto& [name, values] : fields) {
      if (name == "View" || name == "Files" || name == "Paths") {
        for (size_t i = 0; i < values.size(); ++i) vars.push_back({name + std::to_string(i), values[i]});
      } else if (!values.empty()) {
        vars.push_back({name, values[0]});
      }
    }
    vars.push_back({"specFormatted", ""});
    Send(vars, "client-FstatInfo");
  }
  // Asks the client for a form; nullopt (with a problem logged) when it answers otherwise.
  std::optional<std::string> SpecIn() {
    Send({{"confirm", "dm-SpecIn"}}, "client-InputData");
    auto reply = Await("dm-SpecIn");
    if (!reply) return std::nullopt;
    // A reply without "data" counts as an empty form, which is different from nullopt: callers
    // stop on nullopt but go on with an empty form and its fallbacks.
    const std::string* data = reply->Find("data");
    return data ? *data : std::string();
  }
  // Waits for the client, and so gives up the depot lock for a while. The spec handlers call it
  // before they look up or create the entry to change, so they never hold a reference into the
  // model across that wait.
  std::optional<std::map<std::string, std::vector<std::string>>> FormIn() {
    auto text = SpecIn();
    if (!text) return std::nullopt;
    return ParseForm(*text);
  }
  void Deleted(const std::string& type, const std::string& name) {
    Message(Msg::DomainDelete, {{"domainType", type}, {"domainName", name}});
  }
  // The client's next answer, which must be `func`.
  std::optional<q7server::Message> Await(const std::string& func, const std::string& alt = "") {
    // Other connections may use the depot while this one waits.
    bool held = lock_.owns_lock();
    // Deliver calls this with the lock already released. Remembering whether it was held keeps the
    // wait neutral: the caller gets the lock back in the state it left it.
    if (held) lock_.unlock();
    auto reply = peer_.Reply();
    if (held) lock_.lock();
    // A connection that ended is not logged as a problem here; only an answer with the wrong
    // function is. Callers see nullopt in both cases.
    if (!reply) return std::nullopt;
    std::string got = reply->Func();
    if (got != func && (alt.empty() || got != alt)) {
      peer_.Problem(name_ + ": expected func=" + func + (alt.empty() ? "" : " or " + alt) + ", got func=" + got);
      return std::nullopt;
    }
    return reply;
  }

  // --- arguments ---
  // Takes "-x" (and its value when `withValue`) out of the arguments.
  bool Flag(const std::string& flag) {
    auto it = std::find(args_.begin(), args_.end(), flag);
    if (it == args_.end()) return false;
    args_.erase(it);
    return true;
  }
  // Understands both "-c 7" and "-c7"; either way the flag and its value leave the arguments. The
  // joined form works for two-character flags only. A flag at the very end with no value is left
  // in place, where NoFlagsLeft reports it as a usage error if the handler calls it.
  std::optional<std::string> Option(const std::string& flag) {
    for (size_t i = 0; i < args_.size(); ++i) {
      if (args_[i] == flag && i + 1 < args_.size()) {
        std::string v = args_[i + 1];
        args_.erase(args_.begin() + static_cast<long>(i), args_.begin() + static_cast<long>(i) + 2);
        return v;
      }
      if (args_[i].size() > flag.size() && args_[i].compare(0, flag.size(), flag) == 0 && flag.size() == 2) {
        std::string v = args_[i].substr(2);
        args_.erase(args_.begin() + static_cast<long>(i));
        return v;
      }
    }
    return std::nullopt;
  }
  // Any unknown flag left is a usage error.
  bool NoFlagsLeft(const std::string& usage) {
    for (const std::string& a : args_) {
      if (a.size() > 1 && a[0] == '-') {
        Message(Msg::Usage, {{"usage", usage}});
        return false;
      }
    }
    return true;
  }

  // Looks the client up afresh at each call. Code that released the lock calls it again rather
  // than trusting an old pointer, because "client -d" on another connection erases the entry.
  ClientSpec* Client() {
    auto it = depot_.clients.find(client_);
    return it == depot_.clients.end() ? nullptr : &it->second;
  }
  // Whether the client's Options hold the word: "allwrite" is not
  // "noallwrite".
  bool ClientOption(const std::string& option) {
    // Without a client there are no options, so the answer is false and files go out with the
    // permissions their type asks for.
    const ClientSpec* c = Client();
    if (!c) return false;
    std::stringstream words(c->options);
    std::string word;
    while (words >> word) {
      if (word == option) return true;
    }
    return false;
  }
  bool NeedClient() {
    if (Client()) return true;
    Message(Msg::NoSuchDomain, {{"domainType", "Client"}, {"domain", client_}});
    return false;
  }

  // A file argument as a depot pattern ("//depot/dir/..."), with its
  // revision part ("@N", "#N", "#head") split off.
  struct Spec {
    std::string pattern;
    int change = 0;    // @N
    int rev = -1;      // #N; -1 none
    bool none = false; // #none / #0
    std::string text;  // as given
  };
  std::optional<Spec> ParseSpec(const std::string& arg) {
    Spec s;
    s.text = arg;
    std::string path = arg;
    // Only the last "@" or "#" splits, and everything after it is the revision. With "#head" both
    // numbers keep their defaults, so the lookup falls through to the newest revision.
    size_t at = path.find_last_of("@#");
    if (at != std::string::npos) {
      std::string r = path.substr(at + 1);
      char kind = path[at];
      // A bare revision ("@12") applies to the whole workspace.
      path = at > 0 ? path.substr(0, at) : "//" + client_ + "/...";
      if (kind == '@') {
        // Change 0 means the head to FileHistory::At, so "@now" and "@head" need no special case
        // further on.
        s.change = r == "now" || r == "head" ? 0 : std::atoi(r.c_str());
      } else if (r == "none" || r == "0") {
        s.none = true;
      } else if (r != "head") {
        s.rev = std::atoi(r.c_str());
      }
    }
    ClientSpec* c = Client();
    if (path.compare(0, 2, "//") == 0) {
      // Client syntax names a file by its place in the workspace. "//ws/a.txt" with root "/r"
      // becomes "/r/a.txt" and then goes through the view like a local path. Any other "//" path
      // is taken as a depot path without asking the view.
      std::string clientPrefix = c ? "//" + c->name + "/" : "";
      if (c && path.compare(0, clientPrefix.size(), clientPrefix) == 0) {
        auto d = depot_.ToDepot(*c, c->root + "/" + path.substr(clientPrefix.size()));
        if (!d) return std::nullopt;
        s.pattern = *d;
      } else {
        s.pattern = path;
      }
      return s;
    }
    // From here the argument is a local path, which has no meaning without a client's root and
    // view.
    if (!c) return std::nullopt;
    std::string local = path[0] == '/' ? path : cwd_ + "/" + path;
    // The wildcard is set aside while the directory part is normalized. From "/r/a", the argument
    // "../b/..." gives the base "/r/a/../b/", which normalizes to "/r/b"; the lost slash and the
    // dots are put back to make "/r/b/...". Without the slash the pattern would also take in
    // "/r/bc".
    bool dots = local.size() >= 3 && local.compare(local.size() - 3, 3, "...") == 0;
    std::string base = dots ? local.substr(0, local.size() - 3) : local;
    std::string normalized = Normalize(base);
    if (dots && (base.empty() || base.back() == '/')) normalized += "/";
    if (dots) normalized += "...";
    auto d = depot_.ToDepot(*c, normalized);
    if (!d) return std::nullopt;
    s.pattern = *d;
    return s;
  }
  // The specs of the arguments, or of the whole client view ("//client/...") without any.
  std::vector<Spec> Specs(bool defaultAll) {
    std::vector<Spec> specs;
    std::vector<std::string> args = args_;
    if (args.empty() && defaultAll) args.push_back("//" + client_ + "/...");
    for (const std::string& a : args) {
      // An argument that maps to nothing is answered with a warning and the others go on, so the
      // result may be shorter than the arguments or empty. Handlers that default to the whole view
      // rely on `defaultAll`, not on an empty result.
      auto s = ParseSpec(a);
      if (!s) {
        Message(Msg::ExFILE, {{"argc", a}});
        continue;
      }
      specs.push_back(*s);
    }
    return specs;
  }

  // Swaps the root for the client's name: "/r/a.txt" under root "/r" gives "//ws/a.txt". `local`
  // must begin with the root, and the root must have no trailing slash, or the cut falls in the
  // wrong place.
  std::string ClientPath(const ClientSpec& c, const std::string& local) const {
    return "//" + c.name + local.substr(c.root.size());
  }

  // --- authentication ---
  bool Authenticate();
  // The answer a client computes from `secret` (a password, or a ticket,
  // which is its own digest): a login prompt digests the secret's digest
  // followed by the challenge, a crypto request the challenge followed by it.
  std::string ExpectedToken(const std::string& challenge, const std::string& secret, const std::string& daddr,
                            bool challengeFirst) const {
    // A secret already in digest form is only upper-cased. That covers tickets and a password set
    // by "passwd", which is stored as a digest; a plain password from a fixture is hashed here.
    std::string digest = IsDigest(secret) ? Upper(secret) : Md5Hex(secret);
    std::string token = challengeFirst ? Md5Hex(challenge + digest) : Md5Hex(digest + challenge);
    // The address is mixed in only when the client sent one and the server plays level 29 or
    // above. Both sides must fold in the same text, which is why the client's own spelling of the
    // address is used.
    if (!daddr.empty() && peer_.ServerLevel() >= 29) token = Md5Hex(token + daddr);
    return token;
  }
  // Only logs a mismatch for the test to find; the login or command goes on and is decided by the
  // token alone. Nothing is compared when either side has no address.
  void CheckAddress(const std::string& daddr) {
    // An IPv6 address may come with or without its brackets.
    auto bare = [](std::string a) {
      a.erase(std::remove_if(a.begin(), a.end(), [](char ch) { return ch == '[' || ch == ']'; }), a.end());
      return a;
    };
    std::string ours = peer_.Address();
    if (!daddr.empty() && !ours.empty() && bare(daddr) != bare(ours)) {
      peer_.Problem(name_ + ": daddr '" + daddr + "' is not the server's address '" + ours + "'");
    }
  }
  // The pointer refers into the user's ticket vector and holds only until the next change to it,
  // so the caller must use it at once and not across a wait.
  Ticket* IssueTicket(User& u, bool allHosts) {
    u.tickets.push_back({RandomHex(), depot_.Now() + kTicketSeconds, allHosts, Get("host")});
    return &u.tickets.back();
  }

  // --- commands ---
  void Info();
  void Login();
  void Logout();
  void Tickets();
  void UserSpec();
  void Users();
  void ClientCmd();
  void Clients();
  void DepotCmd();
  void Depots();
  void StreamCmd();
  void Streams();
  void ChangeCmd();
  void Changes();
  void Describe();
  void Opened();
  void Fstat();
  void Files();
  void Sync();
  void Open(const std::string& action);
  void Revert();
  void Submit();
  void Lock(bool lock);
  void Reopen();
  void Reconcile(bool status);
  void Resolve();
  void Passwd();
  // Asks a question; the client's answer ("data"), or nullopt.
  std::optional<std::string> Prompt(const std::string& text, const std::string& confirm);
  // --- a Unicode server ---
  // True when the client's copy of a file of this type is converted, so its
  // size on disk is not the depot's size.
  bool Converted(const std::string& type) const {
    std::string base = BaseType(type);
    // A file of two forks travels as one stream of both, a gzipped one
    // compressed, a link as its target's text, UTF-8 without the
    // byte-order mark it may carry on disk.
    return base == "utf16" || base == "utf8" || base == "apple" || base == "symlink" || Gzipped(type) ||
           (faults_.unicode && base == "unicode");
  }
  // --- file checks ---
  // The type of a new file, as the client detects it ("client-CheckFile"
  // without "type"); nullopt when the client did not answer.
  std::optional<std::string> CheckFileType(const std::string& local);
  // A "client-CheckFile" that the client leaves unanswered when it refuses
  // (an ignored file), followed by one it always answers: the answer to the first, or nullopt when it was refused
  // (*gone when the client went away instead).
  std::optional<q7server::Message> CheckUnlessRefused(std::vector<q7server::Var> check, const std::string& local,
                                                      const std::string& confirm, bool* gone);
  // Puts the file of a "move/add" back where it was moved from, once the
  // client finds that place free; false (both stay open) when it does not.
  bool RevertMove(const ClientSpec& c, const OpenedFile& moved);
  // --- moves reported as moves (reconcile and status with -m) ---
  // A file found missing and a new file whose content digest equals the
  // missing one's head revision are one move: their entries of `found`
  // become "move/delete" and "move/add". New depot path -> source depot path.
  std::map<std::string, std::string> PairMoves(std::vector<std::pair<std::string, std::string>>& found,
                                               const std::map<std::string, std::string>& digestOf);
  // Asks for the user's password with a challenge ("digest"), as login
  // does; false (after the bad-password message, or when the client went
  // away) unless the answer proves it.
  bool ProvePassword(const User& u, const std::string& text, const std::string& confirm);

  // One file a sync or revert puts into the workspace (or deletes from it).
  struct Transfer {
    std::string depotFile, local;
    // Holds a copy of the revision, with shared ownership of its content, so that Deliver can work
    // without the depot lock while other commands change the histories.
    std::optional<Revision> rev;  // none: delete the file
    int haveRev = 0;
    std::string action;
  };
  // Sends every transfer without waiting (the client's acknowledgements
  // queue up behind them), then reads the acknowledgements; returns the
  // depot paths the client confirmed. Runs without the depot lock.
  std::set<std::string> Deliver(const std::vector<Transfer>& transfers);
  // False when a fault dropped the connection.
  bool SendOne(const Transfer& t, size_t index);
  // The have-list takes the transfers the client confirmed.
  void RecordHave(const std::vector<Transfer>& transfers, const std::set<std::string>& confirmed);
  // --- parallel sync ---
  // The files of a sync, split into shares for the client's extra transfer
  // connections; each "transmit" with the token serves the next share.
  // Guarded by the depot lock.
  struct Shares {
    std::string client;
    // These two travel with the shares because a "transmit" runs as another Command, whose own
    // noclobber_ and allwrite_ start out false.
    bool noclobber = false;
    bool allwrite = false;
    std::vector<std::vector<Transfer>> shares;
    // Index of the share the next "transmit" takes. The entry is erased once it reaches the number
    // of shares.
    size_t next = 0;
  };
  // One map for the whole process, keyed by the sync's token, since the connections that fetch the
  // shares are not the one that made them.
  static std::map<std::string, Shares>& PendingShares() {
    static std::map<std::string, Shares> pending;
    return pending;
  }
  // The threads a sync asks for: its "--parallel=threads=N" argument (taken
  // out of the arguments), else the script's "parallel_sync".
  int ParallelThreads();
  void SyncInParallel(const std::vector<Transfer>& transfers, int threads);
  void Transmit();

  Depot& depot_;
  const Faults& faults_;
  const q7server::Message& m_;
  Peer& peer_;
  ConnState& state_;
  std::string name_;
  std::vector<std::string> args_;
  bool tagged_ = false;
  std::string client_, user_, cwd_;
  // --- overwrites refused (a sync without -f in a noclobber client) ---
  // Set by Sync; every file it sends then carries "noclobber", so the
  // client refuses to overwrite a file the user made writable.
  bool noclobber_ = false;
  // Set from the client's "allwrite" option before files go out (while
  // the depot is locked): every file is then sent writable, as a real
  // server does, whatever its type.
  bool allwrite_ = false;
  // Deferred, so that building a Command does not block; Run takes the lock. The initializer reads
  // depot_, which therefore has to be declared before this member.
  std::unique_lock<std::mutex> lock_{depot_.mu, std::defer_lock};
};


bool Command::Run() {
  // Returns before the lock is taken, and the false result keeps Handlers::Run from sending the
  // release as well.
  if (faults_.neverAnswer) {
    peer_.Event("never-answer", {{"command", name_}});
    return false;
  }
  lock_.lock();
  // These run without proof of identity. Login does its own proof, and calls Authenticate itself
  // for "-s".
  static const std::set<std::string> kNoAuth = {"info", "login", "discover", "help"};
  // The name is checked before the user, so an unknown command gets no challenge. Handlers::Has
  // and the dispatch below are two lists: a new command needs its name in kNames and a branch
  // here, or it is either refused or ends without output.
  if (!Handlers::Has(name_) || (name_ == "discover" && faults_.discoverUnknown)) {
    Message(Msg::BadCommand);
  } else if (faults_.unicode && !m_.Find("unicode") && name_ != "info" && name_ != "discover" && name_ != "help") {
    // A client that does not convert would store its own charset's bytes.
    Message(Msg::UnicodeOnly);
  } else if (kNoAuth.count(name_) || Authenticate()) {
    // Holds the handlers that take no argument. Commands that share one handler under several
    // names are dispatched by the branches after it.
    static const std::map<std::string, void (Command::*)()> kTable = {
        {"info", &Command::Info},         {"login", &Command::Login},       {"logout", &Command::Logout},
        {"user", &Command::UserSpec},     {"users", &Command::Users},       {"client", &Command::ClientCmd},
        {"clients", &Command::Clients},   {"depot", &Command::DepotCmd},    {"depots", &Command::Depots},
        {"stream", &Command::StreamCmd},  {"streams", &Command::Streams},   {"change", &Command::ChangeCmd},
        {"changes", &Command::Changes},   {"describe", &Command::Describe}, {"opened", &Command::Opened},
        {"fstat", &Command::Fstat},       {"files", &Command::Files},       {"sync", &Command::Sync},
        {"revert", &Command::Revert},     {"submit", &Command::Submit},     {"reopen", &Command::Reopen},
        {"resolve", &Command::Resolve},   {"passwd", &Command::Passwd},     {"transmit", &Command::Transmit},
    };
    auto it = kTable.find(name_);
    if (it != kTable.end()) {
      (this->*(it->second))();
    } else if (name_ == "add" || name_ == "edit" || name_ == "delete") {
      Open(name_);
    } else if (name_ == "lock" || name_ == "unlock") {
      Lock(name_ == "lock");
    } else if (name_ == "reconcile" || name_ == "status") {
      Reconcile(name_ == "status");
    } else if (name_ == "flush") {
      // The have-list moves as a sync would move it; no file is sent.
      args_.insert(args_.begin(), "-k");
      Sync();
    }
    // "discover" and "help" simply end.
  }
  // Every handler must return with the lock held, so those that release it for a transfer take it
  // again first; unlock throws on a lock that is not owned. It has to be free before DumpState,
  // which locks the same mutex.
  lock_.unlock();
  return true;
}

bool Command::Authenticate() {
  auto it = depot_.users.find(user_);
  // A user the depot does not know passes without a challenge, as does one with neither a password
  // nor a ticket. Fixtures without users therefore need no login.
  if (it == depot_.users.end()) return true;
  User& u = it->second;
  // Proof is given once per connection: state_ outlives this Command, and Login, Passwd and a
  // successful challenge set it. The name is compared, so another user on the same connection is
  // challenged again.
  if (state_.authedUser == user_) return true;
  if (u.mustSetPassword) {
    Message(Msg::MustSetPassword);
    return false;
  }
  if (u.password.empty() && u.tickets.empty()) return true;
  std::string challenge = RandomHex();
  // The wait that follows releases the lock. `u` stays usable because std::map does not move its
  // elements and no handler here erases a user, and its password and tickets are read only after
  // the lock is back.
  Send({{"token", challenge}, {"confirm", "dm-Crypto"}, {"serverAddress", peer_.Address()}, {"user", user_}},
       "client-Crypto");
  auto reply = Await("dm-Crypto");
  if (!reply) return false;
  std::string daddr = reply->Find("daddr") ? *reply->Find("daddr") : "";
  CheckAddress(daddr);
  bool expired = false;
  // A client may send two candidates. Each is tried against the password first and then against
  // every ticket, and the first match settles it.
  for (const char* name : {"token", "token2"}) {
    const std::string* token = reply->Find(name);
    if (!token || token->empty()) continue;
    if (!u.password.empty() && *token == ExpectedToken(challenge, u.password, daddr, true)) {
      state_.authedUser = user_;
      return true;
    }
    for (const Ticket& t : u.tickets) {
      if (*token != ExpectedToken(challenge, t.value, daddr, true)) continue;
      // A matching but outdated ticket does not end the search, since the other token or another
      // ticket may still fit. It only changes the final message from a bad password to an expired
      // login.
      if (t.expires <= depot_.Now()) {
        expired = true;
        continue;
      }
      state_.authedUser = user_;
      return true;
    }
  }
  Message(expired ? Msg::LoginExpired : Msg::BadPassword);
  return false;
}

void Command::Info() {
  ClientSpec* c = Client();
  // Apart from the client, user, directory, host and server address these are fixed strings, the
  // date included, so the answer does not follow the depot's clock.
  std::vector<q7server::Var> vars{{"userName", user_},
                                  {"clientName", c ? client_ : "*unknown*"},
                                  {"clientRoot", c ? c->root : ""},
                                  {"clientCwd", cwd_},
                                  {"clientHost", Get("host")},
                                  {"clientAddress", "127.0.0.1"},
                                  {"peerAddress", "127.0.0.1"},
                                  {"serverAddress", peer_.Address()},
                                  {"serverRoot", "/q7root"},
                                  {"serverDate", "2026/01/01 00:00:00 +0000 UTC"},
                                  {"tzoffset", "0"},
                                  {"serverUptime", "00:00:01"},
                                  {"serverVersion", "Q7D/LINUX26X86_64/2024.2/2726408 (2024/12/01)"},
                                  {"ServerID", "q7server"},
                                  {"serverServices", "standard"},
                                  {"serverLicense", "none"},
                                  {"serverLicense-ip", peer_.Address()},
                                  {"caseHandling", "sensitive"},
                                  {"clientCase", "sensitive"},
                                  {"password", "enabled"},
                                  {"monitor", "disabled"},
                                  {"security", "0"},
                                  {"serverEncryption", "unencrypted"},
                                  {"unloadSupport", "disabled"},
                                  {"extensionsSupport", "enabled"},
                                  {"allowStreamSpecInteg", "disabled"},
                                  {"parentViewDefault", "inherit"},
                                  {"clientLock", "none"},
                                  {"maxParallel", "0"}};
  // The stream goes right behind clientRoot, the third entry. The offset counts the entries of the
  // list above, so a field added before that one has to move it too.
  if (c && !c->stream.empty()) vars.insert(vars.begin() + 3, {"clientStream", c->stream});
  if (tagged_) {
    Send(vars, "client-FstatInfo");
    return;
  }
  for (const auto& v : vars) Info(v.name + ": " + v.value);
}

void Command::Login() {
  bool status = Flag("-s");
  bool all = Flag("-a");
  bool print = Flag("-p");
  if (!NoFlagsLeft("login [-s | -a | -p] [user]")) return;
  // A named user replaces the caller for the rest of the command: the proof, the ticket and the
  // connection's authenticated name all refer to that user.
  if (!args_.empty()) user_ = args_[0];
  auto it = depot_.users.find(user_);
  if (it == depot_.users.end()) {
    Message(Msg::NoSuchDomain, {{"domainType", "User"}, {"domain", user_}});
    return;
  }
  User& u = it->second;
  if (status) {
    if (!Authenticate()) return;
    // The ticket that lasts longest counts. With no tickets `best` stays 0, the difference is not
    // positive, and the answer is the same as for an expired login.
    int64_t best = 0;
    for (const Ticket& t : u.tickets) best = std::max(best, t.expires);
    int64_t left = best - depot_.Now();
    if (left <= 0) {
      Message(Msg::NotLoggedIn);
      return;
    }
    if (tagged_) {
      Record({{"User", user_}, {"TicketExpiration", std::to_string(left)}});
    } else {
      // Whole hours and the minutes left over, with seconds dropped: 43140 seconds are 11 hours
      // and 2340 + 1200 = 3540 seconds, which makes 59 minutes.
      Message(Msg::LoginStatus,
              {{"user", user_}, {"hours", std::to_string(left / 3600)}, {"minutes", std::to_string(left % 3600 / 60)}});
    }
    return;
  }
  if (u.mustSetPassword) {
    Message(Msg::MustSetPassword);
    return;
  }
  // A user without a password gets a ticket unasked. Otherwise ProvePassword has already sent its
  // message when it fails, so nothing more is said here.
  if (!u.password.empty() && !ProvePassword(u, "Enter password: ", "dm-Login")) return;
  Ticket* t = IssueTicket(u, all);
  if (print) {
    // With "-p" the same function carries the ticket with an "output" variable in place of "data2"
    // and "serverAddress".
    Send({{"data", t->value}, {"output", ""}, {"user", user_}}, "client-SetPassword");
  } else {
    Send({{"data", t->value}, {"data2", "login"}, {"serverAddress", peer_.Address()}, {"user", user_}},
         "client-SetPassword");
  }
  // Saves later commands on this connection from the challenge. The ticket just issued serves for
  // other connections.
  state_.authedUser = user_;
  if (tagged_) {
    Record({{"User", user_}, {"TicketExpiration", std::to_string(kTicketSeconds)}});
  } else {
    Message(Msg::LoginUser, {{"user", user_}});
  }
}

void Command::Logout() {
  Flag("-a");
  auto it = depot_.users.find(user_);
  // Drops all of the user's tickets, not only the one for this host, so "-a" changes nothing and
  // is merely taken out of the arguments.
  if (it != depot_.users.end()) it->second.tickets.clear();
  Send({{"data", ""}, {"data2", "logout"}, {"serverAddress", peer_.Address()}, {"user", user_}}, "client-SetPassword");
  // Without this the connection would still count as authenticated and the next command would skip
  // the challenge.
  state_.authedUser.clear();
  Message(Msg::LogoutUser, {{"user", user_}});
}

void Command::UserSpec() {
  bool out = Flag("-o");
  bool in = Flag("-i");
  Flag("-f");
  if (!NoFlagsLeft("user [-o | -i] [user]")) return;
  std::string name = args_.empty() ? user_ : args_[0];
  if (in) {
    auto got = FormIn();
    if (!got) return;
    auto& form = *got;
    // The name in the form wins over the one in the arguments. The entry is created when it is
    // new, and fields missing from the form keep what the user had, or the defaults of a new one.
    name = FormValue(form, "User", name);
    User& u = depot_.users[name];
    u.name = name;
    u.email = FormValue(form, "Email", u.email);
    u.fullName = FormValue(form, "FullName", u.fullName);
    u.type = FormValue(form, "Type", u.type);
    u.update = depot_.Now();
    Message(Msg::DomainSave, {{"domainType", "User"}, {"domainName", name}});
    return;
  }
  (void)out;
  auto it = depot_.users.find(name);
  // An unknown user is shown as a filled-in form and not stored; only "-i" creates the entry. The
  // initializer relies on the member order name, fullName, email.
  User u = it == depot_.users.end() ? User{name, name, name + "@localhost"} : it->second;
  SpecOut({{"User", {u.name}},
           {"Email", {u.email}},
           {"Update", {std::to_string(u.update)}},
           {"Access", {std::to_string(u.access)}},
           {"FullName", {u.fullName}},
           {"Type", {u.type}},
           {"Password", {u.password.empty() ? "" : "******"}}});
}

void Command::Users() {
  for (const auto& [name, u] : depot_.users) {
    // The arguments are glob patterns over user names, and one match is enough. Without arguments
    // all users are listed.
    if (!args_.empty() && std::none_of(args_.begin(), args_.end(), [&](const std::string& a) { return GlobMatch(a, name); })) {
      continue;
    }
    Record({{"User", u.name},
            {"Email", u.email},
            {"Update", std::to_string(u.update)},
            {"Access", std::to_string(u.access)},
            {"FullName", u.fullName},
            {"Type", u.type},
            {"Password", u.password.empty() ? "" : "enabled"}});
  }
}

// Used on both the pattern and the name for "-E". The wildcards have no letters, so they come
// through unchanged.
std::string Lowered(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

Fields ClientFields(const Depot& depot, const ClientSpec& c) {
  Fields f{{"Client", {c.name}},         {"Update", {std::to_string(c.update)}}, {"Access", {std::to_string(c.access)}},
           {"Owner", {c.owner}},         {"Host", {c.host}},                     {"Description", {c.description}},
           {"Root", {c.root}},           {"Options", {c.options}},               {"SubmitOptions", {c.submitOptions}},
           {"LineEnd", {c.lineEnd}},     {"Type", {c.type}}};
  if (!c.stream.empty()) f.push_back({"Stream", {c.stream}});
  // Taken from depot.View rather than from c.view, so a stream client shows the lines that really
  // map its files.
  f.push_back({"View", depot.View(c)});
  return f;
}

void Command::ClientCmd() {
  bool out = Flag("-o");
  bool in = Flag("-i");
  bool del = Flag("-d");
  Flag("-f");
  auto stream = Option("-S");
  if (!NoFlagsLeft("client [-o | -i | -d] [-S stream] [client]")) return;
  (void)out;
  std::string name = args_.empty() ? client_ : args_[0];
  if (del) {
    auto it = depot_.clients.find(name);
    if (it == depot_.clients.end()) {
      Message(Msg::NoSuchDomain, {{"domainType", "Client"}, {"domain", name}});
      return;
    }
    // Entries in `opened` refer to their client by name alone, so a client goes only when none of
    // them names it.
    bool anyOpen = std::any_of(depot_.opened.begin(), depot_.opened.end(), [&](const OpenedFile& o) { return o.client == name; });
    if (anyOpen) {
      Message(Msg::OpenedDelete, {{"client", name}});
      return;
    }
    depot_.clients.erase(it);
    Deleted("Client", name);
    return;
  }
  if (in) {
    auto got = FormIn();
    if (!got) return;
    auto& form = *got;
    name = FormValue(form, "Client", name);
    if (name.empty()) {
      Message(Msg::Usage, {{"usage", "the form has no Client field"}});
      return;
    }
    // Creates the client when it is new. The lookup comes after FormIn, when the lock is held
    // again, and no wait follows while the reference is in use.
    ClientSpec& c = depot_.clients[name];
    c.name = name;
    // The root is kept without trailing slashes, because ParseSpec adds its own slash and
    // ClientPath cuts off exactly the root's length. "/r//" becomes "/r"; a root of "/" alone is
    // left as it is.
    c.root = FormValue(form, "Root", c.root);
    while (c.root.size() > 1 && c.root.back() == '/') c.root.pop_back();
    c.owner = FormValue(form, "Owner", c.owner.empty() ? user_ : c.owner);
    c.host = FormValue(form, "Host", c.host);
    c.description = FormValue(form, "Description", c.description);
    c.options = FormValue(form, "Options", c.options);
    c.submitOptions = FormValue(form, "SubmitOptions", c.submitOptions);
    c.lineEnd = FormValue(form, "LineEnd", c.lineEnd);
    c.stream = FormValue(form, "Stream", c.stream);
    if (!c.stream.empty() && !depot_.streams.count(c.stream)) {
      Message(Msg::ExSTREAM, {{"stream", c.stream}});
      depot_.clients.erase(name);
      return;
    }
    // The view is replaced as a whole when the form has the field, even by an empty list, and kept
    // when the field is missing.
    if (form.count("View")) c.view = form["View"];
    c.update = depot_.Now();
    Message(Msg::DomainSave, {{"domainType", "Client"}, {"domainName", name}});
    return;
  }
  auto it = depot_.clients.find(name);
  // Works on a copy, so a default form for an unknown client and a "-S" override appear in the
  // output without changing the depot.
  ClientSpec c;
  if (it != depot_.clients.end()) {
    c = it->second;
  } else {
    c.name = name;
    c.root = cwd_;
    c.owner = user_;
    c.host = Get("host");
    c.description = "Created by " + user_ + ".";
  }
  if (stream) c.stream = *stream;
  SpecOut(ClientFields(depot_, c));
}

void Command::Clients() {
  auto user = Option("-u");
  auto stream = Option("-S");
  auto pattern = Option("-e");
  auto anyCase = Option("-E");  // case-insensitive name pattern
  // The filters add up: a client must pass each one that was given.
  for (const auto& [name, c] : depot_.clients) {
    if (user && c.owner != *user) continue;
    if (stream && c.stream != *stream) continue;
    if (pattern && !GlobMatch(*pattern, name)) continue;
    if (anyCase && !GlobMatch(Lowered(*anyCase), Lowered(name))) continue;
    std::vector<q7server::Var> vars{{"client", c.name},       {"Update", std::to_string(c.update)},
                                    {"Access", std::to_string(c.access)},
                                    {"Owner", c.owner},        {"Host", c.host},
                                    {"Description", c.description},
                                    {"Root", c.root},          {"Options", c.options},
                                    {"SubmitOptions", c.submitOptions},
                                    {"LineEnd", c.lineEnd},    {"Type", c.type}};
    if (!c.stream.empty()) vars.push_back({"Stream", c.stream});
    Record(vars);
  }
}

void Command::DepotCmd() {
  Flag("-o");
  bool in = Flag("-i");
  bool del = Flag("-d");
  Flag("-f");
  auto type = Option("-t");  // the type of a new depot's form
  if (!NoFlagsLeft("depot [-o | -i | -d] [-t type] depot")) return;
  std::string name = args_.empty() ? "" : args_[0];
  if (del) {
    // erase returns the number of entries removed, so 0 means there was no such depot.
    if (!depot_.depots.erase(name)) {
      Message(Msg::NoSuchDomain, {{"domainType", "Depot"}, {"domain", name}});
      return;
    }
    Deleted("Depot", name);
    return;
  }
  if (in) {
    auto got = FormIn();
    if (!got) return;
    auto& form = *got;
    name = FormValue(form, "Depot", name);
    DepotSpec& d = depot_.depots[name];
    d.name = name;
    d.type = FormValue(form, "Type", d.type);
    // Unlike the other fields, a missing Map does not keep the old value but goes back to
    // "<name>/...".
    d.map = FormValue(form, "Map", name + "/...");
    d.description = FormValue(form, "Description", d.description);
    d.streamDepth = FormValue(form, "StreamDepth", d.streamDepth);
    d.time = depot_.Now();
    Message(Msg::DomainSave, {{"domainType", "Depot"}, {"domainName", name}});
    return;
  }
  auto it = depot_.depots.find(name);
  // An unknown depot gives a form to fill in, with the type from "-t" or "local"; nothing is
  // stored. The initializer follows the member order name, type, map.
  DepotSpec d = it == depot_.depots.end() ? DepotSpec{name, type ? *type : "local", name + "/..."} : it->second;
  Fields f{{"Depot", {d.name}}, {"Owner", {user_}}, {"Date", {std::to_string(d.time)}}, {"Description", {d.description}},
           {"Type", {d.type}}, {"Map", {d.map}}};
  // Shown for stream depots only. An unset depth is written out as "//<name>/1".
  if (d.type == "stream") f.push_back({"StreamDepth", {d.streamDepth.empty() ? "//" + d.name + "/1" : d.streamDepth}});
  SpecOut(f);
}

void Command::Depots() {
  auto pattern = Option("-E");  // case-insensitive name pattern
  auto type = Option("-t");
  for (const auto& [name, d] : depot_.depots) {
    if (pattern && !GlobMatch(Lowered(*pattern), Lowered(name))) continue;
    if (type && d.type != *type) continue;
    Record({{"name", d.name}, {"time", std::to_string(d.time)}, {"type", d.type}, {"map", d.map}, {"desc", d.description},
            {"depth", d.type == "stream" ? "1" : ""}});
  }
}

// The fields "stream -o" prints. Paths is a fixed line here, not a value of the StreamSpec.
Fields StreamFields(const StreamSpec& s) {
  return {{"Stream", {s.stream}},           {"Update", {std::to_string(s.update)}}, {"Access", {std::to_string(s.access)}},
          {"Owner", {s.owner}},             {"Name", {s.name}},                     {"Parent", {s.parent}},
          {"Type", {s.type}},               {"Description", {s.description}},       {"Options", {s.options}},
          {"ParentView", {s.parentView}},   {"Paths", {"share ..."}}};
}

void Command::StreamCmd() {
  Flag("-o");
  bool in = Flag("-i");
  bool del = Flag("-d");
  Flag("-f");
  auto parent = Option("-P");  // the parent and type of a new stream's form
  auto type = Option("-t");
  if (!NoFlagsLeft("stream [-o | -i | -d] [-P parent] [-t type] [stream[@change]]")) return;
  ClientSpec* c = Client();
  // Without an argument the command means the current client's stream, and an empty name when
  // there is no client or it has none.
  std::string name = !args_.empty() ? args_[0] : c ? c->stream : "";
  // Cuts off a change suffix: "//streams/main@12" looks up "//streams/main".
  if (size_t at = name.find('@'); at != std::string::npos) name.resize(at);
  if (del) {
    if (!depot_.streams.erase(name)) {
      Message(Msg::ExSTREAM, {{"stream", name}});
      return;
    }
    Deleted("Stream", name);
    return;
  }
  if (in) {
    auto got = FormIn();
    if (!got) return;
    auto& form = *got;
    name = FormValue(form, "Stream", name);
    StreamSpec& s = depot_.streams[name];
    s.stream = name;
    s.owner = FormValue(form, "Owner", s.owner.empty() ? user_ : s.owner);
    // The default name is the last part of the path, "main" for "//streams/main".
    s.name = FormValue(form, "Name", name.substr(name.rfind('/') + 1));
    s.parent = FormValue(form, "Parent", s.parent);
    s.type = FormValue(form, "Type", s.type);
    s.description = FormValue(form, "Description", s.description);
    s.options = FormValue(form, "Options", s.options);
    s.parentView = FormValue(form, "ParentView", s.parentView);
    // Set once, by the first save that names a real parent. A later change of parent leaves
    // baseParent at the first one.
    if (s.baseParent.empty() && s.parent != "none") s.baseParent = s.parent;
    s.update = depot_.Now();
    Message(Msg::DomainSave, {{"domainType", "Stream"}, {"domainName", name}});
    return;
  }
  auto it = depot_.streams.find(name);
  // Only "-t" turns a missing stream into a form for a new one; without it the lookup below
  // reports an error. Nothing is stored until the form comes back with "-i".
  if (it == depot_.streams.end() && type) {
    StreamSpec s;
    s.stream = name;
    s.owner = user_;
    s.name = name.substr(name.rfind('/') + 1);
    s.parent = parent ? *parent : "none";
    s.type = *type;
    s.description = "Created by " + user_ + ".";
    s.options = "allsubmit unlocked toparent fromparent mergedown";
    s.parentView = "inherit";
    SpecOut(StreamFields(s));
    return;
  }
  if (it == depot_.streams.end()) {
    Message(Msg::ExSTREAM, {{"stream", name}});
    return;
  }
  SpecOut(StreamFields(it->second));
}

void Command::Streams() {
  // "-F" takes one "Field=pattern" or several in a row; "-m" caps the list.
  std::vector<std::string> filters;
  if (auto first = Option("-F")) filters.push_back(*first);
  auto max = Option("-m");
  // Any remaining argument with an "=" is a further filter, but only once "-F" was seen; otherwise
  // it stays a stream pattern. erase returns the next position, so the iterator moves on by itself
  // only for arguments that stay.
  for (auto it = args_.begin(); !filters.empty() && it != args_.end();) {
    if (it->find('=') == std::string::npos) {
      ++it;
      continue;
    }
    filters.push_back(*it);
    it = args_.erase(it);
  }
  // A negative count is clamped to 0, which lists nothing, and a missing one leaves the list
  // unlimited.
  size_t limit = max ? static_cast<size_t>(std::max(0L, std::atol(max->c_str()))) : SIZE_MAX;
  // A named stream that does not exist is reported, as a warning: a listing
  // that finds nothing has not failed.
  for (const std::string& a : args_) {
    if (a.find_first_of("*?") == std::string::npos && a.find("...") == std::string::npos && !depot_.streams.count(a)) {
      std::vector<q7server::Var> vars = MessageVars(Msg::ExSTREAM, {{"stream", a}});
      for (q7server::Var& v : vars) {
        // The severity sits in the top four bits. The mask clears them and kWarn takes their
        // place, while the argument count and the message's numbers below stay the same.
        if (v.name == "code0") v.value = std::to_string((std::stoul(v.value) & 0x0fffffffu) | (uint32_t{kWarn} << 28));
      }
      Send(vars, "client-Message");
      return;
    }
  }
  size_t listed = 0;
  for (const auto& [name, s] : depot_.streams) {
    if (!args_.empty() && std::none_of(args_.begin(), args_.end(), [&](const std::string& a) { return GlobMatch(a, name); })) {
      continue;
    }
    bool matches = std::all_of(filters.begin(), filters.end(), [&](const std::string& filter) {
      size_t eq = filter.find('=');
      std::string key = filter.substr(0, eq), want = eq == std::string::npos ? "" : filter.substr(eq + 1);
      std::string have = key == "Type" ? s.type : key == "Parent" ? s.parent : key == "Owner" ? s.owner : key == "Name" ? s.name : "";
      return GlobMatch(want, have);
    });
    if (!matches) continue;
    // Counts streams that passed the filters. With a limit of 2 the counter is 0 and 1 for those
    // listed, and the third match stops the loop.
    if (listed++ == limit) break;
    bool development = s.type == "development";
    bool release = s.type == "release";
    // The last three values are derived from the stream's type alone and are not stored in the
    // spec.
    Record({{"Stream", s.stream},
            {"Update", std::to_string(s.update)},
            {"Access", std::to_string(s.access)},
            {"Owner", s.owner},
            {"Name", s.name},
            {"Parent", s.parent},
            {"Type", s.type},
            {"desc", s.description},
            {"Options", s.options},
            {"ParentView", s.parentView},
            {"baseParent", s.baseParent},
            {"firmerThanParent", release ? "true" : development ? "false" : "n/a"},
            {"changeFlowsToParent", s.type == "virtual" || s.type == "mainline" ? "false" : "true"},
            {"changeFlowsFromParent", s.type == "mainline" ? "false" : "true"}});
  }
}

// The depot stores the default change as 0. Comparing an option with this text lets "-c default"
// and "-c 7" go through the same test.
std::string ChangeName(int change) { return change == 0 ? "default" : std::to_string(change); }

// A "-t" argument over a file's type: "+l" alone adds modifiers to its base type.
std::string ApplyType(const std::string& current, const std::string& arg) {
  if (arg.empty() || arg[0] != '+') return arg;
  // The new modifiers replace the old ones: "+l" over "text+x" gives "text+l", not both.
  return current.substr(0, current.find('+')) + arg;
}

// Searches for the "l" only behind the plus sign, since base names such as "symlink" contain one
// too.
bool IsExclusive(const std::string& type) {
  size_t plus = type.find('+');
  return plus != std::string::npos && type.find('l', plus) != std::string::npos;
}

void Command::ChangeCmd() {
  Flag("-o");
  bool in = Flag("-i");
  bool del = Flag("-d");
  Flag("-f");
  if (!NoFlagsLeft("change [-o | -i | -d] [change]")) return;
  int number = args_.empty() ? 0 : std::atoi(args_[0].c_str());
  // Finds a change or reports it missing, so callers only have to return on null.
  auto known = [&](int n) -> Change* {
    auto it = depot_.changes.find(n);
    if (it == depot_.changes.end()) {
      Message(Msg::NoSuchChange, {{"change", std::to_string(n)}});
      return nullptr;
    }
    return &it->second;
  };
  if (del) {
    Change* c = known(number);
    if (!c) return;
    // Counts open files of all clients. Their entries name the change by number, and deleting it
    // would leave them pointing at nothing.
    long open = std::count_if(depot_.opened.begin(), depot_.opened.end(), [&](const OpenedFile& o) { return o.change == number; });
    if (open > 0) {
      Message(Msg::ChangeDeleteOpen, {{"change", std::to_string(number)}, {"count", std::to_string(open)}});
      return;
    }
    depot_.changes.erase(number);
    Message(Msg::ChangeDeleted, {{"change", std::to_string(number)}});
    return;
  }
  if (in) {
    auto got = FormIn();
    if (!got) return;
    auto& form = *got;
    // A form without a Change field is treated like one that says "new".
    std::string field = FormValue(form, "Change", "new");
    std::string desc = FormValue(form, "Description");
    if (field == "new") {
      Change c;
      // The number is drawn after the form has arrived and under the lock, so two connections
      // cannot get the same one.
      c.number = ++depot_.lastChange;
      c.client = client_;
      c.user = user_;
      // ParseForm drops the line ends, so a description gets its final newline back. An empty one
      // stays empty.
      c.description = desc.empty() ? desc : desc + "\n";
      c.time = depot_.Now();
      depot_.changes[c.number] = c;
      for (const std::string& f : form["Files"]) {
        // The Files lines come in the shape this command prints them, the path, a tab and "#
        // edit". Cutting at the first blank leaves the path.
        std::string path = f.substr(0, f.find_first_of(" \t"));
        OpenedFile* o = depot_.FindOpened(client_, path);
        // Takes over files from the default change only. One that is already in a numbered change
        // stays there, and a path that is not open is passed over.
        if (o && o->change == 0) o->change = c.number;
      }
      Message(Msg::ChangeCreated, {{"change", std::to_string(c.number)}});
      return;
    }
    Change* c = known(std::atoi(field.c_str()));
    if (!c) return;
    if (c->client != client_) {
      Message(Msg::WrongClient, {{"change", field}, {"client", c->client}});
      return;
    }
    // Saving an existing change updates its description; the other fields of the form are not
    // read.
    c->description = desc.empty() ? desc : desc + "\n";
    Message(Msg::ChangeSaved, {{"change", field}});
    return;
  }
  Fields f;
  std::vector<std::string> files;
  if (number == 0) {
    f = {{"Change", {"new"}}, {"Client", {client_}}, {"User", {user_}}, {"Status", {"new"}},
         {"Description", {"<enter description here>"}}, {"Type", {"public"}}};
  } else {
    Change* c = known(number);
    if (!c) return;
    f = {{"Change", {std::to_string(number)}}, {"Date", {std::to_string(c->time)}}, {"Client", {c->client}},
         {"User", {c->user}}, {"Status", {c->status}}, {"Description", {c->description}}, {"Type", {c->type}}};
  }
  // Lists the calling client's open files in this change. For number 0 these are the files of its
  // default change, which a new change would take along.
  for (const OpenedFile& o : depot_.opened) {
    if (o.client == client_ && o.change == number) files.push_back(o.depotFile + "\t# " + o.action);
  }
  f.push_back({"Files", files});
  SpecOut(f);
}

void Command::Changes() {
  auto max = Option("-m");
  auto status = Option("-s");
  auto since = Option("-e");
  auto client = Option("-c");
  auto user = Option("-u");
  bool longDesc = Flag("-l") || Flag("-L");
  bool oldestFirst = Flag("-r");
  if (Flag("--me")) user = user_;
  Flag("-t");
  Flag("-i");
  // "@client": the changes up to the newest one the client's have-list holds.
  std::optional<int> clientHas;
  // This has to happen before Specs, because ParseSpec would read "@ws" as a revision of the whole
  // workspace. Only the first argument that names a known client is used, and it is taken out of
  // the list.
  for (auto it = args_.begin(); it != args_.end(); ++it) {
    auto named = it->size() > 1 && (*it)[0] == '@' ? depot_.clients.find(it->substr(1)) : depot_.clients.end();
    if (named == depot_.clients.end()) continue;
    // Stays 0 for a client that has no files, and as real changes are numbered from 1 up, the
    // filter below then lets none through.
    clientHas = 0;
    for (const auto& [path, rev] : named->second.have) {
      auto file = depot_.files.find(path);
      const Revision* r = file == depot_.files.end() ? nullptr : file->second.Rev(rev);
      if (r) clientHas = std::max(*clientHas, r->change);
    }
    args_.erase(it);
    break;
  }
  auto specs = Specs(false);
  std::vector<const Change*> list;
  // Goes from the newest change down, so "-m" keeps the newest ones and the loop can stop early.
  // "-r" afterwards only turns round the ones that were kept.
  for (auto it = depot_.changes.rbegin(); it != depot_.changes.rend(); ++it) {
    const Change& c = it->second;
    if (status && c.status != *status) continue;
    if (since && c.number < std::atoi(since->c_str())) continue;
    if (client && c.client != *client) continue;
    if (user && c.user != *user) continue;
    if (clientHas && c.number > *clientHas) continue;
    // A change matches when any of its submitted files or any file open in it fits a pattern. A
    // revision such as "@7" on a pattern also rules out changes above 7 for that pattern.
    if (!specs.empty()) {
      bool any = false;
      for (const Spec& s : specs) {
        if (s.change && c.number > s.change) continue;
        for (const auto& [path, rev] : c.files) any = any || GlobMatch(s.pattern, path);
        for (const OpenedFile& o : depot_.opened) any = any || (o.change == c.number && GlobMatch(s.pattern, o.depotFile));
      }
      if (!any) continue;
    }
    list.push_back(&c);
    if (max && list.size() >= static_cast<size_t>(std::atoi(max->c_str()))) break;
  }
  if (oldestFirst) std::reverse(list.begin(), list.end());
  for (const Change* c : list) {
    // The short form keeps the first 31 characters of the description.
    std::string desc = longDesc ? c->description : c->description.substr(0, 31);
    // Built from the first submitted file alone: "//d/a/b.txt" gives "//d/a/...". A pending change
    // has no submitted files and reports an empty path.
    std::string path = c->files.empty() ? "" : c->files.front().first.substr(0, c->files.front().first.rfind('/') + 1) + "...";
    Record({{"change", std::to_string(c->number)},
            {"time", std::to_string(c->time)},
            {"user", c->user},
            {"client", c->client},
            {"status", c->status},
            {"changeType", c->type},
            {"path", path},
            {"desc", desc}});
  }
}

void Command::Describe() {
  Flag("-s");
  Flag("-S");
  for (const std::string& a : args_) {
    auto it = depot_.changes.find(std::atoi(a.c_str()));
    if (it == depot_.changes.end()) {
      Message(Msg::NoSuchChange, {{"change", a}});
      continue;
    }
    const Change& c = it->second;
    std::vector<q7server::Var> vars{{"change", std::to_string(c.number)}, {"user", c.user},
                                    {"client", c.client},                 {"time", std::to_string(c.time)},
                                    {"desc", c.description},              {"status", c.status},
                                    {"changeType", c.type}};
    size_t i = 0;
    // Appends one file's numbered fields. The counter is shared by all calls, so the suffixes run
    // on from 0 without gaps, as a reader that counts upward until a name is missing needs them.
    auto add = [&](const std::string& path, const std::string& action, const std::string& type, int rev,
                   const Revision* r) {
      std::string n = std::to_string(i++);
      vars.push_back({"depotFile" + n, path});
      vars.push_back({"action" + n, action});
      vars.push_back({"type" + n, type});
      vars.push_back({"rev" + n, std::to_string(rev)});
      // Size and digest are left out for deleted revisions, which have no content, and for open
      // files, which have no revision yet.
      if (r && r->content) {
        vars.push_back({"fileSize" + n, std::to_string(r->Size())});
        vars.push_back({"digest" + n, r->digest});
      }
    };
    // A submitted change keeps its own list of paths and revisions. A pending one has none, so its
    // files are gathered from `opened`, whichever client holds them.
    if (c.status == "submitted") {
      for (const auto& [path, rev] : c.files) {
        const Revision* r = depot_.files[path].Rev(rev);
        add(path, r ? r->action : "", r ? r->type : "", rev, r);
      }
    } else {
      for (const OpenedFile& o : depot_.opened) {
        if (o.change == c.number) add(o.depotFile, o.action, o.type, o.baseRev, nullptr);
      }
    }
    Record(vars);
  }
}

void Command::Opened() {
  bool all = Flag("-a");
  auto change = Option("-c");
  auto client = Option("-C");
  auto user = Option("-u");
  auto specs = Specs(false);
  // "-C" looks at another client's files, and "-a" switches the client test off altogether.
  std::string ownClient = client ? *client : client_;
  bool any = false;
  for (const OpenedFile& o : depot_.opened) {
    if (!all && o.client != ownClient) continue;
    if (user && o.user != *user) continue;
    if (change && ChangeName(o.change) != *change) continue;
    if (!specs.empty() && std::none_of(specs.begin(), specs.end(), [&](const Spec& s) { return GlobMatch(s.pattern, o.depotFile); })) {
      continue;
    }
    auto cit = depot_.clients.find(o.client);
    std::string clientFile;
    // The record is still sent when the client's spec is gone or its view no longer maps the file;
    // only clientFile is empty then.
    if (cit != depot_.clients.end()) {
      auto local = depot_.ToLocal(cit->second, o.depotFile);
      if (local) clientFile = ClientPath(cit->second, *local);
    }
    int have = cit == depot_.clients.end() || !cit->second.have.count(o.depotFile) ? 0 : cit->second.have.at(o.depotFile);
    std::vector<q7server::Var> vars{{"depotFile", o.depotFile}, {"clientFile", clientFile},
                                    {"rev", std::to_string(o.baseRev)}, {"haveRev", have ? std::to_string(have) : "none"},
                                    {"action", o.action},       {"change", ChangeName(o.change)},
                                    {"type", o.type},           {"user", o.user},
                                    {"client", o.client}};
    // Every locked open carries "ourLock", whoever holds the lock: the
    // reader tells its own from the record's user and client.
    if (o.locked) vars.push_back({"ourLock", ""});
    Record(vars);
    any = true;
  }
  // Silence is the answer when nothing is open and no file was named. The message comes only when
  // patterns were given and matched nothing.
  if (!any && !specs.empty()) Message(Msg::ExOPENCLIENT, {{"argc", args_.empty() ? "" : args_[0]}});
}

void Command::Fstat() {
  // Taken out and not used. They have to go, because Specs reads everything left in the arguments
  // as a file.
  Option("-T");
  Option("-F");
  Flag("-Ol");
  Flag("-Op");
  auto specs = Specs(false);
  ClientSpec* c = Client();
  for (const Spec& s : specs) {
    bool any = false;
    // Joins submitted files with open ones, so a file opened for add is found before it has a
    // revision. The set removes duplicates and sorts the output by path.
    std::set<std::string> paths;
    for (const auto& [path, h] : depot_.files) {
      if (GlobMatch(s.pattern, path)) paths.insert(path);
    }
    for (const OpenedFile& o : depot_.opened) {
      if (GlobMatch(s.pattern, o.depotFile)) paths.insert(o.depotFile);
    }
    for (const std::string& path : paths) {
      const FileHistory* h = depot_.files.count(path) ? &depot_.files.at(path) : nullptr;
      // May be null for a file that was never submitted or is newer than the change asked for. The
      // record then goes out without any of the head fields.
      const Revision* r = h ? h->At(s.change) : nullptr;
      std::vector<q7server::Var> vars{{"depotFile", path}};
      auto local = c ? depot_.ToLocal(*c, path) : std::nullopt;
      if (local) {
        vars.push_back({"clientFile", *local});
        vars.push_back({"isMapped", ""});
      }
      if (r) {
        vars.insert(vars.end(), {{"headAction", r->action},
                                 {"headType", r->type},
                                 {"headTime", std::to_string(r->time)},
                                 {"headRev", std::to_string(r->rev)},
                                 {"headChange", std::to_string(r->change)},
                                 {"headModTime", std::to_string(r->time)}});
        if (r->content) {
          vars.push_back({"fileSize", std::to_string(r->Size())});
          vars.push_back({"digest", r->digest});
        }
      }
      if (c && c->have.count(path)) vars.push_back({"haveRev", std::to_string(c->have.at(path))});
      OpenedFile* own = c ? depot_.FindOpened(c->name, path) : nullptr;
      if (own) {
        vars.insert(vars.end(), {{"action", own->action},
                                 {"actionOwner", own->user},
                                 {"change", ChangeName(own->change)},
                                 {"type", own->type},
                                 {"workRev", std::to_string(own->baseRev ? own->baseRev : 1)}});
        if (own->locked) vars.push_back({"ourLock", ""});
      }
      int others = 0;
      for (const OpenedFile& o : depot_.opened) {
        // Skips the caller's own entry, which was reported above. Without a client nobody's entry
        // is its own, and every opener counts as another.
        if (o.depotFile != path || (c && o.client == c->name)) continue;
        std::string n = std::to_string(others++);
        vars.push_back({"otherOpen" + n, o.user + "@" + o.client});
        vars.push_back({"otherAction" + n, o.action});
        vars.push_back({"otherChange" + n, ChangeName(o.change)});
      }
      // The plain name carries the count and the numbered ones the openers, so two others give
      // otherOpen0, otherOpen1 and otherOpen = 2.
      if (others) vars.push_back({"otherOpen", std::to_string(others)});
      Record(vars);
      any = true;
    }
    if (!any) Message(Msg::ExFILE, {{"argc", s.text}});
  }
}

void Command::Files() {
  Flag("-a");
  bool withDeleted = !Flag("-e");
  auto specs = Specs(false);
  for (const Spec& s : specs) {
    bool any = false;
    for (const auto& [path, h] : depot_.files) {
      if (!GlobMatch(s.pattern, path)) continue;
      // "#N" picks that exact revision. Otherwise the newest at or before the change is used, with
      // 0 for the head.
      const Revision* r = s.rev > 0 ? h.Rev(s.rev) : h.At(s.change);
      if (!r || (!withDeleted && r->Deleted())) continue;
      Record({{"depotFile", path}, {"rev", std::to_string(r->rev)}, {"change", std::to_string(r->change)},
              {"action", r->action}, {"type", r->type}, {"time", std::to_string(r->time)}});
      any = true;
    }
    if (!any) Message(Msg::ExFILE, {{"argc", s.text}});
  }
}

// Sends one file as open, writes, close and acknowledgement request, or as a single delete when
// there is no revision. A revision passed in must hold content: callers drop deleted revisions
// before they build a Transfer. Nothing is awaited here; Deliver reads the answers later.
bool Command::SendOne(const Transfer& t, size_t index) {
  // The client returns depotFile with its confirmation, and that is how Deliver knows which
  // transfer was meant. A delete carries these variables itself, while content gets them in a
  // separate message after the close.
  std::vector<q7server::Var> ack{{"handle", "sync"}, {"confirm", "dm-SyncAck"}, {"decline", "dm-SyncDecline"},
                                 {"depotFile", t.depotFile}};
  if (!t.rev) {
    std::vector<q7server::Var> vars{{"path", t.local}, {"type", "0"}};
    if (noclobber_) vars.push_back({"noclobber", "1"});
    vars.insert(vars.end(), ack.begin(), ack.end());
    Send(vars, "client-DeleteFile");
    return true;
  }
  const Revision& r = *t.rev;
  // The faults strike only the first file of a delivery, so a test can see how the files behind it
  // fare. In a parallel sync each share is a delivery with a first file of its own.
  bool first = index == 0;
  std::string path = t.local;
  std::string type = TypeCode(r.type);
  // A second owner of the same bytes. A fault can point it at other content without touching the
  // depot's revision.
  std::shared_ptr<const std::string> content = r.content;
  std::string digest = r.digest;
  // Each ".." removes one part, beginning with the file name: "/t/x/ws/a.txt" in process 7 becomes
  // "/t/outside-7".
  if (first && faults_.outsidePath) path = Normalize(path + "/../../../outside-" + std::to_string(getpid()));
  if (first && faults_.linkOut) {
    type = "4";
    content = std::make_shared<const std::string>("/etc/passwd");
    digest = Md5Hex(*content);
  }
  // The client keeps a gzipped file plain and checks what it keeps; the
  // size it is told is the size it keeps, on disk (what it receives is
  // the packed stream, which the progress counts).
  size_t onDisk = content->size();
  if (Gzipped(r.type)) {
    std::string plain = Gunzip(*content);
    // Replaces the stored digest, which covers the packed bytes, by that of the plain text, since
    // the client checks the file it has written.
    digest = Md5Hex(plain);
    onDisk = plain.size();
  }
  // Comes after the gzip step, which would otherwise overwrite the false digest with a right one.
  if (first && faults_.wrongDigest) digest = Md5Hex("not the content");
  if (first && faults_.oversizedVarPartial) {
    Send({{"handle", "var"}, {"size", "4294967296"}, {"parts", "1"}, {"data", ""}}, "client-WriteVarPartial");
  }
  if (first && faults_.tooManyHandles) {
    // Opens eleven extra files under handles that are never written or closed, before the real
    // file is opened under its own handle.
    for (int h = 0; h < 11; ++h) {
      Send({{"path", t.local + ".handle" + std::to_string(h)}, {"handle", "h" + std::to_string(h)}, {"type", "1"}},
           "client-OpenFile");
    }
  }
  // serverSize counts the bytes that will be sent and fileSize those that end up on disk. They
  // differ only for a gzipped type.
  std::vector<q7server::Var> open{{"path", path},
                                  {"handle", "sync"},
                                  {"type", type},
                                  {"digest", digest},
                                  {"serverSize", std::to_string(content->size())},
                                  {"fileSize", std::to_string(onDisk)}};
  if (r.time) open.push_back({"time", std::to_string(r.time)});
  // Files are sent without write permission by default. The client's "allwrite" option or a "w" in
  // the type makes them writable.
  if (allwrite_ || r.type.find('w') != std::string::npos) open.push_back({"perms", "rw"});
  if (noclobber_) open.push_back({"noclobber", "1"});
  Send(open, "client-OpenFile");
  size_t size = content->size();
  // Half the file under the fault, rounded down, so 5 of 9 + 2 = 11 bytes are sent before the
  // connection drops.
  size_t stop = first && faults_.dropMidFile ? size / 2 : size;
  // An empty file makes no pass at all: the open and the close alone create it.
  for (size_t off = 0; off < stop; off += kWriteBytes) {
    // Built in place: a braced list would copy the data once more.
    std::vector<q7server::Var> write(2);
    write[0] = {"handle", "sync"};
    write[1].name = "data";
    write[1].value.assign(*content, off, std::min(kWriteBytes, stop - off));
    Send(std::move(write), "client-WriteFile");
  }
  if (first && faults_.dropMidFile) {
    peer_.Event("fault", {{"what", "connection dropped mid-file"}, {"after_bytes", stop}});
    peer_.Drop();
    // Tells Deliver to stop, since no acknowledgement can be read from a dropped connection.
    return false;
  }
  // The close with "commit" comes before the acknowledgement request, so the client has finished
  // with the file when it answers for it.
  Send({{"handle", "sync"}, {"commit", ""}}, "client-CloseFile");
  ack.push_back({"rev", std::to_string(r.rev)});
  Send(ack, "client-Ack");
  return true;
}

std::set<std::string> Command::Deliver(const std::vector<Transfer>& transfers) {
  std::set<std::string> confirmed;
  size_t sent = 0;
  for (const Transfer& t : transfers) {
    // After a dropped connection nothing counts as confirmed, and the have-list does not move.
    if (!SendOne(t, sent)) return confirmed;
    ++sent;
  }
  // Expects one answer per file sent, either kind. They are matched by the path they carry, not by
  // their order. When the client goes away midway, the ones read so far still count.
  for (size_t i = 0; i < sent; ++i) {
    auto reply = Await("dm-SyncAck", "dm-SyncDecline");
    if (!reply) return confirmed;
    const std::string* path = reply->Find("depotFile");
    if (reply->Func() == "dm-SyncAck" && path) {
      confirmed.insert(*path);
    } else {
      peer_.Event("declined", {{"depotFile", path ? *path : ""}});
    }
  }
  return confirmed;
}

void Command::Sync() {
  bool preview = Flag("-n");
  bool force = Flag("-f");
  bool keep = Flag("-k");
  Flag("-q");
  auto max = Option("-m");
  Flag("-p");
  // Has to run before NoFlagsLeft, which would reject the "--parallel" argument as unknown.
  int threads = ParallelThreads();
  if (!NoFlagsLeft("sync [-n -f -k -m max -q --parallel=threads=N] [file[revision] ...]")) return;
  if (!NeedClient()) return;
  ClientSpec& c = *Client();
  auto specs = Specs(true);
  if (specs.empty()) return;
  std::vector<Transfer> transfers;
  size_t unlisted = 0;
  int64_t totalSize = 0;
  int summaryChange = 0;
  // A file named by two arguments is handled once, with the revision of the first that matches it.
  std::set<std::string> seen;
  bool scheduled = false;
  for (const Spec& s : specs) {
    // The change reported for the whole sync: the highest one asked for, where an argument without
    // "@N" stands for the head change.
    summaryChange = std::max(summaryChange, s.change ? s.change : depot_.HeadChange());
    for (const auto& [path, h] : depot_.files) {
      if (seen.count(path) || !GlobMatch(s.pattern, path)) continue;
      auto local = depot_.ToLocal(c, path);
      if (!local) continue;
      seen.insert(path);
      const Revision* r = s.none ? nullptr : s.rev > 0 ? h.Rev(s.rev) : h.At(s.change);
      // A deleted revision, "#none" and a file that did not exist at that change all end up as
      // null, which below means that the workspace should not have the file.
      if (r && r->Deleted()) r = nullptr;
      int have = c.have.count(path) ? c.have.at(path) : 0;
      // Files this client has open are not transferred, because that would overwrite the user's
      // work. They are reported instead, and an edit may get a resolve.
      if (OpenedFile* o = depot_.FindOpened(c.name, path)) {
        if (r && o->action == "edit" && r->rev > have && !preview) {
          // The newer revision is scheduled for resolve; the workspace file keeps the user's edits.
          scheduled = true;
          // With revision 3 in the have-list and 5 wanted, revisions 4 to 5 are to be resolved and
          // the have-list goes to 5. baseRev stays at 3 until Resolve raises it, and Submit
          // refuses the file as long as resolveTo is set.
          o->resolveFrom = have + 1;
          o->resolveTo = r->rev;
          c.have[path] = r->rev;
          Message(Msg::SyncResolve, {{"depotFile", path}, {"workRev", "#" + std::to_string(r->rev)},
                                     {"fromFile", path}, {"fromRev", "#" + std::to_string(r->rev)}});
        } else if (!r || have != r->rev) {
          Message(Msg::SyncIntegUpdate, {{"depotFile", path}, {"workRev", "#" + std::to_string(o->baseRev)}});
        }
        continue;
      }
      Transfer t{path, *local, std::nullopt, have, ""};
      if (!r) {
        // Not wanted and not there: nothing to delete.
        if (!have) continue;
        t.action = "deleted";
      } else {
        // The file is up to date already. "-f" sends it again, and it is then listed as
        // "refreshed".
        if (have == r->rev && !force) continue;
        t.rev = *r;
        t.action = have == 0 ? "added" : have == r->rev ? "refreshed" : "updated";
        totalSize += r->Size();
      }
      // A preview counts every file in its totals but lists only `max`.
      size_t limit = max ? static_cast<size_t>(std::max(0, std::atoi(max->c_str()))) : SIZE_MAX;
      if (preview && transfers.size() >= limit) {
        ++unlisted;
        continue;
      }
      transfers.push_back(std::move(t));
      if (!preview && transfers.size() >= limit) break;
    }
  }
  if (transfers.empty()) {
    // A sync that only scheduled resolves has done something, so it must not claim that everything
    // is up to date.
    if (!scheduled) Message(Msg::SyncUpToDate, {{"argc", args_.empty() ? "//" + c.name + "/..." : args_[0]}});
    return;
  }
  // The totals go first and the list of files follows, all before any content is sent, so a client
  // can show progress from the start.
  Record({{"change", std::to_string(summaryChange)},
          {"totalFileCount", std::to_string(transfers.size() + unlisted)},
          {"totalFileSize", std::to_string(totalSize)}});
  for (const Transfer& t : transfers) {
    std::vector<q7server::Var> vars{{"depotFile", t.depotFile}, {"clientFile", t.local},
                                    {"rev", t.rev ? std::to_string(t.rev->rev) : "none"}, {"action", t.action}};
    if (t.rev) {
      vars.push_back({"fileSize", std::to_string(t.rev->Size())});
      vars.push_back({"change", std::to_string(t.rev->change)});
    }
    Record(vars);
  }
  // Nothing in the workspace or the have-list has been touched up to here, since the branch for
  // opened files tests `preview` too.
  if (preview) return;
  {
    std::stringstream words(c.options);
    // Compares whole words, so "noclobber" is not confused with "clobber". "-f" lifts the
    // protection.
    std::string word;
    while (words >> word) noclobber_ = noclobber_ || (word == "noclobber" && !force);
  }
  allwrite_ = ClientOption("allwrite");
  // "-k" sends no content, so there is nothing to share out and it takes the serial path whatever
  // the thread count.
  if (threads > 0 && !keep) {
    SyncInParallel(transfers, threads);
    return;
  }
  std::set<std::string> confirmed;
  if (keep) {
    // No client has to confirm a transfer that is not made, so each one counts as done.
    for (const Transfer& t : transfers) confirmed.insert(t.depotFile);
  } else {
    // The transfers are copies that share the content, so other connections may change the depot
    // while the files travel. The lock must be back before RecordHave writes.
    lock_.unlock();
    confirmed = Deliver(transfers);
    lock_.lock();
  }
  RecordHave(transfers, confirmed);
}

void Command::RecordHave(const std::vector<Transfer>& transfers, const std::set<std::string>& confirmed) {
  // The client is looked up again because it may have been deleted while the lock was free; there
  // is then no have-list to update. Transfers that were declined or lost keep their old entry, so
  // the next sync tries them again.
  ClientSpec* after = Client();
  if (!after) return;
  for (const Transfer& t : transfers) {
    if (!confirmed.count(t.depotFile)) continue;
    if (t.rev) {
      after->have[t.depotFile] = t.rev->rev;
    } else {
      after->have.erase(t.depotFile);
    }
  }
}

// --- parallel sync ---
int Command::ParallelThreads() {
  int threads = faults_.parallelSync;
  for (auto it = args_.begin(); it != args_.end(); ++it) {
    if (it->rfind("--parallel=", 0) != 0) continue;
    size_t at = it->find("threads=");
    // The number follows the eight characters of "threads=" and is kept within 0 to 64.
    // "--parallel=threads=4" gives 4; an argument without "threads=" gives 0, which means a serial
    // sync even when the script asks for a parallel one.
    threads = at == std::string::npos ? 0 : std::clamp(std::atoi(it->c_str() + at + 8), 0, 64);
    args_.erase(it);
    break;
  }
  return threads;
}

// Parks the transfers under a token and asks the client to fetch them over further connections. It
// does not wait, so the command ends and frees the depot lock that each "transmit" needs.
// `threads` must be above 0, because the shares are dealt out modulo their number.
void Command::SyncInParallel(const std::vector<Transfer>& transfers, int threads) {
  std::string token = RandomHex();
  Shares& pending = PendingShares()[token];
  pending.client = client_;
  pending.noclobber = noclobber_;
  pending.allwrite = allwrite_;
  pending.shares.resize(static_cast<size_t>(threads));
  // Deals the files out in turn: five files over two threads give the shares 0, 2, 4 and 1, 3.
  // With more threads than files some shares stay empty, and a "transmit" that draws one sends
  // nothing.
  for (size_t i = 0; i < transfers.size(); ++i) pending.shares[i % pending.shares.size()].push_back(transfers[i]);
  // The client answers nothing when every connection did its share; the
  // have-list moves as each share is confirmed.
  Send({{"token", token}, {"peer", std::to_string(threads)}, {"blockCount", "8"}, {"app", "q7server"}},
       "client-ReceiveFiles");
}

void Command::Transmit() {
  std::string token;
  for (const std::string& arg : args_) {
    // Only the token is of interest; the other flags are accepted and passed over.
    if (arg.rfind("-t", 0) == 0) token = arg.substr(2);
  }
  auto found = PendingShares().find(token);
  // A token serves only the client whose sync created it. An unknown one, or one whose shares are
  // all taken, gets the usage message.
  if (token.empty() || found == PendingShares().end() || found->second.client != client_) {
    Message(Msg::Usage, {{"usage", "transmit -t<token> [-b<blocks>] [-s<size>] [-r] [-p]"}});
    return;
  }
  Shares& pending = found->second;
  // Moved out and the index advanced under the lock, so two connections cannot draw the same
  // share. The share must leave the map before the entry is erased below.
  std::vector<Transfer> share = std::move(pending.shares[pending.next++]);
  noclobber_ = pending.noclobber;
  allwrite_ = pending.allwrite;
  // The last share has been handed out, though not yet delivered. `pending` is gone after this
  // line, which is why the two flags were copied first.
  if (pending.next == pending.shares.size()) PendingShares().erase(found);
  lock_.unlock();
  std::set<std::string> confirmed = Deliver(share);
  lock_.lock();
  // Each share updates the have-list by itself, so a connection that fails costs only the files of
  // its own share.
  RecordHave(share, confirmed);
}

void Command::Open(const std::string& action) {
  auto changeArg = Option("-c");
  auto typeArg = Option("-t");
  Flag("-f");
  Flag("-v");
  bool preview = Flag("-n");
  bool keep = Flag("-k");  // the workspace already holds the change: leave its files alone
  bool noIgnore = Flag("-I");
  if (!NoFlagsLeft(action + " [-c change] [-t type] [-n] [-k] [-I] file ...")) return;
  if (!NeedClient()) return;
  ClientSpec& c = *Client();
  // 0 stands for the default change, both when it is named and when no "-c" was given. A numbered
  // change has to exist already.
  int change = changeArg && *changeArg != "default" ? std::atoi(changeArg->c_str()) : 0;
  if (change && !depot_.changes.count(change)) {
    Message(Msg::NoSuchChange, {{"change", *changeArg}});
    return;
  }
  for (const std::string& arg : args_) {
    auto spec = ParseSpec(arg);
    if (!spec) {
      Message(Msg::ExFILE, {{"argc", arg}});
      continue;
    }
    // The paths are collected before anything is opened, since the loop below adds to `opened` and
    // must not do so while it is being searched.
    std::vector<std::string> paths;
    if (action == "add") {
      // An add takes the path as it stands, because a new file has nothing in the depot that a
      // pattern could match.
      paths.push_back(spec->pattern);
    } else {
      for (const auto& [path, rev] : c.have) {
        if (GlobMatch(spec->pattern, path)) paths.push_back(path);
      }
      // Adds files that are open but not in the have-list, such as a pending add, so that they are
      // answered as already open and not as missing.
      for (const OpenedFile& o : depot_.opened) {
        if (o.client == c.name && GlobMatch(spec->pattern, o.depotFile) &&
            std::find(paths.begin(), paths.end(), o.depotFile) == paths.end()) {
          paths.push_back(o.depotFile);
        }
      }
      if (paths.empty()) {
        Message(Msg::OpenCantMissing, {{"depotFile", spec->pattern}});
        continue;
      }
    }
    for (const std::string& path : paths) {
      FileHistory& h = depot_.files[path];
      const Revision* head = h.At(0);
      int have = c.have.count(path) ? c.have.at(path) : 0;
      // An add counts from the head, which exists only when the file was deleted before: after a
      // deleted revision 2 it works on 3, and a path without history on 1. Other actions work on
      // the revision the client has.
      std::string workRev = "#" + std::to_string(action == "add" ? (head ? head->rev + 1 : 1) : have);
      if (OpenedFile* o = depot_.FindOpened(c.name, path)) {
        // Opening a file twice is harmless. Only an explicit "-c" that differs from the change it
        // is in is worth another message; moving it is the job of Reopen.
        if (changeArg && o->change != change) {
          Message(Msg::OpenBadChange, {{"depotFile", path}, {"workRev", workRev}, {"change", ChangeName(o->change)}});
        } else {
          Message(Msg::OpenUpToDate, {{"depotFile", path}, {"workRev", workRev}, {"action", o->action}});
        }
        continue;
      }
      // A path whose head is deleted may be added again.
      if (action == "add" && head && !head->Deleted()) {
        Message(Msg::OpenCantExists, {{"depotFile", path}, {"workRev", "#" + std::to_string(head->rev)}});
        continue;
      }
      std::string headType = head ? head->type : "text";
      std::string type = typeArg ? ApplyType(headType, *typeArg) : headType;
      bool exclusive = IsExclusive(type);
      // A type with "+l" allows a single opener. An entry of any other client blocks it, locked or
      // not.
      if (exclusive) {
        auto other = std::find_if(depot_.opened.begin(), depot_.opened.end(),
                                  [&](const OpenedFile& o) { return o.depotFile == path && o.client != c.name; });
        if (other != depot_.opened.end()) {
          Message(Msg::OpenXOpenedWarn, {{"depotFile", path}, {"user", other->user}, {"client", other->client}});
          continue;
        }
      }
      auto local = depot_.ToLocal(c, path);
      if (!local) {
        Message(Msg::NotInView, {{"depotFile", path}});
        continue;
      }
      // The client is asked for a type only when nothing else decides it: no "-t", no earlier
      // revision whose type would carry over, and no preview.
      bool detect = action == "add" && !typeArg && !head && !preview;
      if (action == "add" && !noIgnore) {
        // The client's ignore rules have their say first; the type is
        // detected in the same check.
        bool gone = false;
        auto answer = CheckUnlessRefused({{"path", *local}, {"ignore", detect ? "" : "client-Ack"}}, *local,
                                         "dm-AddCheck", &gone);
        // A vanished client ends the whole command, while a refused file is merely skipped, and
        // the next one gets its turn.
        if (gone) return;
        if (!answer) {
          peer_.Event("ignored", {{"depotFile", path}});
          continue;
        }
        const std::string* detected = answer->Find("type");
        if (detect) type = detected && !detected->empty() ? *detected : "text";
      } else if (detect) {
        auto detected = CheckFileType(*local);
        if (!detected) return;
        type = *detected;
      }
      Record({{"depotFile", path}, {"clientFile", local ? *local : ""}, {"workRev", workRev.substr(1)},
              {"action", action}, {"type", type}});
      // The record above is the entire effect of a preview.
      if (preview) continue;
      // The values follow the member order of OpenedFile. An exclusive type is locked from the
      // start, and an add has no base revision.
      depot_.opened.push_back({c.name, path, action, type, user_, change, action == "add" ? 0 : have, exclusive});
      if (!local || keep) continue;
      // An edit makes the file writable and a delete removes it. Neither is confirmed by the
      // client, so the depot counts the file as open in any case.
      if (action == "edit") Send({{"path", *local}, {"perms", "rw"}}, "client-ChmodFile");
      if (action == "delete") Send({{"path", *local}, {"type", TypeCode(type)}}, "client-DeleteFile");
    }
  }
}

void Command::Revert() {
  bool keep = Flag("-k");
  Flag("-a");
  bool preview = Flag("-n");
  auto changeArg = Option("-c");
  if (!NeedClient()) return;
  ClientSpec& c = *Client();
  // With "-c" and no files the list stays empty on purpose, and `matches` then takes the entire
  // change instead of the whole view.
  auto specs = Specs(!changeArg.has_value());
  std::vector<Transfer> restores;
  std::vector<OpenedFile> kept;
  auto matches = [&](const OpenedFile& o) {
    if (changeArg && specs.empty()) return o.client == c.name && ChangeName(o.change) == *changeArg;
    return o.client == c.name && (!changeArg || ChangeName(o.change) == *changeArg) &&
           std::any_of(specs.begin(), specs.end(), [&](const Spec& s) { return GlobMatch(s.pattern, o.depotFile); });
  };
  // A move goes back only when the client finds its source's place free;
  // a refused one keeps both its files open.
  std::set<std::string> refused;
  // The moves are asked about first because RevertMove waits for the client and gives up the lock.
  // The loop below contains no wait, so `opened` cannot change between reading it and replacing
  // it.
  if (!preview && !keep) {
    // Copies, not pointers: another connection may alter `opened` during the waits and move its
    // elements.
    std::vector<OpenedFile> moves;
    for (const OpenedFile& o : depot_.opened)
      if (o.action == "move/add" && !o.movedFrom.empty() && matches(o)) moves.push_back(o);
    for (const OpenedFile& o : moves) {
      if (RevertMove(c, o)) continue;
      refused.insert(o.depotFile);
      // Both halves stay open together, since reverting one alone would leave the move half
      // undone.
      refused.insert(o.movedFrom);
    }
  }
  for (const OpenedFile& o : depot_.opened) {
    bool match = matches(o) && !refused.count(o.depotFile);
    if (!match || preview) {
      // In a preview each entry is kept, and those that match go on to be reported.
      kept.push_back(o);
      if (!match) continue;
    }
    auto local = depot_.ToLocal(c, o.depotFile);
    int have = c.have.count(o.depotFile) ? c.have.at(o.depotFile) : 0;
    std::vector<q7server::Var> vars{{"depotFile", o.depotFile}, {"clientFile", local ? *local : ""},
                                    {"haveRev", have ? std::to_string(have) : "none"}, {"oldAction", o.action},
                                    {"action", o.action == "add" ? "abandoned" : "reverted"}};
    if (o.locked) vars.push_back({"unlocked", ""});
    Record(vars);
    // An add has no submitted content to bring back, so its file stays on disk as the user left
    // it. The same goes for a file the view does not map or the client does not have.
    if (preview || keep || o.action == "add" || !local || !have) continue;
    // Restores the revision in the have-list, not the head, so a revert never brings a file
    // forward.
    const Revision* r = depot_.files[o.depotFile].Rev(have);
    if (r && !r->Deleted()) restores.push_back({o.depotFile, *local, *r, have, "refreshed"});
  }
  depot_.opened = kept;
  if (restores.empty()) return;
  allwrite_ = ClientOption("allwrite");
  lock_.unlock();
  // The result is not needed: the have-list already names the revisions that are sent. noclobber_
  // stays false here, so files the user made writable are replaced.
  Deliver(restores);
  lock_.lock();
}

bool Command::RevertMove(const ClientSpec& c, const OpenedFile& moved) {
  auto to = depot_.ToLocal(c, moved.depotFile);
  auto from = depot_.ToLocal(c, moved.movedFrom);
  // A place outside the view cannot be looked at, and nothing on the client stands in the way, so
  // the revert goes ahead.
  if (!to || !from) return true;
  // The client answers the revert check of the source's place never: it
  // only tells its user when a folder with something in it took that
  // place. Whether the place is free the existence check after it says.
  Send({{"path", *from}, {"type", "0"}, {"revertmovecheck", *to}, {"revertmovedirnotempty", *from},
        {"confirm", "dm-RevertMoveCheck"}},
       "client-CheckFile");
  Send({{"path", *from}, {"type", "0"}, {"confirm", "dm-RevertMoveFree"}}, "client-CheckFile");
  auto reply = Await("dm-RevertMoveFree");
  const std::string* status = reply ? reply->Find("status") : nullptr;
  // Only a clear "missing" counts as free. A file in that place, an odd answer or a lost
  // connection all refuse the move.
  if (!status || *status != "missing") {
    peer_.Event("revert-refused", {{"depotFile", moved.depotFile}});
    return false;
  }
  // Removes the file at its new place and, through "rmdir", asks for emptied directories to go as
  // well. The old place is filled by Revert from the entry of the "move/delete".
  Send({{"path", *to}, {"type", TypeCode(moved.type)}, {"rmdir", ""}}, "client-DeleteFile");
  return true;
}

void Command::Submit() {
  auto desc = Option("-d");
  auto changeArg = Option("-c");
  Option("-f");
  if (!NoFlagsLeft("submit [-d description | -c change]")) return;
  if (!NeedClient()) return;
  ClientSpec& c = *Client();
  // 0 submits the default change; any other number must be a pending change of this client.
  int pending = changeArg ? std::atoi(changeArg->c_str()) : 0;
  if (changeArg) {
    auto it = depot_.changes.find(pending);
    if (it == depot_.changes.end() || it->second.status != "pending") {
      Message(Msg::NoSuchChange, {{"change", *changeArg}});
      return;
    }
    if (it->second.client != c.name) {
      Message(Msg::WrongClient, {{"change", *changeArg}, {"client", it->second.client}});
      return;
    }
  }
  std::vector<OpenedFile> files;
  // Copies, because the lock is released during the transfer. Files opened in that time are not in
  // this list and get no revision from it.
  for (const OpenedFile& o : depot_.opened) {
    if (o.client == c.name && o.change == pending) files.push_back(o);
  }
  if (files.empty()) {
    Message(Msg::NoSubmit);
    return;
  }
  // Files opened at an older revision than the head, with or without a
  // scheduled resolve, cannot be submitted.
  Msg refusal = Msg::NoSubmit;
  for (const OpenedFile& o : files) {
    const Revision* head = depot_.files[o.depotFile].At(0);
    // A scheduled resolve outranks being out of date: it sets the refusal in any case, while the
    // other branch only does so when nothing has been found yet. NoSubmit stands for no refusal in
    // this loop.
    if (o.resolveTo) {
      refusal = Msg::MergesPending;
      Message(Msg::SyncResolve, {{"depotFile", o.depotFile}, {"workRev", "#" + std::to_string(o.resolveTo)},
                                 {"fromFile", o.depotFile}, {"fromRev", "#" + std::to_string(o.resolveTo)}});
    } else if (o.action != "add" && head && head->rev > o.baseRev && refusal == Msg::NoSubmit) {
      refusal = Msg::OutOfDate;
    }
  }
  // The default change gets its number before the refusal is sent. The failure message names that
  // number, and since the files have moved into the change the user can fix them and submit it
  // with "-c".
  if (!pending) {
    Change change;
    change.number = ++depot_.lastChange;
    change.client = c.name;
    change.user = user_;
    change.description = desc ? *desc + "\n" : "";
    change.time = depot_.Now();
    depot_.changes[change.number] = change;
    pending = change.number;
    for (OpenedFile& o : depot_.opened) {
      if (o.client == c.name && o.change == 0) o.change = pending;
    }
  }
  if (refusal != Msg::NoSubmit) {
    // One message with two parts: the failure with its change number, and the reason.
    Send(MessageVars({{Msg::SubmitFailed, {{"change", std::to_string(pending)}}}, {refusal, {}}}), "client-Message");
    return;
  }
  int locked = static_cast<int>(std::count_if(files.begin(), files.end(), [](const OpenedFile& o) { return o.locked; }));
  Record({{"change", std::to_string(pending)}, {"openFiles", std::to_string(files.size())},
          {"locked", std::to_string(locked)}});

  // The content of every added or edited file, as the client sends it.
  std::map<std::string, std::string> received;
  std::vector<std::pair<OpenedFile, std::string>> toSend;
  for (const OpenedFile& o : files) {
    // Deleted files have no content to fetch; they are still in `files` and get their revision
    // below.
    if (o.action == "delete" || o.action == "move/delete") continue;
    auto local = depot_.ToLocal(c, o.depotFile);
    toSend.push_back({o, local ? *local : ""});
  }
  // The uploads may take long, so other connections keep the depot meanwhile. Until the lock is
  // back, the loop works only on its copies and on `received`.
  lock_.unlock();
  bool failed = false;
  for (const auto& [o, local] : toSend) {
    // Names the function for each kind of answer. The client sends an open, any number of writes,
    // and then either the confirmation or a decline.
    Send({{"path", local},
          {"handle", "submit"},
          {"open", "dm-SubmitOpen"},
          {"write", "dm-SubmitWrite"},
          {"confirm", "dm-SubmitFile"},
          {"decline", "dm-SubmitDecline"},
          {"type", TypeCode(o.type)},
          {"depotFile", o.depotFile}},
         "client-SendFile");
    std::string data;
    std::optional<int64_t> announced;
    // Reads with peer_.Reply instead of Await, since several functions are valid here and the lock
    // is not held. The first failure ends the whole submit, without asking for the remaining
    // files.
    for (;;) {
      auto reply = peer_.Reply();
      if (!reply) {
        failed = true;
        break;
      }
      std::string func = reply->Func();
      const std::string* v = nullptr;
      if (func == "dm-SubmitOpen") {
        // The size is optional; when it is missing, the comparison further down is skipped.
        if ((v = reply->Find("fileSize"))) announced = std::atoll(v->c_str());
        continue;
      }
      if (func == "dm-SubmitWrite") {
        if ((v = reply->Find("data"))) data += *v;
        continue;
      }
      if (func == "dm-SubmitDecline") {
        peer_.Event("declined", {{"depotFile", o.depotFile}});
        failed = true;
        break;
      }
      if (func != "dm-SubmitFile") {
        peer_.Problem("submit: expected the answers to client-SendFile, got func=" + func);
        failed = true;
        break;
      }
      const std::string* digest = reply->Find("digest");
      const std::string* status = reply->Find("status");
      // "same" would mean that the client holds what the server offered a digest for. The request
      // carries none, so the answer cannot be right.
      if (status && *status == "same") {
        peer_.Problem("submit: " + o.depotFile + " answered \"same\" though no digest was offered");
        failed = true;
        break;
      }
      std::string got = Md5Hex(data);
      // Clients send the digest to servers of level 17 and above, the size
      // sent to level 19 and above.
      int level = peer_.ServerLevel();
      // From level 17 a missing digest is as bad as a wrong one. Below that it is checked only
      // when the client sends it.
      if ((digest || level >= 17) && (!digest || *digest != got)) {
        peer_.Problem("submit: " + o.depotFile + ": digest " + (digest ? *digest : "(none)") +
                      " does not match the content sent, " + got);
        Message(Msg::DigestMismatch, {{"depotFile", o.depotFile}, {"got", got}, {"want", digest ? *digest : ""}});
        failed = true;
        break;
      }
      const std::string* size = level >= 19 ? reply->Find("fileSize") : nullptr;
      // The size announced at the open is the file's size on disk, which
      // conversion changes.
      if (Converted(o.type)) announced.reset();
      if ((size && std::atoll(size->c_str()) != static_cast<int64_t>(data.size())) ||
          (announced && *announced != static_cast<int64_t>(data.size()))) {
        peer_.Problem("submit: " + o.depotFile + ": fileSize does not match the " + std::to_string(data.size()) +
                      " bytes sent");
        failed = true;
        break;
      }
      if (faults_.unicode && BaseType(o.type) == "unicode" && !IsUtf8(data)) {
        peer_.Problem("submit: " + o.depotFile + ": the content of a unicode file is not UTF-8");
        Message(Msg::SubmitTransfer, {{"depotFile", o.depotFile}, {"reason", "content is not UTF-8"}});
        failed = true;
        break;
      }
      // Content is held back in `received` until all files have arrived, so a failure halfway adds
      // no revision at all.
      received[o.depotFile] = std::move(data);
      break;
    }
    if (failed) break;
  }
  lock_.lock();
  // The change stays pending with its files open, and the message names it for another try.
  if (failed) {
    Message(Msg::SubmitFailed, {{"change", std::to_string(pending)}});
    return;
  }
  int final = pending;
  // A submitted change must be the newest. With change 5 pending and 7 the last one given out, it
  // becomes 8. That keeps change numbers rising along a file's revisions, which FileHistory::At
  // needs to find the newest one at or before a change.
  if (depot_.lastChange > pending) final = ++depot_.lastChange;
  Change& change = depot_.changes[pending];
  change.status = "submitted";
  change.time = depot_.Now();
  if (final != pending) {
    change.number = final;
    // Copied to the new number before the old entry is erased. `change` refers to the erased entry
    // from then on, so the code below uses `done`.
    depot_.changes[final] = change;
    depot_.changes.erase(pending);
  }
  Change& done = depot_.changes[final];
  // Looked up again, as the client may have been deleted during the upload. The revisions are
  // recorded either way; only the have-list is passed over.
  ClientSpec* cl = Client();
  for (const OpenedFile& o : files) {
    FileHistory& h = depot_.files[o.depotFile];
    Revision r;
    // Counts on from the last revision, a deleted one included, and starts at 1 for a new file.
    // Appending keeps the history in ascending order.
    r.rev = h.revs.empty() ? 1 : h.revs.back().rev + 1;
    r.change = final;
    r.action = o.action;
    r.type = o.type;
    r.time = depot_.Now();
    // A deleted revision keeps null content and an empty digest, which is what other handlers test
    // before they report a size.
    if (!r.Deleted()) {
      std::string& bytes = received[o.depotFile];
      r.digest = Md5Hex(bytes);
      r.content = std::make_shared<const std::string>(std::move(bytes));
    }
    h.revs.push_back(r);
    done.files.push_back({o.depotFile, r.rev});
    if (cl) {
      if (r.Deleted()) {
        cl->have.erase(o.depotFile);
      } else {
        cl->have[o.depotFile] = r.rev;
      }
    }
    Record({{"depotFile", o.depotFile}, {"rev", std::to_string(r.rev)}, {"action", o.action}});
  }
  // Compares with `pending`, not `final`: the entries still carry the number the change had before
  // it was renumbered.
  depot_.opened.erase(std::remove_if(depot_.opened.begin(), depot_.opened.end(),
                                     [&](const OpenedFile& o) { return o.client == c.name && o.change == pending; }),
                      depot_.opened.end());
  Record({{"submittedChange", std::to_string(final)}});
  if (!tagged_) Message(Msg::SubmitComplete, {{"change", std::to_string(final)}});
}

void Command::Lock(bool lock) {
  auto changeArg = Option("-c");
  if (!NeedClient()) return;
  ClientSpec& c = *Client();
  auto specs = Specs(!changeArg.has_value());
  for (const Spec& s : specs) {
    bool any = false;
    for (OpenedFile& o : depot_.opened) {
      if (o.client != c.name || !GlobMatch(s.pattern, o.depotFile)) continue;
      if (changeArg && ChangeName(o.change) != *changeArg) continue;
      if (lock) {
        // Only a lock held by another client stands in the way; the same file merely open
        // elsewhere does not.
        auto other = std::find_if(depot_.opened.begin(), depot_.opened.end(), [&](const OpenedFile& x) {
          return x.depotFile == o.depotFile && x.client != c.name && x.locked;
        });
        if (other != depot_.opened.end()) {
          Message(Msg::OpenXOpenedWarn, {{"depotFile", o.depotFile}, {"user", other->user}, {"client", other->client}});
          // The file was found and answered for, so the message for a pattern without matches must
          // not follow.
          any = true;
          continue;
        }
      }
      o.locked = lock;
      Record({{"depotFile", o.depotFile}, {"clientFile", depot_.ToLocal(c, o.depotFile).value_or("")},
              {"action", o.action}, {"change", ChangeName(o.change)}, {"user", o.user}, {"client", o.client}});
      any = true;
    }
    if (any) continue;
    // Tells apart a file that exists but is not open in this client from one the depot does not
    // know.
    bool exists = std::any_of(depot_.files.begin(), depot_.files.end(),
                              [&](const auto& f) { return GlobMatch(s.pattern, f.first); });
    Message(exists ? Msg::ExOPENCLIENT : Msg::ExFILE, {{"argc", s.text}});
  }
}

void Command::Reopen() {
  auto changeArg = Option("-c");
  auto typeArg = Option("-t");
  if (!NeedClient()) return;
  ClientSpec& c = *Client();
  int change = changeArg && *changeArg != "default" ? std::atoi(changeArg->c_str()) : 0;
  if (change && !depot_.changes.count(change)) {
    Message(Msg::NoSuchChange, {{"change", *changeArg}});
    return;
  }
  for (const Spec& s : Specs(false)) {
    bool any = false;
    for (OpenedFile& o : depot_.opened) {
      if (o.client != c.name || !GlobMatch(s.pattern, o.depotFile)) continue;
      // Change and type are independent: only what was given on the command line is altered.
      if (changeArg) o.change = change;
      if (typeArg) {
        o.type = ApplyType(o.type, *typeArg);
        // The lock follows the new type: a change to "+l" locks the file, and a type without it
        // leaves it unlocked.
        o.locked = IsExclusive(o.type);
      }
      Record({{"depotFile", o.depotFile}, {"workRev", std::to_string(o.baseRev ? o.baseRev : 1)},
              {"change", ChangeName(o.change)}, {"type", o.type}, {"action", o.action}});
      any = true;
    }
    if (!any) Message(Msg::ExOPENCLIENT, {{"argc", s.text}});
  }
}


// The password never travels: the client answers with a digest over the challenge, digest of the
// secret first, unlike the order Authenticate uses. The challenge is fresh each time, so an old
// answer is of no use.
bool Command::ProvePassword(const User& u, const std::string& text, const std::string& confirm) {
  std::string challenge = RandomHex();
  Send({{"data", text}, {"noecho", ""}, {"digest", challenge}, {"confirm", confirm}, {"user", user_}}, "client-Prompt");
  auto reply = Await(confirm);
  if (!reply) return false;
  std::string daddr = reply->Find("daddr") ? *reply->Find("daddr") : "";
  CheckAddress(daddr);
  const std::string* data = reply->Find("data");
  // Read after the wait, so the comparison uses the password the user has at that moment.
  if (!data || *data != ExpectedToken(challenge, u.password, daddr, false)) {
    Message(Msg::BadPassword0);
    return false;
  }
  return true;
}

// Asks without a challenge, so the reply is the text the client sends back. An answer without
// "data" is an empty string; nullopt means that no valid answer came.
std::optional<std::string> Command::Prompt(const std::string& text, const std::string& confirm) {
  Send({{"data", text}, {"noecho", ""}, {"confirm", confirm}, {"user", user_}}, "client-Prompt");
  auto reply = Await(confirm);
  if (!reply) return std::nullopt;
  const std::string* data = reply->Find("data");
  return data ? *data : std::string();
}

void Command::Passwd() {
  if (!NoFlagsLeft("passwd [user]")) return;
  auto it = depot_.users.find(args_.empty() ? user_ : args_[0]);
  if (it == depot_.users.end()) {
    Message(Msg::NoSuchDomain, {{"domainType", "User"}, {"domain", args_.empty() ? user_ : args_[0]}});
    return;
  }
  User& u = it->second;
  // The old password is proved as a login proves it, by a challenge; a
  // prompt whose text holds "pass" is answered with the MD5 digest of what
  // was typed, so the server keeps that digest as the new password.
  if (!u.password.empty() && !ProvePassword(u, "Enter old password: ", "dm-Passwd0")) return;
  auto first = Prompt("Enter new password: ", "dm-Passwd1");
  if (!first) return;
  auto second = Prompt("Re-enter new password: ", "dm-Passwd2");
  if (!second) return;
  // Compares the two answers as received. Nothing has been changed up to here, so a mismatch or a
  // lost connection leaves the old password in force.
  if (*first != *second) {
    Message(Msg::PasswordsDiffer);
    return;
  }
  u.password = *first;
  u.mustSetPassword = false;
  // Tickets issued under the old password stop working, while the connection that changed it stays
  // authenticated through the next line.
  u.tickets.clear();
  state_.authedUser = u.name;
  Message(Msg::PasswordUpdated);
}

void Command::Reconcile(bool status) {
  // Status is a reconcile that opens nothing, so both share the passes and differ only in what
  // they report.
  bool preview = Flag("-n") || status;
  auto changeArg = Option("-c");
  bool moves = Flag("-m");
  // Accepted and not used; all kinds of difference are looked for in any case. Taking them out
  // keeps NoFlagsLeft from rejecting them.
  for (const char* f : {"-a", "-e", "-d", "-f", "-l", "-I"}) Flag(f);
  if (!NoFlagsLeft(name_ + " [-n] [-c change] [files]")) return;
  if (!NeedClient()) return;
  ClientSpec& c = *Client();
  int change = changeArg && *changeArg != "default" ? std::atoi(changeArg->c_str()) : 0;
  auto specs = Specs(true);
  auto inSpecs = [&](const std::string& path) {
    return std::any_of(specs.begin(), specs.end(), [&](const Spec& s) { return GlobMatch(s.pattern, path); });
  };
  // Edit pass: every file the client has and has not opened.
  struct Known {
    std::string depotFile, local, type;
    int rev;
  };
  // Remembers the questions in the order they are sent. All are sent before the first answer is
  // read, since reading releases the lock, and another connection could then change the have-list
  // this loop walks through.
  std::vector<Known> known;
  for (const auto& [path, rev] : c.have) {
    if (!inSpecs(path) || depot_.FindOpened(c.name, path)) continue;
    const Revision* r = depot_.files[path].Rev(rev);
    auto local = depot_.ToLocal(c, path);
    if (!r || !local) continue;
    known.push_back({path, *local, r->type, rev});
    std::vector<q7server::Var> edit{{"path", *local}, {"type", TypeCode(r->type)}, {"digest", r->digest}};
    // The size of a converted copy is unknown here: the digest alone decides.
    if (!Converted(r->type)) edit.push_back({"fileSize", std::to_string(r->Size())});
    edit.insert(edit.end(), {{"confirm", "dm-ReconcileEdit"}, {"depotFile", path}});
    Send(edit, "client-ReconcileEdit");
  }
  std::vector<std::pair<std::string, std::string>> found;  // action, depot path
  std::map<std::string, std::string> localOf;
  // The answers are paired with the questions by position, so this loop must run in the order in
  // which they were sent.
  for (const Known& k : known) {
    auto reply = Await("dm-ReconcileEdit");
    if (!reply) return;
    const std::string* st = reply->Find("status");
    std::string answer = st ? *st : "";
    // "exists" means that the file is there but differs, and "missing" that it is gone. Any other
    // status, such as that of an unchanged file, adds nothing.
    if (answer == "exists") found.push_back({"edit", k.depotFile});
    if (answer == "missing") found.push_back({"delete", k.depotFile});
    localOf[k.depotFile] = k.local;
  }
  // Add pass: the files under the client root the depot does not know.
  std::vector<q7server::Var> add{{"dir", c.root}, {"confirm", "dm-ReconcileAdd"}, {"traverse", ""}};
  if (moves) add.push_back({"sendDigest", ""});
  std::map<std::string, std::string> digestOf;  // new depot path -> content digest the client sent
  size_t i = 0;
  for (const std::string& line : depot_.View(c)) {
    // The client side of a view line becomes a local pattern, with an exclusion's dash kept in
    // front. With root "/r", "-//depot/secret/... //ws/secret/..." gives "-/r/secret/...".
    std::string clientSide = line.substr(line.rfind(' ') + 1);
    std::string prefix = "//" + c.name + "/";
    if (clientSide.compare(0, prefix.size(), prefix) != 0) continue;
    add.push_back({"mapTable" + std::to_string(i++), (line[0] == '-' ? "-" : "") + c.root + "/" + clientSide.substr(prefix.size())});
  }
  Send(add, "client-ReconcileAdd");
  // The client may answer in several batches. Files are numbered from 0 within each one, and a
  // batch with fewer than 1000 is the last.
  for (;;) {
    auto reply = Await("dm-ReconcileAdd");
    if (!reply) return;
    size_t count = 0;
    for (;; ++count) {
      const std::string* file = reply->Find("file" + std::to_string(count));
      if (!file) break;
      std::string local = Normalize(*file);
      auto depotPath = depot_.ToDepot(c, local);
      if (!depotPath || !inSpecs(*depotPath) || depot_.FindOpened(c.name, *depotPath)) continue;
      const Revision* head = depot_.files.count(*depotPath) ? depot_.files[*depotPath].At(0) : nullptr;
      // A file in the have-list with a live head was dealt with by the edit pass. One that is new,
      // deleted at the head or not in the have-list counts as an add.
      if (head && !head->Deleted() && c.have.count(*depotPath)) continue;
      found.push_back({"add", *depotPath});
      localOf[*depotPath] = local;
      // Upper-cased because PairMoves compares it with the depot's digests as text.
      if (const std::string* digest = reply->Find("digest" + std::to_string(count))) digestOf[*depotPath] = Upper(*digest);
    }
    if (count < 1000) break;
  }
  Send({}, "client-ReconcileFlush");
  // Has to come before the loop, as it rewrites the actions in `found` that the records and the
  // opened entries are made from.
  std::map<std::string, std::string> movedFrom = moves ? PairMoves(found, digestOf) : std::map<std::string, std::string>{};
  for (const auto& [action, path] : found) {
    const Revision* head = depot_.files.count(path) ? depot_.files[path].At(0) : nullptr;
    int have = c.have.count(path) ? c.have.at(path) : 0;
    auto from = movedFrom.find(path);
    const Revision* source = from == movedFrom.end() ? nullptr : depot_.files[from->second].At(0);
    // A file with history keeps its type, and a moved one takes that of its source. Anything else
    // is entered as text.
    std::string type = head ? head->type : source ? source->type : "text";
    bool added = action == "add" || action == "move/add";
    std::string workRev = std::to_string(added ? (head ? head->rev + 1 : 1) : have);
    // localOf was filled by both passes, so each path in `found` has its local name there.
    std::vector<q7server::Var> vars{{"depotFile", path}, {"clientFile", ClientPath(c, localOf[path])},
                                    {"workRev", workRev}, {"action", action}, {"type", type}};
    if (source) {
      vars.push_back({"fromFile0", from->second});
      // The revision of the source that this client had, which is the one the moved content
      // started from.
      vars.push_back({"endFromRev0", std::to_string(c.have.count(from->second) ? c.have.at(from->second) : 0)});
    }
    // Status names a change only for files that are open in one.
    if (!status) vars.push_back({"change", ChangeName(change)});
    if (status) vars.push_back({"localFile", localOf[path]});
    Record(vars);
    if (!preview) {
      depot_.opened.push_back({c.name, path, action, type, user_, change, added ? 0 : have, false});
      // Revert needs the source to put a moved file back.
      if (source) depot_.opened.back().movedFrom = from->second;
    }
  }
  if (status) {
    // Files already open are part of the workspace's status too.
    for (const OpenedFile& o : depot_.opened) {
      if (o.client != c.name || !inSpecs(o.depotFile)) continue;
      auto local = depot_.ToLocal(c, o.depotFile);
      Record({{"depotFile", o.depotFile}, {"clientFile", local ? ClientPath(c, *local) : ""},
              {"localFile", local.value_or("")}, {"workRev", std::to_string(o.baseRev ? o.baseRev : 1)},
              {"action", o.action}, {"type", o.type}, {"change", ChangeName(o.change)}});
    }
  }
  // Only reconcile treats finding nothing as worth a message; for status an empty answer is a
  // valid one.
  if (found.empty() && !status) Message(Msg::ExFILE, {{"argc", args_.empty() ? "//" + c.name + "/..." : args_[0]}});
}

std::optional<std::string> Command::CheckFileType(const std::string& local) {
  Send({{"path", local}, {"confirm", "dm-AddCheck"}}, "client-CheckFile");
  auto reply = Await("dm-AddCheck");
  if (!reply) return std::nullopt;
  const std::string* type = reply->Find("type");
  // A client that answers without a type gets "text". nullopt is reserved for no answer, on which
  // Open gives up.
  return type && !type->empty() ? *type : std::string("text");
}

// A refused check produces no answer at all, so waiting for it alone would hang. The second check,
// confirmed under the same name with "Done" added, is always answered and marks the end: for
// "dm-AddCheck" it is "dm-AddCheckDone".
std::optional<q7server::Message> Command::CheckUnlessRefused(std::vector<q7server::Var> check,
                                                             const std::string& local, const std::string& confirm,
                                                             bool* gone) {
  check.push_back({"confirm", confirm});
  Send(check, "client-CheckFile");
  Send({{"path", local}, {"type", "0"}, {"confirm", confirm + "Done"}}, "client-CheckFile");
  auto first = Await(confirm, confirm + "Done");
  if (!first) {
    *gone = true;
    return std::nullopt;
  }
  // The end mark came first, so the client refused the file. `gone` stays false, and the caller
  // skips this file only.
  if (first->Func() != confirm) return std::nullopt;
  // The end mark is still under way after a real answer. It has to be read here, or the next Await
  // would get it in place of its own reply.
  if (!Await(confirm + "Done")) *gone = true;
  return first;
}

// Edits `found` in place and returns where each new path came from. It uses the digests the client
// sent with the new files, so a file without one cannot be paired.
std::map<std::string, std::string> Command::PairMoves(std::vector<std::pair<std::string, std::string>>& found,
                                                      const std::map<std::string, std::string>& digestOf) {
  std::map<std::string, std::string> movedFrom;
  for (auto& [action, path] : found) {
    if (action != "delete") continue;
    const Revision* gone = depot_.files[path].At(0);
    if (!gone || gone->Deleted()) continue;
    for (auto& [newAction, newPath] : found) {
      auto digest = digestOf.find(newPath);
      // Changing the action to "move/add" below also takes the file out of the running, so two
      // missing files with equal content cannot claim the same new one.
      if (newAction != "add" || digest == digestOf.end() || digest->second != Upper(gone->digest)) continue;
      action = "move/delete";
      newAction = "move/add";
      movedFrom[newPath] = path;
      // The first new file with the right digest is taken; others with the same content remain
      // plain adds.
      break;
    }
  }
  return movedFrom;
}

void Command::Resolve() {
  bool preview = Flag("-n");
  std::string how;
  // All of these flags are taken out, and when several are given the later one in this list wins.
  for (const char* f : {"-ay", "-at", "-am", "-as", "-af", "-a"}) {
    if (Flag(f)) how = f;
  }
  if (!NoFlagsLeft("resolve [-n | -a | -ay | -at | -am | -as] [files]")) return;
  if (!NeedClient()) return;
  ClientSpec& c = *Client();
  auto specs = Specs(true);
  std::vector<Transfer> theirs;
  bool any = false;
  for (OpenedFile& o : depot_.opened) {
    // resolveTo is 0 unless Sync has scheduled a resolve for the file.
    if (o.client != c.name || !o.resolveTo) continue;
    if (std::none_of(specs.begin(), specs.end(), [&](const Spec& s) { return GlobMatch(s.pattern, o.depotFile); })) continue;
    any = true;
    auto local = depot_.ToLocal(c, o.depotFile);
    if (preview || how.empty()) {
      Record({{"clientFile", local.value_or("")},
              {"fromFile", o.depotFile},
              {"startFromRev", std::to_string(o.resolveFrom - 1)},
              {"endFromRev", std::to_string(o.resolveTo)},
              {"resolveType", "content"},
              {"resolveFlag", "c"},
              {"contentResolveType", "3waytext"}});
      continue;
    }
    if (how != "-ay" && how != "-at") {
      // Merging needs the client's merge functions, which this server does not drive.
      Message(Msg::ResolvedSkipped, {{"localPath", local.value_or(o.depotFile)}});
      continue;
    }
    std::string verb = how == "-ay" ? "ignored" : "copy from";
    Record({{"fromFile", o.depotFile}, {"how", verb}, {"toFile", local.value_or("")}});
    // "-at" replaces the workspace file by the newer revision, while "-ay" keeps the user's file
    // and needs no transfer.
    if (how == "-at" && local) {
      const Revision* r = depot_.files[o.depotFile].Rev(o.resolveTo);
      if (r && !r->Deleted()) theirs.push_back({o.depotFile, *local, *r, o.resolveTo, "updated"});
    }
    // Both steps clear the way for Submit: the base now equals the revision that was resolved, and
    // no resolve is pending. If the head has moved on since, the file is still out of date.
    o.baseRev = o.resolveTo;
    o.resolveFrom = o.resolveTo = 0;
  }
  if (!any) Message(Msg::NoResolve);
  if (theirs.empty()) return;
  allwrite_ = ClientOption("allwrite");
  lock_.unlock();
  // The have-list was moved to this revision when Sync scheduled the resolve, so the confirmations
  // need not be recorded.
  Deliver(theirs);
  lock_.lock();
}
}  // namespace

// The names Command::Run lets through. It must agree with the dispatch there, since a command
// missing from this list is answered as unknown even when a handler exists.
bool Handlers::Has(const std::string& name) {
  static const std::set<std::string> kNames = {
      "info",   "login",  "logout",  "user",   "users",  "client",  "clients", "depot",    "depots",
      "stream", "streams", "change", "changes", "describe", "opened", "fstat",  "files",   "sync",
      "add",    "edit",   "delete",  "revert", "submit", "lock",    "unlock",  "reopen",  "discover", "help",
      "reconcile", "status", "resolve", "passwd", "flush", "transmit"};
  return kNames.count(name) > 0;
}

void Handlers::Run(const Message& command, Peer& peer, ConnState& state) {
  // The state is on disk before the client learns the command ended.
  Command run(depot_, faults_, command, peer, state);
  // Returns with the depot lock released. DumpState locks the same non-recursive mutex on this
  // thread and would otherwise block for good.
  bool answer = run.Run();
  DumpState();
  if (answer) run.Release();
}

void Handlers::DumpState() {
  // Without a path no dump is wanted.
  if (dumpPath_.empty()) return;
  std::string text;
  {
    // Held only while the model is turned into text; the slower write to disk does not keep other
    // connections from the depot.
    std::lock_guard<std::mutex> lock(depot_.mu);
    text = depot_.Dump().dump(2);
  }
  // Connections share one temporary name, so only one may write and rename it at a time.
  std::lock_guard<std::mutex> lock(dumpMu_);
  std::string temp = dumpPath_ + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text << '\n';
  }
  // The text is complete and the stream closed by the end of the block above. rename then replaces
  // the old dump in one step, so a test that reads the file sees either the former state or the
  // new one, not half of one.
  std::rename(temp.c_str(), dumpPath_.c_str());
}

}  // namespace q7server
