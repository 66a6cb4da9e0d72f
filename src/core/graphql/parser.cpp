/*
 * Turns the text of a GraphQL query into an ast::Document, or into one syntax error with its line
 * and column. The lexer cuts the source into tokens on demand, and the parser holds a single token
 * of lookahead, choosing what to parse next by its kind. Parsing is recursive descent with bool
 * results: the first false travels straight up to Run, which drops the partial document and
 * reports the stored error. Directives and variables are recognised just far enough to be refused
 * with their own message. PrintValue goes the other way and writes a parsed value back as text.
 */
#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/builtins/utf8.h"
#include "core/graphql/ast.h"

namespace graphql {
namespace {

// Eof has a second use: Lexer::punctuator returns it for a character that is no punctuator. That
// is unambiguous because Next handles the real end of input before it asks.
enum class Tok {
  Eof,
  Bang,
  Dollar,
  Amp,
  ParenL,
  ParenR,
  Spread,
  Colon,
  Equals,
  At,
  BracketL,
  BracketR,
  BraceL,
  Pipe,
  BraceR,
  Name,
  Int,
  Float,
  String,
  BlockString,
};

std::string_view punctuatorText(Tok kind) {
  switch (kind) {
    case Tok::Bang: return "!";
    case Tok::Dollar: return "$";
    case Tok::Amp: return "&";
    case Tok::ParenL: return "(";
    case Tok::ParenR: return ")";
    case Tok::Spread: return "...";
    case Tok::Colon: return ":";
    case Tok::Equals: return "=";
    case Tok::At: return "@";
    case Tok::BracketL: return "[";
    case Tok::BracketR: return "]";
    case Tok::BraceL: return "{";
    case Tok::Pipe: return "|";
    case Tok::BraceR: return "}";
    default: return "";
  }
}

// How messages name a kind of token: punctuators quoted, others by kind.
std::string kindDesc(Tok kind) {
  switch (kind) {
    case Tok::Eof: return "<EOF>";
    case Tok::Name: return "Name";
    case Tok::Int: return "Int";
    case Tok::Float: return "Float";
    case Tok::String: return "String";
    case Tok::BlockString: return "BlockString";
    default: return fmt::format("\"{}\"", punctuatorText(kind));
  }
}

// One token of lookahead. The value is a copy, not a view, because string escapes and block
// indentation make it differ from the source text; for punctuators and the end of input it is
// empty.
struct Token {
  Tok kind = Tok::Eof;
  std::string value;  // names, number literals, decoded strings
  Location loc;
};

// Adds the text to kinds that carry one, so a message can read: Expected ":", found Name "b".
std::string tokenDesc(const Token& token) {
  switch (token.kind) {
    case Tok::Name:
    case Tok::Int:
    case Tok::Float:
    case Tok::String:
    case Tok::BlockString: return fmt::format("{} \"{}\"", kindDesc(token.kind), token.value);
    default: return kindDesc(token.kind);
  }
}

// Encodes one code point in one to four bytes: U+00E9 gives 0xC0|3 and 0x80|0x29, that is C3 A9.
// Nothing is checked here; readUnicodeEscape has already ruled out surrogates and values above
// 0x10FFFF.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameContinue(char c) { return IsNameStart(c) || isDigit(c); }

// Returns -1 for a character that is no hexadecimal digit, which callers must test before using
// the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Invariant between calls: pos_ is the first unread byte, and line_ and lineStart_ describe the
// line it is on. These two change only in takeLineTerminator, so code that steps over a line break
// must go through it or later error positions will be off. After a failed Next the position is
// wherever reading stopped, so the caller has to give up, as Parser does.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  // The next token; on a lexical error returns false and sets error().
  bool Next(Token* token) {
    if (!skipIgnored()) return false;
    // The caller reuses one Token, and its string may have been moved from; clearing it gives the
    // string readers an empty buffer to append to.
    token->value.clear();
    token->loc = locationAt(pos_);
    if (pos_ >= src_.size()) {
      token->kind = Tok::Eof;
      return true;
    }
    char c = src_[pos_];
    Tok punct = punctuator(c);
    if (punct != Tok::Eof) {
      token->kind = punct;
      ++pos_;
      return true;
    }
    // A dot has meaning only as part of three in a row; one or two are an error at the first dot.
    // Dots inside numbers are consumed by readNumber.
    if (c == '.') {
      if (src_.substr(pos_, 3) == "...") {
        token->kind = Tok::Spread;
        pos_ += 3;
        return true;
      }
      return fail(fmt::format("Unexpected character: {}.", printCodePointAt(pos_)), pos_);
    }
    if (IsNameStart(c)) {
      size_t start = pos_;
      while (pos_ < src_.size() && isNameContinue(src_[pos_])) ++pos_;
      token->kind = Tok::Name;
      token->value.assign(src_.substr(start, pos_ - start));
      return true;
    }
    if (c == '-' || isDigit(c)) return readNumber(token);
    if (c == '"') {
      // Must be tested before readString, which would take the first two of three quotes for an
      // empty string.
      if (src_.substr(pos_, 3) == "\"\"\"") return readBlockString(token);
      return readString(token);
    }
    return fail(fmt::format("Unexpected character: {}.", printCodePointAt(pos_)), pos_);
  }

