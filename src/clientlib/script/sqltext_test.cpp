// The bounded text functions answer as SQLite's own: every case is asked of
// a plain connection and of one with the bounds, and the answers (type and
// bytes, or the error) must be the same.
#include "clientlib/script/sqltext.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

namespace {

// A value to bind: NULL, an integer, a float, a text (bytes as they are,
// valid UTF-8 or not) or a blob.
struct SqlValue {
  enum Kind { Null, Integer, Float, Text, Blob } kind = Null;
  sqlite3_int64 integer = 0;
  double number = 0;
  std::string bytes;
};

SqlValue IntegerValue(sqlite3_int64 v) { return {SqlValue::Integer, v, 0, {}}; }
SqlValue TextValue(std::string v) { return {SqlValue::Text, 0, 0, std::move(v)}; }

std::string Hex(const void* data, int size) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (int i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

class TextSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &builtin), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(":memory:", &bounded), SQLITE_OK);
    ASSERT_EQ(BoundTextSteps(bounded, nullptr, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(builtin);
    sqlite3_close(bounded);
  }

  // "<type> <hex>" of the expression's value, or "error <code>".
  static std::string Answer(sqlite3* db, const std::string& expression, const std::vector<SqlValue>& values) {
    sqlite3_stmt* stmt = nullptr;
    std::string sql = "select " + expression;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return "prepare failed";
    for (size_t i = 0; i < values.size(); ++i) {
      const SqlValue& v = values[i];
      int at = static_cast<int>(i) + 1;
      switch (v.kind) {
        case SqlValue::Null: sqlite3_bind_null(stmt, at); break;
        case SqlValue::Integer: sqlite3_bind_int64(stmt, at, v.integer); break;
        case SqlValue::Float: sqlite3_bind_double(stmt, at, v.number); break;
        case SqlValue::Text:
          sqlite3_bind_text64(stmt, at, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        case SqlValue::Blob: sqlite3_bind_blob64(stmt, at, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT); break;
      }
    }
    std::string out;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      int type = sqlite3_column_type(stmt, 0);
      const void* blob = sqlite3_column_blob(stmt, 0);
      out = std::to_string(type) + " " + Hex(blob, sqlite3_column_bytes(stmt, 0));
    } else {
      out = "error " + std::to_string(rc);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  void ExpectSame(const std::string& expression, const std::vector<SqlValue>& values = {}) {
    std::string expected = Answer(builtin, expression, values);
    EXPECT_EQ(Answer(bounded, expression, values), expected) << expression << Describe(values);
  }

  static std::string Describe(const std::vector<SqlValue>& values) {
    std::string out;
    for (const SqlValue& v : values) {
      out += " [";
      switch (v.kind) {
        case SqlValue::Null: out += "NULL"; break;
        case SqlValue::Integer: out += std::to_string(v.integer); break;
        case SqlValue::Float: out += std::to_string(v.number); break;
        case SqlValue::Text: out += "text " + Hex(v.bytes.data(), static_cast<int>(v.bytes.size())); break;
        case SqlValue::Blob: out += "blob " + Hex(v.bytes.data(), static_cast<int>(v.bytes.size())); break;
      }
      out += "]";
    }
    return out;
  }

  sqlite3* builtin = nullptr;
  sqlite3* bounded = nullptr;
};

TEST_F(TextSteps, NamedCasesAnswerAsSqlite) {
  const char* cases[] = {
      "replace('hello', 'l', 'L')", "replace('aaaa', 'aa', 'b')", "replace('abc', '', 'x')", "replace(5, '', 'x')",
      "replace(null, 'a', 'b')", "replace('a', null, 'b')", "replace('a', 'a', null)", "replace('', 'a', 'b')",
      "replace('ab', 'abc', 'x')", "replace(12345, 3, 'three')", "replace(x'610062', x'00', 'z')",
      "replace('aéa', 'é', 'ee')", "replace('abc', 'abc', '')", "replace(1.5, '.', ',')",
      "trim('  a  ')", "ltrim('  a  ')", "rtrim('  a  ')", "trim('xxaxx', 'x')", "trim('abcba', 'ab')",
      "trim(null)", "trim('a', null)", "trim('aaa', '')", "trim('éaé', 'é')", "trim(123121, 1)",
      "ltrim('aéb', 'éa')", "rtrim('bé', 'é')", "trim('x', 'x')", "trim(x'20610020', ' ')",
      "printf('%d-%s', 5, 'x')", "printf(null)", "printf('')", "printf('%s', '')", "printf('%5.3c|', 'é')",
      "printf('%.*c|', -3, 'y')", "printf('%*.*c|', -6, 2, 'z')", "printf('a%5-db', 3)", "printf('x%')",
      "printf('%n|%d', 5, 6)", "printf('%T|%d', 5, 6)", "printf('%.3000c', 'é')", "printf('%-3005.3000c|', 'x')",
      "printf('%3005.3000c|%d|%.2000c', 'ab', 7, null)", "printf('%.2000c%s', '', 'end')", "format('%.1500c', 'q')",
      "printf('%.1500c%y%d', 'a', 3)",
      "printf('%.1500c%', 'a')", "printf('%*d%.1500c', 2147483647, 1, 'a')", "printf('%.1500c%.0s', 'a', 'gone')",
      "printf()", "length(printf('%.1500c%.1500c', 'a', 'b'))", "printf('%.1500c', x'c08080808061')",
  };
  for (const char* c : cases) ExpectSame(c);
}

// The places where a replacement could differ from SQLite's own: every
// function over every pairing of a table of edge values (NULL, numbers,
// empty texts and blobs, texts that are not UTF-8 or start inside a
// character, a NUL inside a text, blobs beside texts).
TEST_F(TextSteps, EdgeValuesAnswerAsSqlite) {
  const std::vector<SqlValue> edges = {
      {},
      IntegerValue(0),
      IntegerValue(-12),
      {SqlValue::Float, 0, 1.5, {}},
      {SqlValue::Float, 0, 1e300, {}},
      TextValue(""),
      TextValue("a"),
      TextValue(" a "),
      TextValue("\x80"),
      TextValue("\x80" "A"),
      TextValue("\xc3"),
      TextValue("\xc3\xa9"),
      TextValue("\xe2\x82"),
      TextValue(std::string("a\0b", 3)),
      {SqlValue::Blob, 0, 0, ""},
      {SqlValue::Blob, 0, 0, "A"},
      {SqlValue::Blob, 0, 0, "\x80" "A"},
      {SqlValue::Blob, 0, 0, std::string("\0", 1)},
  };
  for (const char* f : {"trim(?1)", "ltrim(?1)", "rtrim(?1)"}) {
    for (const SqlValue& x : edges) ExpectSame(f, {x});
  }
  for (const char* f : {"instr(?1, ?2)", "trim(?1, ?2)", "ltrim(?1, ?2)", "rtrim(?1, ?2)", "printf(?1, ?2)",
                        "format(?1, ?2)", "printf('%s|%.1c|%5.2c', ?1, ?2, ?1)"}) {
    for (const SqlValue& x : edges) {
      for (const SqlValue& y : edges) ExpectSame(f, {x, y});
    }
  }
  // What replaces is only copied: a few kinds of it over every pairing.
  const std::vector<SqlValue> replacements = {edges[0], edges[2], edges[5], edges[8], edges[16]};
  for (const SqlValue& x : edges) {
    for (const SqlValue& y : edges) {
      for (const SqlValue& z : replacements) ExpectSame("replace(?1, ?2, ?3)", {x, y, z});
    }
    if (HasFailure()) return;
  }
}

// Text that starts with continuation bytes is compared at its first byte
// all the same, and counted from there.
TEST_F(TextSteps, InstrCountsFromTheFirstByte) {
  const struct {
    const char* expression;
    const char* position;
  } cases[] = {
      {"instr(CAST(x'8041' AS TEXT), 'A')", "2"},
      {"instr(CAST(x'80' AS TEXT), CAST(x'80' AS TEXT))", "1"},
      {"instr(CAST(x'808041' AS TEXT), 'A')", "2"},
      {"instr(CAST(x'8080' AS TEXT), CAST(x'80' AS TEXT))", "1"},
      {"instr(CAST(x'418080' AS TEXT), CAST(x'80' AS TEXT))", "0"},
      {"instr(CAST(x'c3a941' AS TEXT), 'A')", "2"},
      {"instr(x'8041', x'41')", "2"},
      {"instr(x'8041', 'A')", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Answer(bounded, c.expression, {}), "1 " + Hex(c.position, 1)) << c.expression;
    ExpectSame(c.expression);
  }
}

// What the statements answer: the rows of the last, a value each joined
// by ",", or the first error's message.
std::string Outcome(sqlite3* db, const std::vector<std::string>& statements) {
  std::string rows;
  for (const std::string& sql : statements) {
    rows.clear();
    char* message = nullptr;
    auto collect = [](void* out, int n, char** values, char**) {
      auto& text = *static_cast<std::string*>(out);
      for (int i = 0; i < n; ++i) text += std::string(values[i] ? values[i] : "NULL") + ",";
      return 0;
    };
    if (sqlite3_exec(db, sql.c_str(), collect, &rows, &message) != SQLITE_OK) {
      std::string error = "error: " + std::string(message ? message : "?");
      sqlite3_free(message);
      return error;
    }
  }
  return rows;
}

// Registered as SQLite registers its own (deterministic, innocuous, UTF-8),
// so that a schema may use them where it may use SQLite's: views, triggers,
// CHECK constraints, generated columns and indexes under an untrusted
// schema answer as with SQLite's own.
TEST_F(TextSteps, SchemasUseThemAsSqlitesOwn) {
  const char* flags = "select name || '/' || narg || ' ' || enc || ' ' || type || ' ' || flags "
                      "from pragma_function_list where builtin = ? and name in "
                      "('instr', 'replace', 'trim', 'ltrim', 'rtrim', 'printf', 'format') order by 1";
  auto listed = [&](sqlite3* db, int builtinRows) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, flags, -1, &stmt, nullptr) != SQLITE_OK) return std::string("prepare failed");
    sqlite3_bind_int(stmt, 1, builtinRows);
    while (sqlite3_step(stmt) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "\n";
    sqlite3_finalize(stmt);
    return out;
  };
  EXPECT_NE(listed(builtin, 1), "");
  EXPECT_EQ(listed(bounded, 0), listed(builtin, 1));

  const char* expressions[] = {
      "trim($)", "ltrim($, ' x')", "rtrim($)", "trim($, ' 1')", "replace($, 'x', 'y')", "instr($, 'x')",
      "printf('%s!%.3c', $, $)", "format('%d', length($))",
  };
  const struct {
    const char* kind;
    std::vector<std::string> statements;  // with $ for the column, EXPR for the expression
  } schemas[] = {
      {"view", {"create table t(a)", "insert into t values(' x1 ')", "create view v as select EXPR as r from t",
                "select r from v"}},
      {"trigger", {"create table t(a)", "create table log(r)",
                   "create trigger g after insert on t begin insert into log values(NEWEXPR); end",
                   "insert into t values(' x1 ')", "select r from log"}},
      {"check", {"create table t(a check(EXPR is not null))", "insert into t values(' x1 ')",
                 "select count(*) from t"}},
      {"generated column", {"create table t(a, r as (EXPR))", "insert into t(a) values(' x1 ')", "select r from t"}},
      {"stored generated column",
       {"create table t(a, r as (EXPR) stored)", "insert into t(a) values(' x1 ')", "select r from t"}},
      {"index", {"create table t(a)", "create index i on t(EXPR)", "insert into t values(' x1 ')",
                 "select count(*) from t where EXPR is not null"}},
      {"partial index", {"create table t(a)", "create index i on t(a) where EXPR is not null",
                         "insert into t values(' x1 ')", "select count(*) from t"}},
  };
  auto replaceAll = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
  };
  for (const char* expression : expressions) {
    for (const auto& schema : schemas) {
      std::vector<std::string> statements{"pragma trusted_schema = off"};
      for (const std::string& sql : schema.statements) {
        std::string made = replaceAll(sql, "NEWEXPR", replaceAll(expression, "$", "new.a"));
        statements.push_back(replaceAll(made, "EXPR", replaceAll(expression, "$", "a")));
      }
      sqlite3* plain = nullptr;
      sqlite3* replaced = nullptr;
      ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
      ASSERT_EQ(sqlite3_open(":memory:", &replaced), SQLITE_OK);
      ASSERT_EQ(BoundTextSteps(replaced, nullptr, nullptr), SQLITE_OK);
      std::string expected = Outcome(plain, statements);
      EXPECT_EQ(expected.rfind("error", 0), std::string::npos) << schema.kind << " " << expression << ": " << expected;
      EXPECT_EQ(Outcome(replaced, statements), expected) << schema.kind << " " << expression;
      sqlite3_close(plain);
      sqlite3_close(replaced);
    }
  }
}

