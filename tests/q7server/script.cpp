/*
 * Turns a JSON script into the Script that a run plays: settings, one step list per connection,
 * command overrides and handler faults. ParseScript drives the work and sends each step list
 * through ParseSteps, which takes a text step to ParseStepText and any other to ParseStepObject;
 * the latter rewrites its operation as text, reuses ParseStepText and then adds the remaining
 * keys. The helpers return false with the error text set, callers put the position in front of it,
 * and exceptions from the JSON library are caught once, in ParseScript. Matching a command against
 * an override happens later, while the server runs.
 */
#include <algorithm>
#include "q7server/script.h"

#include <fstream>
#include <sstream>

namespace q7server {

namespace {

using json = nlohmann::ordered_json;

// The message a TLS port sends back, unencrypted, to a client that spoke
// cleartext: the RPC catalog's "server using SSL" entry (severity failed,
// generic 38, subsystem 3, sub-code 40, no arguments).
const char kCleartextText[] =
    "Failed client connect, server using SSL.\nClient must add SSL protocol prefix to Q7PORT.";
// In the message code layout this is 3 << 28 (805306368) + 38 << 16 (2490368) + 3 << 10 (3072) +
// 40, with an argument count of 0. It is kept as decimal text because variables carry bytes, not
// numbers.
const char kCleartextCode[] = "807799848";

// Binary mode keeps the bytes as they are on disk. Only a failed open gives false; an empty file
// is a valid, empty value.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Absolute paths pass unchanged, so only relative ones depend on where the script lies: "a.bin"
// with base "dir" becomes "dir/a.bin".
std::string Resolve(const std::string& baseDir, const std::string& path) {
  if (path.empty() || path[0] == '/' || baseDir.empty()) return path;
  return baseDir + "/" + path;
}

// A value: "text", {"hex": "..."}, {"file": "path"}, {"repeat": "ab", "size": N},
// or null (expectations only: present with any value).
bool ParseValue(const json& v, const std::string& baseDir, ScriptValue& out, std::string& error) {
  // The checks run in a fixed order and the first that fits wins, so an object with both hex and
  // file is read as hex. A key of the wrong JSON type throws instead of returning false, and
  // ParseScript turns that into its error.
  if (v.is_null()) {
    out.any = true;
    return true;
  }
  if (v.is_string()) {
    out.bytes = v.get<std::string>();
    return true;
  }
  // Integers are a shorthand for their decimal text, so 59 and "59" give the same bytes. Fractions
  // and booleans fall through to the error below.
  if (v.is_number_integer()) {
    out.bytes = std::to_string(v.get<long long>());
    return true;
  }
  if (!v.is_object()) {
    error = "a value must be text, null or an object with hex, file or repeat: " + v.dump();
    return false;
  }
  if (v.contains("hex")) {
    auto bytes = FromHex(v["hex"].get<std::string>());
    if (!bytes) {
      error = "not hexadecimal: " + v["hex"].dump();
      return false;
    }
    out.bytes = *bytes;
    return true;
  }
  if (v.contains("file")) {
    std::string path = Resolve(baseDir, v["file"].get<std::string>());
    if (!ReadFile(path, out.bytes)) {
      error = "cannot read value file " + path;
      return false;
    }
    return true;
  }
  if (v.contains("repeat") && v.contains("size")) {
    std::string unit = v["repeat"].get<std::string>();
    size_t size = v["size"].get<size_t>();
    // Checked before any memory is reserved, so a huge size in a script is an error and not an
    // allocation.
    if (size > kMaxPayload) {
      error = "a repeated value may hold at most " + std::to_string(kMaxPayload) + " bytes";
      return false;
    }
    // An empty unit could never grow the value, and the loop below would not end.
    if (unit.empty()) unit = "x";
    // Doubled rather than appended a unit at a time: values run to many
    // megabytes of a one-letter unit. What is there is always whole units.
    out.bytes.reserve(size);
    // The first copy is cut to size, which also covers a size of 0 or one shorter than the unit.
    // For "ab" and size 5 the value grows from "ab" to "abab", and the last append adds only the
    // one missing byte: "ababa".
    out.bytes.assign(unit, 0, std::min(unit.size(), size));
    while (out.bytes.size() < size) out.bytes.append(out.bytes, 0, std::min(out.bytes.size(), size - out.bytes.size()));
    return true;
  }
  error = "a value object needs hex, file, or repeat with size: " + v.dump();
  return false;
}

// Appends to out and never clears it, so a caller that reuses a vector must empty it first. The
// ordered JSON type keeps the variables in the order the script lists them, which is the order
// they are sent in.
bool ParseVars(const json& obj, const std::string& baseDir, std::vector<ScriptVar>& out, std::string& error) {
  if (obj.is_null()) return true;
  if (!obj.is_object()) {
    error = "vars must be an object of name: value";
    return false;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    ScriptVar var;
    var.name = it.key();
    if (!ParseValue(it.value(), baseDir, var.value, error)) return false;
    out.push_back(std::move(var));
  }
  return true;
}

// "name=text", "name:hex=00ff", "name@=file" and, in expectations, "name?"
// (present with any value).
bool ParseWordVar(const std::string& word, const std::string& baseDir, ScriptVar& var, std::string& error) {
  // Only the first "=" splits the word, so "a=b=c" is the variable a with the value "b=c". A word
  // such as "=text" gives an empty name, the form in which a command carries its positional
  // arguments.
  size_t eq = word.find('=');
  if (eq == std::string::npos) {
    if (!word.empty() && word.back() == '?') {
      var.name = word.substr(0, word.size() - 1);
      var.value.any = true;
      return true;
    }
    error = "expected name=value, got '" + word + "'";
    return false;
  }
  std::string name = word.substr(0, eq);
  std::string value = word.substr(eq + 1);
  // The suffix must follow at least one character of name. Wrapping the value in an object sends
  // it through ParseValue, so both step forms share the same hex and file checks.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ":hex") == 0) {
    var.name = name.substr(0, name.size() - 4);
    return ParseValue(json{{"hex", value}}, baseDir, var.value, error);
  }
  if (!name.empty() && name.back() == '@') {
    var.name = name.substr(0, name.size() - 1);
    return ParseValue(json{{"file", value}}, baseDir, var.value, error);
  }
  var.name = name;
  var.value.bytes = value;
  return true;
}

// The one-line form of a step, e.g. "expect func=user-info client=ws" or
// "send client-Message fmt0=hello".
bool ParseStepText(const std::string& text, const std::string& baseDir, Step& step, std::string& error) {
  std::istringstream in(text);
  std::vector<std::string> words;
  // Splitting at blanks means no value in this form can contain one; such values need the object
  // form. It also means that no word is empty, so reading its first character below is valid.
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) {
    error = "empty step";
    return false;
  }
  const std::string& op = words[0];
  // Joins the words without blanks, so "sendraw 00 ff" and "sendraw 00ff" give the same bytes.
  auto rest = [&](size_t from) {
    std::string s;
    for (size_t i = from; i < words.size(); ++i) s += words[i];
    return s;
  };
  if (op == "expect") {
    step.kind = StepKind::Expect;
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i][0] == '!') {
        step.absent.push_back(words[i].substr(1));
        continue;
      }
      ScriptVar var;
      if (!ParseWordVar(words[i], baseDir, var, error)) return false;
      // A plain func value goes into its own field because the session uses it to skip protocol
      // messages while it waits. "func?" stays an ordinary variable and leaves step.func empty,
      // which accepts whatever message comes next.
      if (var.name == "func" && !var.value.any) {
        step.func = var.value.bytes;
      } else {
        step.vars.push_back(std::move(var));
      }
    }
    return true;
  }
  if (op == "send") {
    if (words.size() < 2) {
      error = "send needs a function name";
      return false;
    }
    step.kind = StepKind::Send;
    step.func = words[1];
    for (size_t i = 2; i < words.size(); ++i) {
      ScriptVar var;
      if (!ParseWordVar(words[i], baseDir, var, error)) return false;
      step.vars.push_back(std::move(var));
    }
    return true;
  }
  if (op == "sendraw") {
    step.kind = StepKind::SendRaw;
    auto bytes = FromHex(rest(1));
    if (!bytes) {
      error = "sendraw needs hexadecimal bytes";
      return false;
    }
    step.raw = *bytes;
    return true;
  }
  if (op == "sleep" || op == "silent") {
    step.kind = op == "sleep" ? StepKind::Sleep : StepKind::Silent;
    // Without a number ms stays -1, which for silent means until the time limit and which the next
    // check refuses for sleep. Text that is not a number makes stol throw, and ParseScript reports
    // it.
    if (words.size() > 1) step.ms = std::stol(words[1]);
    if (step.kind == StepKind::Sleep && step.ms < 0) {
      error = "sleep needs milliseconds";
      return false;
    }
    return true;
  }
  if (op == "close") {
    step.kind = StepKind::Close;
    return true;
  }
  if (op == "tls-close-notify") {
    step.kind = StepKind::TlsCloseNotify;
    return true;
  }
  if (op == "dribble") {
    step.kind = StepKind::Dribble;
    // Only the exact word "off" turns dribbling off; a bare "dribble" or any other word turns it
    // on.
    step.on = !(words.size() > 1 && words[1] == "off");
    return true;
  }
  // --- marks between connections ---
  if (op == "mark" || op == "await") {
    step.kind = op == "mark" ? StepKind::Mark : StepKind::Await;
    if (words.size() != 2) {
      error = op + " needs one name";
      return false;
    }
    step.mark = words[1];
    return true;
  }
  error = "unknown step '" + op + "'";
  return false;
}