  const SyntaxError& error() const { return error_; }

 private:
  static Tok punctuator(char c) {
    switch (c) {
      case '!': return Tok::Bang;
      case '$': return Tok::Dollar;
      case '&': return Tok::Amp;
      case '(': return Tok::ParenL;
      case ')': return Tok::ParenR;
      case ':': return Tok::Colon;
      case '=': return Tok::Equals;
      case '@': return Tok::At;
      case '[': return Tok::BracketL;
      case ']': return Tok::BracketR;
      case '{': return Tok::BraceL;
      case '|': return Tok::Pipe;
      case '}': return Tok::BraceR;
      default: return Tok::Eof;
    }
  }

  // The offset has to be on the current line, because locationAt combines it with line_. An error
  // that points back to an earlier line needs a location saved beforehand, as in readBlockString.
  // The "Syntax Error: " prefix is added here, so messages are passed without it.
  bool fail(std::string message, size_t offset) {
    error_ = SyntaxError{"Syntax Error: " + std::move(message), locationAt(offset)};
    return false;
  }

  bool failUtf8(size_t offset) {
    return fail(fmt::format("Invalid UTF-8 sequence (byte 0x{:02X}).", static_cast<unsigned char>(src_[offset])),
                offset);
  }

  // Steps past one UTF-8 character, copying it to out when given.
  bool takeChar(std::string* out) {
    uint32_t cp;
    size_t length;
    if (!builtins::DecodeUtf8(src_, pos_, &cp, &length)) return failUtf8(pos_);
    if (out) out->append(src_.substr(pos_, length));
    pos_ += length;
    return true;
  }

  // "<EOF>", a printable character in quotes, or U+XXXX.
  std::string printCodePointAt(size_t offset) const {
    if (offset >= src_.size()) return "<EOF>";
    uint32_t cp;
    size_t length;
    // Undecodable bytes are shown by their value, so building an error message cannot itself fail:
    // a stray byte FF prints as U+00FF.
    if (!builtins::DecodeUtf8(src_, offset, &cp, &length)) {
      return fmt::format("U+{:04X}", static_cast<unsigned char>(src_[offset]));
    }
    if (cp == '"') return "'\"'";
    // Control characters, including 0x7F to 0x9F, fall through to the U+XXXX form; a bell
    // character prints as U+0007.
    if ((cp >= 0x20 && cp < 0x7F) || cp >= 0xA0) return fmt::format("\"{}\"", src_.substr(offset, length));
    return fmt::format("U+{:04X}", cp);
  }

  // Consumes a line terminator at pos_ when there is one.
  bool takeLineTerminator() {
    if (pos_ >= src_.size()) return false;
    if (src_[pos_] == '\n') {
      ++pos_;
    } else if (src_[pos_] == '\r') {
      // A carriage return followed by a line feed is one line end; counting both would advance the
      // line number twice.
      pos_ += (pos_ + 1 < src_.size() && src_[pos_ + 1] == '\n') ? 2 : 1;
    } else {
      return false;
    }
    ++line_;
    lineStart_ = pos_;
    return true;
  }