// Random formats from SQLite's grammar and beyond it, over random
// arguments: widths and precisions from the format and from arguments,
// long %c among them, types SQLite knows and types it does not. (No %c
// here is so long that SQLite's own would take seconds to write it.)
TEST_F(TextSteps, RandomFormatsAnswerAsSqlite) {
  std::mt19937 random(20261218);
  auto pick = [&](const std::string& from) { return from[random() % from.size()]; };
  const std::vector<SqlValue> arguments = {
      {}, IntegerValue(0), IntegerValue(3), IntegerValue(-4), IntegerValue(1500), IntegerValue(-2000),
      IntegerValue(50000), IntegerValue(2147483648LL), IntegerValue(4294967301LL), {SqlValue::Float, 0, 1.25, {}},
      {SqlValue::Float, 0, -2e300, {}}, TextValue("é"), TextValue(""), TextValue("ab"), TextValue("%d"),
      TextValue("\xc0\x80\x80\x80\x80" "a"), TextValue("\x80"), {SqlValue::Blob, 0, 0, std::string("\0\xff", 2)},
  };
  for (int n = 0; n < 3000; ++n) {
    std::string format;
    int parts = 1 + static_cast<int>(random() % 4);
    for (int p = 0; p < parts; ++p) {
      if (random() % 4 == 0) {
        format += pick("ab é|");
        continue;
      }
      format += '%';
      for (int f = static_cast<int>(random() % 3); f > 0; --f) format += pick("-+ #!0,");
      switch (random() % 4) {
        case 0: format += std::to_string(random() % 12); break;
        case 1: format += '*'; break;
        case 2: format += std::to_string(1500 + random() % 1000); break;
        default: break;
      }
      switch (random() % 5) {
        case 0: format += "." + std::to_string(random() % 5); break;
        case 1: format += ".*"; break;
        case 2: format += "." + std::to_string(1025 + random() % 2000); break;
        case 3: format += '.'; break;
        default: break;
      }
      if (random() % 8 == 0) format += random() % 2 ? "l" : "ll";
      format += random() % 3 == 0 ? 'c' : pick("dsgzqQwcouxXfeEGinp%rTSy.*5$l");
    }
    // What comes before a long %c is written apart from it: how the format
    // was read up to there shows.
    if (random() % 2 == 0) format += "%.1100c";
    std::vector<SqlValue> values{TextValue(format)};
    std::string expression = "printf(?1";
    for (int a = static_cast<int>(random() % 6); a > 0; --a) {
      values.push_back(arguments[random() % arguments.size()]);
      expression += ",?" + std::to_string(values.size());
    }
    ExpectSame(expression + ")", values);
    if (HasFailure()) return;
  }
}