// Options of hostile peers: "times" on a send, "byte_ms" on a dribble.
bool ParseHostileOptions(const json& obj, Step& step, std::string& error) {
  // Relies on step.kind, so the operation must have been parsed before this runs.
  if (obj.contains("times")) {
    step.times = obj["times"].get<long>();
    if (step.kind != StepKind::Send || step.times < 1) {
      error = "times needs a send and a count of at least 1";
      return false;
    }
  }
  if (obj.contains("byte_ms")) {
    step.byteMs = obj["byte_ms"].get<long>();
    if (step.kind != StepKind::Dribble || step.byteMs < 0 || step.byteMs > 60000) {
      error = "byte_ms needs a dribble and 0 to 60000 ms";
      return false;
    }
  }
  return true;
}

// The order matters: ParseStepText sets the kind and the defaults, and the keys read after it add
// to them or replace them.
bool ParseStepObject(const json& obj, const std::string& baseDir, Step& step, std::string& error) {
  std::string op = obj.value("op", "");
  // The object form carries the same words as the text form, plus values that
  // text cannot hold (blanks, hex, files) and the send faults.
  std::string text = op;
  // A send without func becomes "send " with a single word, which ParseStepText refuses. The same
  // splitting refuses a mark name that contains a blank.
  if (op == "send") text += " " + obj.value("func", "");
  if ((op == "sleep" || op == "silent") && obj.contains("ms")) text += " " + std::to_string(obj["ms"].get<long>());
  if ((op == "mark" || op == "await") && obj.contains("name")) text += " " + obj["name"].get<std::string>();
  if (!ParseStepText(text, baseDir, step, error)) return false;
  // The text built above holds only the operation for an expect, so its function name has to be
  // set here. An absent func leaves it empty, and any message then fits.
  if (op == "expect") step.func = obj.value("func", "");
  if (obj.contains("vars") && !ParseVars(obj["vars"], baseDir, step.vars, error)) return false;
  if (obj.contains("absent")) step.absent = obj["absent"].get<std::vector<std::string>>();
  if (obj.contains("hex")) {
    auto bytes = FromHex(obj["hex"].get<std::string>());
    if (!bytes) {
      error = "sendraw needs hexadecimal bytes";
      return false;
    }
    step.raw = *bytes;
  }
  if (obj.contains("on")) step.on = obj["on"].get<bool>();
  if (!ParseHostileOptions(obj, step, error)) return false;
  // These three are stored whatever the operation is, but the session reads them only for a send.
  if (obj.contains("check")) step.check = obj["check"].get<uint8_t>();
  if (obj.contains("length")) step.length = obj["length"].get<uint32_t>();
  if (obj.contains("cut")) step.cut = obj["cut"].get<size_t>();
  return true;
}