  // Skips what may stand between tokens; commas count as blank space, so "a, b" and "a b" give the
  // same tokens. Returns false only for invalid UTF-8 inside a comment.
  bool skipIgnored() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == ',') {
        // The next branch is empty on purpose: its condition has already consumed the line end and
        // updated the line count.
        ++pos_;
      } else if (takeLineTerminator()) {
      } else if (src_.substr(pos_, 3) == "\xEF\xBB\xBF") {  // byte order mark
        pos_ += 3;
      } else if (c == '#') {
        // Stops in front of the line end rather than after it, so that the outer loop passes it to
        // takeLineTerminator and the line is counted. Going through takeChar checks the comment's
        // encoding as well.
        while (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '\r') {
          if (!takeChar(nullptr)) return false;
        }
      } else {
        return true;
      }
    }
    return true;
  }

  // Columns count code points; tokens arrive in order, so counting resumes
  // from the last position asked for on the same line.
  Location locationAt(size_t offset) {
    // The cached count is of no use once a new line has begun or when the offset lies before the
    // cached one, as for an error at the start of a long string; counting then restarts at column
    // 1. Without the cache, a long query on one line would be rescanned from its start for each
    // token.
    if (colLineStart_ != lineStart_ || offset < colOffset_) {
      colLineStart_ = lineStart_;
      colOffset_ = lineStart_;
      col_ = 1;
    }
    for (; colOffset_ < offset && colOffset_ < src_.size(); ++colOffset_) {
      // Continuation bytes have the form 10xxxxxx and are not counted. In "é x" the x is at byte
      // offset 3, but C3 and the space are the two bytes counted, so its column is 3.
      if ((static_cast<unsigned char>(src_[colOffset_]) & 0xC0) != 0x80) ++col_;
    }
    return Location{line_, col_};
  }

  // Requires at least one digit, which is what rejects "-", "1." and "1e" when readNumber calls it
  // for each part.
  bool readDigits() {
    if (pos_ >= src_.size() || !isDigit(src_[pos_])) {
      return fail(fmt::format("Invalid number, expected digit but got: {}.", printCodePointAt(pos_)), pos_);
    }
    while (pos_ < src_.size() && isDigit(src_[pos_])) ++pos_;
    return true;
  }

  // Checks the form and keeps the text exactly as written; no conversion happens here, so a number
  // of any length passes. A fraction or an exponent makes it a Float, hence 1e5 is a Float and 15
  // an Int.
  bool readNumber(Token* token) {
    size_t start = pos_;
    bool isFloat = false;
    if (src_[pos_] == '-') ++pos_;
    // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused.
    if (pos_ < src_.size() && src_[pos_] == '0') {
      ++pos_;
      if (pos_ < src_.size() && isDigit(src_[pos_])) {
        return fail(fmt::format("Invalid number, unexpected digit after 0: {}.", printCodePointAt(pos_)), pos_);
      }
    } else if (!readDigits()) {
      return false;
    }
    if (pos_ < src_.size() && src_[pos_] == '.') {
      isFloat = true;
      ++pos_;
      if (!readDigits()) return false;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      isFloat = true;
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      if (!readDigits()) return false;
    }
    // A number may not run into a name or another dot. Without this check "1a" would split into
    // the tokens 1 and a, and "1.2.3" would be reported later with a less fitting message.
    if (pos_ < src_.size() && (src_[pos_] == '.' || IsNameStart(src_[pos_]))) {
      return fail(fmt::format("Invalid number, expected digit but got: {}.", printCodePointAt(pos_)), pos_);
    }
    token->kind = isFloat ? Tok::Float : Tok::Int;
    token->value.assign(src_.substr(start, pos_ - start));
    return true;
  }

  // Four hexadecimal digits at offset, or -1.
  int readHex4(size_t offset) const {
    if (offset + 4 > src_.size()) return -1;
    int value = 0;
    for (size_t i = 0; i < 4; ++i) {
      int digit = hexValue(src_[offset + i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // pos_ is at the backslash of "\u".
  bool readUnicodeEscape(std::string& out) {
    size_t start = pos_;
    auto bad = [&](size_t end) {
      // The error quotes the escape from its backslash on; the end is clamped because the source
      // may stop in the middle of it.
      end = std::min(end, src_.size());
      return fail(fmt::format("Invalid Unicode escape sequence: \"{}\".", src_.substr(start, end - start)), start);
    };
    if (pos_ + 2 < src_.size() && src_[pos_ + 2] == '{') {
      size_t i = pos_ + 3;
      uint32_t value = 0;
      size_t digits = 0;
      while (i < src_.size() && src_[i] != '}') {
        int digit = hexValue(src_[i]);
        if (digit < 0 || ++digits > 6) return bad(i + 1);
        value = value * 16 + uint32_t(digit);
        ++i;
      }
      // Refuses a missing closing brace, empty braces, values beyond the last code point and
      // surrogates, which have no UTF-8 encoding.
      if (i >= src_.size() || digits == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return bad(i + 1);
      }
      appendUtf8(out, value);
      pos_ = i + 1;
      return true;
    }
    int first = readHex4(pos_ + 2);
    if (first < 0) return bad(pos_ + 6);
    uint32_t value = uint32_t(first);
    size_t end = pos_ + 6;
    if (value >= 0xD800 && value <= 0xDBFF) {
      int second = (src_.substr(end, 2) == "\\u") ? readHex4(end + 2) : -1;
      if (second < 0xDC00 || second > 0xDFFF) return bad(end);
      value = 0x10000 + ((value - 0xD800) << 10) + (uint32_t(second) - 0xDC00);
      end += 6;
    } else if (value >= 0xDC00 && value <= 0xDFFF) {
      return bad(end);
    }
    appendUtf8(out, value);
    pos_ = end;
    return true;
  }

  // Decodes escapes into token->value while reading. A line end, the end of input or a final
  // backslash leaves the loop and is reported as unterminated at the opening quote, which is still
  // on the current line.
  bool readString(Token* token) {
    size_t start = pos_;
    ++pos_;
    std::string& out = token->value;
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '"') {
        ++pos_;
        token->kind = Tok::String;
        return true;
      }
      if (c == '\n' || c == '\r') break;
      if (c == '\\') {
        if (pos_ + 1 >= src_.size()) break;
        char escaped = src_[pos_ + 1];
        if (escaped == 'u') {
          if (!readUnicodeEscape(out)) return false;
          // readUnicodeEscape has already moved pos_ past the escape, so the two-byte step below
          // must be skipped.
          continue;
        }
        char decoded;
        switch (escaped) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          default: {
            uint32_t cp;
            size_t length;
            // Decodes the whole character after the backslash, so that the message does not quote
            // half of a multi-byte one.
            if (!builtins::DecodeUtf8(src_, pos_ + 1, &cp, &length)) return failUtf8(pos_ + 1);
            return fail(fmt::format("Invalid character escape sequence: \"\\{}\".", src_.substr(pos_ + 1, length)),
                        pos_);
          }
        }
        out.push_back(decoded);
        pos_ += 2;
        continue;
      }
      if (!takeChar(&out)) return false;
    }
    return fail("Unterminated string.", start);
  }

  bool readBlockString(Token* token) {
    size_t start = pos_;
    // Saved now because the string may span lines: by the time a missing end is noticed, line_ has
    // moved on and locationAt could no longer give the start.
    Location startLoc = locationAt(start);
    pos_ += 3;
    std::string raw;
    while (pos_ < src_.size()) {
      if (src_.substr(pos_, 3) == "\"\"\"") {
        pos_ += 3;
        token->kind = Tok::BlockString;
        token->value = blockStringValue(raw);
        return true;
      }
      // A backslash before three quotes is the one escape here and yields the quotes alone; any
      // other backslash is kept as text, so \n stays two characters.
      if (src_.substr(pos_, 4) == "\\\"\"\"") {
        raw += "\"\"\"";
        pos_ += 4;
        continue;
      }
      char c = src_[pos_];
      if (c == '\n' || c == '\r') {
        size_t before = pos_;
        // Line ends go through takeLineTerminator to keep later positions right, and are copied
        // unchanged; blockStringValue turns them into line feeds.
        takeLineTerminator();
        raw.append(src_.substr(before, pos_ - before));
        continue;
      }
      if (!takeChar(&raw)) return false;
    }
    error_ = SyntaxError{"Syntax Error: Unterminated string.", startLoc};
    return false;
  }

  // Removes the common indentation of all lines but the first, and leading and
  // trailing blank lines.
  static std::string blockStringValue(std::string_view raw) {
    // For the lines "", "    a", "      b" and "  " the common indentation is 4, which leaves "",
    // "a", "  b" and ""; dropping the blank ends gives "a\n  b".
    std::vector<std::string_view> lines;
    size_t begin = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\n' || raw[i] == '\r') {
        lines.push_back(raw.substr(begin, i - begin));
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        begin = i + 1;
      }
    }
    lines.push_back(raw.substr(begin));
    auto indentOf = [](std::string_view line) {
      size_t n = 0;
      while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
      return n;
    };
    size_t common = std::string_view::npos;
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t indent = indentOf(lines[i]);
      // Lines of nothing but spaces and tabs do not count, or a short blank line would reduce the
      // indentation removed from the others.
      if (indent < lines[i].size()) common = std::min(common, indent);
    }
    if (common != std::string_view::npos) {
      // Such blank lines can be shorter than the common indentation, and remove_prefix must not be
      // given more than the line holds.
      for (size_t i = 1; i < lines.size(); ++i) lines[i].remove_prefix(std::min(common, lines[i].size()));
    }
    size_t first = 0, last = lines.size();
    while (first < last && indentOf(lines[first]) == lines[first].size()) ++first;
    while (last > first && indentOf(lines[last - 1]) == lines[last - 1].size()) --last;
    std::string out;
    for (size_t i = first; i < last; ++i) {
      if (i > first) out.push_back('\n');
      out.append(lines[i]);
    }
    return out;
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t lineStart_ = 0;
  size_t colLineStart_ = 0;
  size_t colOffset_ = 0;
  int col_ = 1;
  SyntaxError error_;
};