// Random texts, sets and patterns of characters of one to five bytes,
// bytes that begin no valid character among them.
TEST_F(TextSteps, RandomTrimsAndReplacesAnswerAsSqlite) {
  std::mt19937 random(1218);
  const std::vector<std::string> pieces = {"a", "b", " ", "\xc3\xa9", "\xc3", "\xa9", "\xe2\x82\xac", "\x80",
                                           "\xc0\x80\x80\x80\x80", "\xc3\xa9\xa9", std::string("\0", 1)};
  auto text = [&](int most) {
    std::string out;
    for (int i = static_cast<int>(random() % static_cast<unsigned>(most + 1)); i > 0; --i) {
      out += pieces[random() % pieces.size()];
    }
    return out;
  };
  for (int n = 0; n < 3000; ++n) {
    std::string in = text(8), set = text(4), with = text(2);
    for (const char* f : {"trim(?1, ?2)", "ltrim(?1, ?2)", "rtrim(?1, ?2)", "replace(?1, ?2, ?3)"}) {
      ExpectSame(f, {TextValue(in), TextValue(set), TextValue(with)});
    }
    ExpectSame("trim(?1)", {TextValue(in)});
    if (HasFailure()) return;
  }
}

// What SQLite's own made one character or one comparison at a time is made
// here at once, and what is too long fails before it is made: each of
// these answers as SQLite's does, at once (SQLite's ran for seconds or
// hours; nothing here asserts a time).
TEST_F(TextSteps, LongTextsAnswerAtOnce) {
  std::string hay(1 << 22, 'a'), needle = std::string(1 << 21, 'a') + "b";
  EXPECT_EQ(Answer(bounded, "length(replace(?1, ?2, 'x'))", {TextValue(hay), TextValue(needle)}), "1 34313934333034");
  EXPECT_EQ(Answer(bounded, "length(trim(?1, ?2))", {TextValue(hay), TextValue(std::string(1 << 21, 'b') + "a")}),
            "1 30");
  EXPECT_EQ(Answer(bounded, "length(rtrim(?1, ?2))", {TextValue("x" + hay), TextValue(std::string(1 << 21, 'b') + "a")}),
            "1 31");
  EXPECT_EQ(Answer(bounded, "printf('%.*c', 2147483647, 'x')", {}), "5 ");
  EXPECT_EQ(Answer(bounded, "length(printf('%.*c', 3000000, 'é'))", {}), "1 33303030303030");
  sqlite3_limit(bounded, SQLITE_LIMIT_LENGTH, 1 << 20);
  EXPECT_EQ(Answer(bounded, "replace(?1, 'a', 'aa')", {TextValue(std::string(600000, 'a'))}), "error 18");
  EXPECT_EQ(Answer(bounded, "printf('%.*c', 1048576, 'x')", {}), "5 ");
  EXPECT_EQ(Answer(bounded, "length(printf('%.*c', 1048575, 'x'))", {}), "1 31303438353735");
}