// Drops the any flag, so a null in these variables goes out as an empty value.
std::vector<Var> PlainVars(const std::vector<ScriptVar>& vars) {
  std::vector<Var> out;
  for (const ScriptVar& v : vars) out.push_back({v.name, v.value.bytes});
  return out;
}

bool ParseSteps(const json& list, const std::string& baseDir, std::vector<Step>& steps, std::string& error) {
  for (const json& s : list) {
    Step step;
    bool ok = s.is_string() ? ParseStepText(s.get<std::string>(), baseDir, step, error)
                            : ParseStepObject(s, baseDir, step, error);
    if (!ok) {
      // Only steps that parsed are in the list, so with two stored the failing one is reported as
      // "step 3".
      error = "step " + std::to_string(steps.size() + 1) + ": " + error;
      return false;
    }
    // Kept as written because the session logs it when the step starts.
    step.text = s.is_string() ? s.get<std::string>() : s.dump();
    steps.push_back(std::move(step));
  }
  return true;
}

}  // namespace

// The argument counts must be equal, so an override with an empty args list takes only calls
// without arguments, while one with no args key takes every call.
bool CommandOverride::Matches(const std::string& name, const std::vector<std::string>& argv) const {
  if (!Glob(command, name)) return false;
  if (anyArgs) return true;
  if (args.size() != argv.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!Glob(args[i], argv[i])) return false;
  }
  return true;
}

// "*" matches any run of characters, "?" one; the rest exactly.
bool Glob(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, mark = t;
    } else if (star != std::string::npos) {
      // After a mismatch the last star takes one more character and matching resumes behind it.
      // With "a*c" and "abcc" the star first covers "b", then "bc", and the final "c" ends the
      // match.
      p = star + 1, t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text left over has already returned false, so here only the pattern can be unfinished.
  return p == pattern.size();
}