// Each parse method starts with tok_ on the first token of its construct and, on success, leaves
// it on the first token after. On failure error_ is set and the remaining state is abandoned,
// including depth_.
class Parser {
 public:
  explicit Parser(std::string_view source) : lexer_(source) {}

  ParseResult Run() {
    ParseResult result;
    if (!advance()) return fail(result);
    // A document needs at least one definition, so an empty or comment-only source fails with
    // "Unexpected <EOF>".
    if (tok_.kind == Tok::Eof) {
      unexpected();
      return fail(result);
    }
    while (tok_.kind != Tok::Eof) {
      if (!parseDefinition(result.document)) return fail(result);
    }
    return result;
  }

 private:
  ParseResult& fail(ParseResult& result) {
    // Definitions parsed before the error are dropped, so a failed result carries no partial
    // document.
    result.document = {};
    result.error = error_;
    return result;
  }

  bool advance() {
    if (lexer_.Next(&tok_)) return true;
    error_ = lexer_.error();
    return false;
  }

  // Takes the message whole, without adding a prefix; this is why the refusals of directives and
  // variables read differently from syntax errors.
  bool failAt(std::string message, Location loc) {
    error_ = SyntaxError{std::move(message), loc};
    return false;
  }

  bool unexpected() { return failAt(fmt::format("Syntax Error: Unexpected {}.", tokenDesc(tok_)), tok_.loc); }