// Their long loops ask whether the script must end, and end with an
// interrupt when it must; short ones finish first.
TEST_F(TextSteps, LongLoopsStopWhenAsked) {
  sqlite3* stopped = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &stopped), SQLITE_OK);
  ASSERT_EQ(BoundTextSteps(stopped, [](void*) { return 1; }, nullptr), SQLITE_OK);
  std::string many(1 << 20, 'a'), accents;
  for (int i = 0; i < 100000; ++i) accents += "\xc3\xa9";
  const std::string interrupted = "error " + std::to_string(SQLITE_INTERRUPT);
  EXPECT_EQ(Answer(stopped, "replace(?1, 'a', 'b')", {TextValue(many)}), interrupted);
  EXPECT_EQ(Answer(stopped, "ltrim(?1, 'é')", {TextValue(accents)}), interrupted);
  EXPECT_EQ(Answer(stopped, "rtrim(?1, 'é')", {TextValue(accents)}), interrupted);
  EXPECT_EQ(Answer(stopped, "printf('%.*c', 1000000, 'x')", {}), interrupted);
  EXPECT_EQ(Answer(stopped, "replace('abc', 'b', 'x')", {}), Answer(builtin, "replace('abc', 'b', 'x')", {}));
  EXPECT_EQ(Answer(stopped, "printf('%.2000c', 'x')", {}), Answer(builtin, "printf('%.2000c', 'x')", {}));
  sqlite3_close(stopped);
}

}  // namespace
