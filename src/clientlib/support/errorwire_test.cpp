/*
 * Checks that an Error survives being written in three wire forms and read back: a dictionary
 * (Marshall1), packed text (Marshall0) and packed binary (Marshall2). Small helpers build raw
 * binary input and turn a result into plain text, so the two ends are compared by the message they
 * format. Some tests carry a bound Error through a form and back; others build input by hand, with
 * wrong counts, lengths or offsets, and check the severity and message count the reader settles
 * on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clientlib/msgs/catalogs.h"
#include "clientlib/msgs/msgclient.h"
#include "clientlib/msgs/msgdm.h"
#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/support/strdict.h"

namespace {

// The length comes from the buffer and not from a terminator, so a stray NUL in the formatted text
// makes a comparison fail instead of hiding what follows it.
std::string PlainText(const Error& e) {
  StrBuf buf;
  e.Fmt(buf, EF_PLAIN);
  return std::string(buf.Text(), static_cast<size_t>(buf.Length()));
}

// Passing the size keeps the NUL bytes inside a packed form as part of the input; a plain C string
// would end at the first one.
StrRef Bytes(const std::string& s) { return StrRef(s.data(), static_cast<int>(s.size())); }

// Four bytes, lowest first, whatever the host's byte order. The shifts work on an unsigned copy,
// so negative values are well defined: -3 gives FD FF FF FF.
std::string Int32(int v) {
  uint32_t u = static_cast<uint32_t>(v);
  return std::string{static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff),
                     static_cast<char>((u >> 16) & 0xff), static_cast<char>((u >> 24) & 0xff)};
}

// A length in four bytes, then the bytes themselves with no NUL: "abc" takes seven bytes. Message
// texts need a NUL added by the caller, variables do not.
std::string BinString(const std::string& s) { return Int32(static_cast<int>(s.size())) + s; }

// The slot names of a text in binding order.
std::vector<std::string> SlotNames(const char* t) {
  std::vector<std::string> names;
  while (const char* pct = std::strchr(t, '%')) {
    const char* close = std::strchr(pct + 1, '%');
    if (!close) break;
    // Skips what takes no argument: "%%" has nothing between its signs, and a pair opening with a
    // quote is a marker. Counting either would shift every later binding by one.
    if (close != pct + 1 && pct[1] != '\'') names.emplace_back(pct + 1, close);
    t = close + 1;
  }
  return names;
}

// Every catalog text bound with one argument per slot, then carried through
// each wire form, formats the same on the other side. (A slot named like
// the form's own variables, "code..." or "fmt...", cannot travel in the
// dictionary form, which never sends such names.)
TEST(ErrorWire, EveryCatalogMessageRoundTrips) {
  for (const auto& entry : msgs::AllMessages()) {
    const ErrorId& id = *entry.id;
    std::string name = std::string(entry.catalog) + "::" + entry.name;
    Error sent;
    sent.Set(id);
    bool dictionarySafe = true;
    for (const std::string& slot : SlotNames(id.fmt)) {
      // The percent sign in the value is deliberate: each form has to bring it back as data and
      // not as the start of a slot.
      sent << ("v%" + slot).c_str();
      // With a start position of 0, rfind returns 0 when the slot begins with the prefix and npos
      // otherwise, so a reserved prefix turns the flag false and it stays false for the rest of
      // the message.
      dictionarySafe = dictionarySafe && slot.rfind("code", 0) && slot.rfind("fmt", 0);
    }
    std::string want = PlainText(sent);

    StrBufDict dict;
    sent.Marshall1(dict, 1);
    Error viaDict;
    viaDict.UnMarshall1(dict);
    if (dictionarySafe) {
      EXPECT_EQ(PlainText(viaDict), want) << name << " (dictionary form)";
    }
    EXPECT_EQ(viaDict.GetSeverity(), sent.GetSeverity()) << name;
    EXPECT_TRUE(viaDict.CheckId(id)) << name;

    StrBuf text;
    sent.Marshall0(text);
    Error viaText;
    viaText.UnMarshall0(text);
    EXPECT_EQ(PlainText(viaText), want) << name << " (packed text)";
    EXPECT_EQ(viaText.GetSeverity(), sent.GetSeverity()) << name;
    EXPECT_EQ(viaText.GetGeneric(), sent.GetGeneric()) << name;

    StrBuf binary;
    sent.Marshall2(binary);
    Error viaBinary;
    viaBinary.UnMarshall2(binary);
    EXPECT_EQ(PlainText(viaBinary), want) << name << " (packed binary)";
    EXPECT_TRUE(viaBinary.CheckIds(id)) << name;
  }
}

TEST(ErrorWire, EmptyErrorWritesOnlyTheSeverity) {
  Error empty;
  StrBuf text, binary;
  empty.Marshall0(text);
  empty.Marshall2(binary);
  // The size is given because the expected value holds a NUL: the digit and its terminator make
  // two bytes, with no generic code or count after them.
  EXPECT_EQ(std::string(text.Text(), static_cast<size_t>(text.Length())), std::string("0\0", 2));
  EXPECT_EQ(std::string(binary.Text(), static_cast<size_t>(binary.Length())), Int32(0));
  Error a, b;
  a.UnMarshall0(text);
  b.UnMarshall2(binary);
  EXPECT_EQ(a.GetSeverity(), E_EMPTY);
  EXPECT_EQ(b.GetSeverity(), E_EMPTY);
}

TEST(ErrorWire, PercentInAnArgumentSurvivesThePackedText) {
  Error e;
  e.Set(MsgClient::MkDir) << "50%off";
  StrBuf text;
  e.Marshall0(text);
  // In the packed block a percent sign introduces a placeholder, so one that belongs to an
  // argument travels doubled and is halved again on reading.
  EXPECT_NE(std::string(text.Text(), static_cast<size_t>(text.Length())).find("50%%off"), std::string::npos);
  Error back;
  back.UnMarshall0(text);
  EXPECT_EQ(PlainText(back), "can't create directory for 50%off");
  // The packed text keeps severity and generic code, not the sender's ids.
  EXPECT_FALSE(back.CheckId(MsgClient::MkDir));
  // The copy must own its message: reading empty input into the source afterwards may not change
  // what the copy formats.
  Error copy = back;
  back.UnMarshall0(StrRef(""));
  EXPECT_EQ(PlainText(copy), "can't create directory for 50%off");
}

TEST(ErrorWire, DictionaryFormCarriesCodesTextsAndArguments) {
  Error e;
  e.Set(MsgClient::MkDir) << "d";
  e.Set(MsgClient::FileOpenError);
  e.GetDict()->SetVar("func", "client-Message");
  e.GetDict()->SetVar("codeX", "1");
  e.GetDict()->SetVar("fmtY", "2");
  StrBufDict out;
  // Five variables are expected from two messages: a code and a text for each, plus the one bound
  // argument. The three set by hand are held back, "func" by its name and the others by their
  // prefixes.
  e.Marshall1(out);
  EXPECT_STREQ(out.GetVar("code0")->Text(), std::to_string(MsgClient::MkDir.code).c_str());
  EXPECT_STREQ(out.GetVar("fmt0")->Text(), MsgClient::MkDir.fmt);
  EXPECT_STREQ(out.GetVar("fmt1")->Text(), MsgClient::FileOpenError.fmt);
  EXPECT_STREQ(out.GetVar("file")->Text(), "d");
  EXPECT_EQ(out.GetVar("func"), nullptr);
  EXPECT_EQ(out.GetVar("codeX"), nullptr);
  EXPECT_EQ(out.GetVar("fmtY"), nullptr);
  EXPECT_EQ(out.GetCount(), 5);
}

// The second argument of Marshall1 decides about the quote markers: 0 drops them and leaves the
// bare slot, 1 sends the catalog text unchanged.
TEST(ErrorWire, QuoteMarkersAreStrippedUnlessAsked) {
  Error e;
  e.Set(MsgDm::NoSuchDepot2) << "main";
  StrBufDict plain, quoted;
  e.Marshall1(plain, 0);
  e.Marshall1(quoted, 1);
  EXPECT_STREQ(plain.GetVar("fmt0")->Text(), "Depot '%depot%' unknown - use 'depot' to create it.");
  EXPECT_STREQ(quoted.GetVar("fmt0")->Text(), MsgDm::NoSuchDepot2.fmt);
}

TEST(ErrorWire, DictionaryFormReadsTwentyAtMostAndBoundsSeverity) {
  StrBufDict in;
  for (int i = 0; i < 25; ++i) {
    // The top four bits are set to push the severity past its range. As an int the code is
    // negative, -268435456 for i = 0, so it also goes through the dictionary as a signed decimal.
    in.SetVar(StrVarName("code", i), StrNum(static_cast<int>(0xF0000000u | static_cast<unsigned>(i))));
    in.SetVar(StrVarName("fmt", i), "m");
  }
  Error e;
  e.UnMarshall1(in);
  // The entries numbered 20 to 24 are ignored, and the oversized severity is held at E_FATAL.
  EXPECT_EQ(e.GetErrorCount(), 20);
  EXPECT_EQ(e.GetSeverity(), E_FATAL);

  StrBufDict gap;
  // A message needs its code and its text under the same number. Here code0 has no fmt0 and fmt1
  // has no code1, so nothing is read.
  gap.SetVar("code0", "x");
  gap.SetVar("fmt1", "m");
  Error none;
  none.UnMarshall1(gap);
  EXPECT_EQ(none.GetErrorCount(), 0);
  EXPECT_EQ(none.GetSeverity(), E_EMPTY);
}

TEST(ErrorWire, BindingGoesOnAfterThePackedBinaryForm) {
  ErrorId id = {ErrorId::Pack(E_FAILED, 1, 0, 8, 7), "%first% and %second%"};
  Error e;
  // Only the first slot is bound before sending. The position reached travels as a variable, so
  // the receiver can go on with the second slot.
  e.Set(id) << "one";
  StrBuf binary;
  e.Marshall2(binary);
  EXPECT_NE(std::string(binary.Text(), static_cast<size_t>(binary.Length())).find("errorMarshall2WalkOffset"),
            std::string::npos);
  Error back;
  back.UnMarshall2(binary);
  // The position is taken out of the dictionary once read; left there, it would look like an
  // argument of the message.
  EXPECT_EQ(back.GetDict()->GetVar("errorMarshall2WalkOffset"), nullptr);
  back << "two";
  EXPECT_EQ(PlainText(back), "one and two");
}

// Forms a peer might send to break the reader: each must decode to
// something bounded without reading outside the input.
TEST(ErrorWire, HostilePackedBinaryForms) {
  // A well-formed message that several cases extend: severity 3, one more number, a message count
  // of 1, then the code, the text with its length, and the closing NUL. Variables would follow as
  // pairs of length-prefixed strings.
  std::string oneMessage = Int32(3) + Int32(1) + Int32(1) + Int32(MsgClient::Eof.code) +
                           BinString("EOF reading terminal.") + std::string(1, '\0');
  // The expected count shows where reading stops. A text that overruns the input or lacks its NUL
  // is not counted, while a negative length still counts as a message. Damage in the variables
  // after a complete message leaves that message in place.
  struct Case {
    const char* name;
    std::string bytes;
    ErrorSeverity severity;
    int count;
  } cases[] = {
      {"nothing", "", E_EMPTY, 0},
      {"short severity", std::string("\3\0", 2), E_EMPTY, 0},
      {"severity 9", Int32(9) + Int32(1) + Int32(0), E_FATAL, 0},
      {"negative severity", Int32(-3) + Int32(1) + Int32(1), E_EMPTY, 0},
      {"count beyond the input", Int32(3) + Int32(1) + Int32(1000000), E_FAILED, 0},
      {"text length beyond the input", Int32(3) + Int32(1) + Int32(1) + Int32(5) + Int32(1 << 30) + "abc",
       E_FAILED, 0},
      {"text without its NUL", Int32(3) + Int32(1) + Int32(1) + Int32(5) + BinString("abc") + "x",
       E_FAILED, 0},
      {"negative text length", Int32(3) + Int32(1) + Int32(1) + Int32(5) + Int32(-7) + std::string(1, '\0'),
       E_FAILED, 1},
      {"one message", oneMessage, E_FAILED, 1},
      {"variable cut short", oneMessage + BinString("name") + "ab", E_FAILED, 1},
      {"variable length beyond the input", oneMessage + BinString("name") + Int32(1 << 30) + "v", E_FAILED, 1},
      {"walk offset out of range", oneMessage + BinString("errorMarshall2WalkOffset") + BinString("99999"),
       E_FAILED, 1},
  };
  for (const auto& c : cases) {
    Error e;
    e.UnMarshall2(Bytes(c.bytes));
    EXPECT_EQ(e.GetSeverity(), c.severity) << c.name;
    EXPECT_EQ(e.GetErrorCount(), c.count) << c.name;
    StrBuf buf;
    // Formatting has to cope with whatever was decoded, so it runs for every case even though the
    // text is not compared.
    e.Fmt(buf, EF_PLAIN);
    e << "more";  // binding must not walk outside any text
  }
}

TEST(ErrorWire, PackedBinaryReadsTwentyMessagesAtMost) {
  std::string bytes = Int32(3) + Int32(1) + Int32(25);
  for (int i = 0; i < 25; ++i) bytes += Int32(MsgClient::Eof.code) + BinString("m") + std::string(1, '\0');
  // The variable sits behind all 25 messages. Finding it proves that the five surplus messages are
  // stepped over and not merely left unread, which would make their bytes pass for variables.
  bytes += BinString("arg") + BinString("value");
  Error e;
  e.UnMarshall2(Bytes(bytes));
  EXPECT_EQ(e.GetErrorCount(), 20);
  EXPECT_STREQ(e.GetDict()->GetVar("arg")->Text(), "value");
}

TEST(ErrorWire, HostilePackedTextForms) {
  using namespace std::string_literals;
  // Numbers end in a NUL: severity, one more number, count, then a code and an offset per message,
  // then the block length and the block. The literals are split after each "\0" because a digit
  // directly behind it would join the octal escape, and the s suffix keeps the NULs. In the
  // argument case the block is 10 bytes: "a %s b", a NUL and "arg", which formats as "a arg b".
  struct Case {
    const char* name;
    std::string bytes;
    ErrorSeverity severity;
    int count;
    const char* text;
  } cases[] = {
      {"nothing", "", E_EMPTY, 0, ""},
      {"no digits", "x\0"s, E_EMPTY, 0, ""},
      {"severity 12", "12\0" "1\0" "1\0" "5\0" "0\0" "3\0abc"s, E_FATAL, 1, "abc"},
      {"count beyond the input", "3\0" "1\0" "99999999\0"s, E_FAILED, 0, ""},
      {"offset outside the block", "3\0" "1\0" "1\0" "5\0" "77\0" "3\0abc"s, E_FAILED, 1, ""},
      {"block length beyond the input", "3\0" "1\0" "1\0" "5\0" "0\0" "999\0abc"s, E_FAILED, 1, "abc"},
      {"negative block length", "3\0" "1\0" "1\0" "5\0" "0\0" "-4\0abc"s, E_FAILED, 1, ""},
      {"placeholder with an argument", "3\0" "1\0" "1\0" "5\0" "0\0" "10\0a %s b\0arg"s, E_FAILED, 1,
       "a arg b"},
      {"placeholder without an argument", "3\0" "1\0" "1\0" "5\0" "0\0" "3\0a %"s, E_FAILED, 1, "a "},
      {"huge number", "99999999999999999999\0"s, E_FATAL, 0, ""},
  };
  for (const auto& c : cases) {
    Error e;
    e.UnMarshall0(Bytes(c.bytes));
    EXPECT_EQ(e.GetSeverity(), c.severity) << c.name;
    EXPECT_EQ(e.GetErrorCount(), c.count) << c.name;
    // Without a message there is no text to compare; severity and count have already been checked.
    if (c.count) {
      EXPECT_EQ(PlainText(e), c.text) << c.name;
    }
  }
}

TEST(ErrorWire, EscapePercentsFromAnOffset) {
  StrBuf buf("%a%%");
  // Offset 1 leaves the leading percent sign alone and doubles the two after the "a", so text
  // already in the buffer is not escaped again.
  Error::EscapePercents(buf, 1);
  EXPECT_STREQ(buf.Text(), "%a%%%%");
}

}  // namespace