  bool expect(Tok kind) {
    if (tok_.kind != kind) {
      return failAt(fmt::format("Syntax Error: Expected {}, found {}.", kindDesc(kind), tokenDesc(tok_)), tok_.loc);
    }
    return advance();
  }

  bool expectName(std::string* name, Location* loc) {
    // expect is certain to fail here and is called for its "Expected Name" message.
    if (tok_.kind != Tok::Name) return expect(Tok::Name);
    *name = std::move(tok_.value);
    *loc = tok_.loc;
    return advance();
  }

  // Returns true when the current token is neither, so callers can chain it at the places where a
  // directive might follow.
  bool refuseUnsupported() {
    if (tok_.kind == Tok::At) return failAt("Directives are not supported.", tok_.loc);
    if (tok_.kind == Tok::Dollar) return failAt("Variables are not supported.", tok_.loc);
    return true;
  }

  // Selection sets, lists and input objects share this one counter, which bounds the recursion and
  // with it the stack used by hostile or mistaken nesting. Every successful call must be matched
  // by a decrement once the closing bracket is reached.
  bool enter(Location loc) {
    if (++depth_ > kMaxDepth) {
      return failAt(fmt::format("Syntax Error: Document is nested too deeply (more than {} levels).", kMaxDepth), loc);
    }
    return true;
  }