std::optional<Script> ParseScript(const json& doc, const std::string& baseDir, std::string& error) {
  try {
    Script script;
    if (!doc.is_object()) {
      error = "a script is a JSON object";
      return std::nullopt;
    }
    script.limitSeconds = doc.value("limit_seconds", 30.0);
    if (script.limitSeconds <= 0 || script.limitSeconds > 3600) {
      error = "limit_seconds must be between 0 and 3600";
      return std::nullopt;
    }
    script.sendProtocol = doc.value("send_protocol", true);
    script.checkTlsHello = doc.value("check_tls_hello", true);
    std::vector<ScriptVar> vars;
    if (doc.contains("server")) {
      if (!ParseVars(doc["server"], baseDir, vars, error)) return std::nullopt;
      script.server = PlainVars(vars);
    } else {
      script.server = {{"server2", "59"}};
    }
    // ParseVars appends, so without this the server variables would also end up in the cleartext
    // reply.
    vars.clear();
    if (doc.contains("cleartext_reply")) {
      // A reply given here replaces the default as a whole and is sent exactly as listed, so it
      // has to bring its own func.
      if (!ParseVars(doc["cleartext_reply"], baseDir, vars, error)) return std::nullopt;
      script.cleartextReply = PlainVars(vars);
    } else {
      script.cleartextReply = {{"code0", kCleartextCode}, {"fmt0", kCleartextText}, {"func", "client-Message"}};
    }
    if (doc.contains("steps") && doc.contains("connections")) {
      error = "a script has either steps or connections";
      return std::nullopt;
    }
    std::vector<json> lists;
    if (doc.contains("connections")) {
      if (!doc["connections"].is_array() || doc["connections"].empty() || doc["connections"].size() > 64) {
        error = "connections must be a list of 1 to 64 objects with steps";
        return std::nullopt;
      }
      for (const json& c : doc["connections"]) lists.push_back(c.value("steps", json::array()));
    } else {
      // A script with no steps still gets one empty list: the standard input/output mode reads
      // connections[0] without checking.
      lists.push_back(doc.value("steps", json::array()));
    }
    for (size_t c = 0; c < lists.size(); ++c) {
      std::vector<Step> steps;
      if (!ParseSteps(lists[c], baseDir, steps, error)) {
        // Connections count from 0, as in the log's "conn", while steps count from 1.
        if (lists.size() > 1) error = "connection " + std::to_string(c) + ", " + error;
        return std::nullopt;
      }
      script.connections.push_back(std::move(steps));
    }
    // The order is kept, and the session takes the first entry that matches and is not used up. An
    // entry with times 1 placed before a general one therefore handles just the first such call.
    for (const json& c : doc.value("commands", json::array())) {
      CommandOverride over;
      over.command = c.at("command").get<std::string>();
      if (c.contains("args")) {
        over.anyArgs = false;
        for (const json& a : c["args"]) over.args.push_back(a.get<std::string>());
      }
      over.times = c.value("times", -1);
      if (!ParseSteps(c.value("steps", json::array()), baseDir, over.steps, error)) {
        error = "command " + over.command + ", " + error;
        return std::nullopt;
      }
      script.commands.push_back(std::move(over));
    }
    if (doc.contains("faults")) {
      const json& f = doc["faults"];
      script.faults.wrongDigest = f.value("wrong_digest", false);
      script.faults.dropMidFile = f.value("drop_mid_file", false);
      script.faults.outsidePath = f.value("outside_path", false);
      script.faults.linkOut = f.value("link_out", false);
      script.faults.tooManyHandles = f.value("too_many_handles", false);
      script.faults.oversizedVarPartial = f.value("oversized_var_partial", false);
      script.faults.neverAnswer = f.value("never_answer", false);
      script.faults.slowMs = f.value("slow_ms", 0);
    }
    // This and the settings below are keys of the script itself, not of "faults", though they are
    // stored there. Any text other than the one compared with selects the default behaviour.
    script.faults.discoverUnknown = doc.value("discover", std::string("release")) == "unknown";
    // --- messages in the packed form ---
    script.faults.packedMessages = doc.value("message_form", std::string("dictionary")) == "packed";
    // --- parallel sync ---
    script.faults.parallelSync = std::clamp(doc.value("parallel_sync", 0), 0, 64);
    // --- a Unicode server ---
    for (const Var& v : script.server) script.faults.unicode = script.faults.unicode || v.name == "unicode";
    script.logValueLimit = doc.value("log_value_limit", script.logValueLimit);
    return script;
  } catch (const std::exception& e) {
    // Reached for a missing "command", a value of the wrong type or a bad number in a step. The
    // position prefixes are added only on a false return, so this text names no step.
    error = e.what();
    return std::nullopt;
  }
}

}  // namespace q7server