  bool parseDefinition(ast::Document& doc) {
    // The short form: a bare selection set is an unnamed query.
    if (tok_.kind == Tok::BraceL) {
      ast::Operation op;
      op.type = "query";
      op.loc = tok_.loc;
      if (!parseSelectionSet(op.selections)) return false;
      doc.operations.push_back(std::move(op));
      return true;
    }
    if (tok_.kind != Tok::Name) return unexpected();
    if (tok_.value == "query" || tok_.value == "mutation" || tok_.value == "subscription") {
      ast::Operation op;
      op.type = tok_.value;
      op.loc = tok_.loc;
      if (!advance()) return false;
      if (tok_.kind == Tok::Name && !expectName(&op.name, &op.nameLoc)) return false;
      if (tok_.kind == Tok::ParenL) return failAt("Variables are not supported.", tok_.loc);
      if (!refuseUnsupported() || !parseSelectionSet(op.selections)) return false;
      doc.operations.push_back(std::move(op));
      return true;
    }
    if (tok_.value == "fragment") {
      ast::Fragment fragment;
      fragment.loc = tok_.loc;
      if (!advance()) return false;
      // "on" cannot name a fragment: in a spread, "... on" begins a type condition, so such a
      // fragment could not be referred to.
      if (tok_.kind == Tok::Name && tok_.value == "on") return unexpected();
      if (!expectName(&fragment.name, &fragment.nameLoc) || !expectOn()) return false;
      if (!expectName(&fragment.typeCondition, &fragment.typeLoc)) return false;
      if (!refuseUnsupported() || !parseSelectionSet(fragment.selections)) return false;
      doc.fragments.push_back(std::move(fragment));
      return true;
    }
    return unexpected();
  }

  bool expectOn() {
    if (tok_.kind == Tok::Name && tok_.value == "on") return advance();
    return failAt(fmt::format("Syntax Error: Expected \"on\", found {}.", tokenDesc(tok_)), tok_.loc);
  }

  // "{" Selection+ "}"
  bool parseSelectionSet(std::vector<ast::Selection>& out) {
    if (tok_.kind != Tok::BraceL) return expect(Tok::BraceL);
    if (!enter(tok_.loc) || !advance()) return false;
    // The body runs before the test, so "{}" fails in parseSelection, which expects a name and
    // finds the brace. parseArguments refuses "()" in the same way.
    do {
      out.emplace_back();
      // The reference into out stays valid during the recursion, because nested selections are
      // added to this selection's own vector and not to out.
      if (!parseSelection(out.back())) return false;
    } while (tok_.kind != Tok::BraceR);
    --depth_;
    return advance();
  }

  bool parseSelection(ast::Selection& sel) {
    sel.loc = tok_.loc;
    if (tok_.kind == Tok::Spread) {
      if (!advance()) return false;
      // The word after the dots decides: any name but "on" is a spread of that fragment, while
      // "on" or no name at all starts an inline fragment, whose type condition is therefore
      // optional.
      if (tok_.kind == Tok::Name && tok_.value != "on") {
        sel.kind = ast::Selection::Kind::FragmentSpread;
        Location nameLoc;
        return expectName(&sel.name, &nameLoc) && refuseUnsupported();
      }
      sel.kind = ast::Selection::Kind::InlineFragment;
      if (tok_.kind == Tok::Name) {
        if (!advance() || !expectName(&sel.typeCondition, &sel.typeLoc)) return false;
      }
      return refuseUnsupported() && parseSelectionSet(sel.selections);
    }
    sel.kind = ast::Selection::Kind::Field;
    Location nameLoc;
    if (!expectName(&sel.name, &nameLoc)) return false;
    // Whether the first name was an alias shows only at the colon: for "a: b" it is moved to alias
    // and b becomes the name. sel.loc keeps pointing at the alias.
    if (tok_.kind == Tok::Colon) {
      sel.alias = std::move(sel.name);
      sel.name.clear();
      if (!advance() || !expectName(&sel.name, &nameLoc)) return false;
    }
    if (tok_.kind == Tok::ParenL && !parseArguments(sel.arguments)) return false;
    if (!refuseUnsupported()) return false;
    if (tok_.kind == Tok::BraceL) {
      sel.hasSelectionSet = true;
      return parseSelectionSet(sel.selections);
    }
    return true;
  }

  // "(" Argument+ ")"
  bool parseArguments(std::vector<ast::Argument>& out) {
    if (!advance()) return false;
    do {
      out.emplace_back();
      ast::Argument& arg = out.back();
      if (!expectName(&arg.name, &arg.loc) || !expect(Tok::Colon) || !parseValue(arg.value)) return false;
    } while (tok_.kind != Tok::ParenR);
    return advance();
  }

  // Values are stored by their written form; nothing is checked against a schema or converted to a
  // number. Unlike selection sets and arguments, lists and objects may be empty, hence the while
  // loops.
  bool parseValue(ast::Value& value) {
    value.loc = tok_.loc;
    switch (tok_.kind) {
      case Tok::BracketL: {
        value.kind = ast::Value::Kind::List;
        if (!enter(tok_.loc) || !advance()) return false;
        while (tok_.kind != Tok::BracketR) {
          value.list.emplace_back();
          if (!parseValue(value.list.back())) return false;
        }
        --depth_;
        return advance();
      }
      case Tok::BraceL: {
        value.kind = ast::Value::Kind::Object;
        if (!enter(tok_.loc) || !advance()) return false;
        while (tok_.kind != Tok::BraceR) {
          value.fields.emplace_back();
          ast::ObjectField& field = value.fields.back();
          if (!expectName(&field.name, &field.loc) || !expect(Tok::Colon) || !parseValue(field.value)) return false;
        }
        --depth_;
        return advance();
      }
      case Tok::Int:
      case Tok::Float:
        value.kind = tok_.kind == Tok::Int ? ast::Value::Kind::Int : ast::Value::Kind::Float;
        value.text = std::move(tok_.value);
        return advance();
      case Tok::String:
      case Tok::BlockString:
        value.kind = ast::Value::Kind::String;
        value.text = std::move(tok_.value);
        return advance();
      case Tok::Name:
        // true, false and null are ordinary names to the lexer and get their meaning here; any
        // other name is taken as an enum value.
        if (tok_.value == "true" || tok_.value == "false") {
          value.kind = ast::Value::Kind::Boolean;
          value.boolean = tok_.value == "true";
        } else if (tok_.value == "null") {
          value.kind = ast::Value::Kind::Null;
        } else {
          value.kind = ast::Value::Kind::Enum;
          value.text = std::move(tok_.value);
        }
        return advance();
      case Tok::Dollar: return refuseUnsupported();
      default: return unexpected();
    }
  }

  Lexer lexer_;
  Token tok_;
  SyntaxError error_;
  int depth_ = 0;
};

}  // namespace

ParseResult Parse(std::string_view source) { return Parser(source).Run(); }

// Writes values in GraphQL form, with unquoted field names: {path: "a", list: [1, 2]}. Numbers
// come out as they were typed, since their text was kept.
std::string PrintValue(const ast::Value& value) {
  using Kind = ast::Value::Kind;
  switch (value.kind) {
    case Kind::Null: return "null";
    case Kind::Int:
    case Kind::Float:
    case Kind::Enum: return value.text;
    case Kind::Boolean: return value.boolean ? "true" : "false";
    case Kind::String:
      // JSON quoting supplies the escapes, so a block string is printed as an ordinary one on a
      // single line. The replace handler substitutes invalid UTF-8, where the default one would
      // throw.
      return nlohmann::json(value.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < value.list.size(); ++i) {
        if (i > 0) out += ", ";
        out += PrintValue(value.list[i]);
      }
      return out + "]";
    }
    case Kind::Object: {
      std::string out = "{";
      for (size_t i = 0; i < value.fields.size(); ++i) {
        if (i > 0) out += ", ";
        out += value.fields[i].name + ": " + PrintValue(value.fields[i].value);
      }
      return out + "}";
    }
  }
  return "";
}

}  // namespace graphql
