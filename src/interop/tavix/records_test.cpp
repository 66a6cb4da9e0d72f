/*
 * Tests three conversions: result dictionaries and messages into typed records, records into
 * protobuf messages, and records into YAML, BSON, JSON and MessagePack bytes. The protobuf part
 * rests on two visitors that a record's Fields method calls once per field. Sample first writes
 * values into the record, ToProto then builds the message, and Check walks the same record again,
 * looking up each field in the message by name through reflection. Because the expected values are
 * read from the record itself, Sample must run before ToProto, and the record must not change
 * between ToProto and Check.
 */
#include "interop/tavix/records.h"

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/builtins/color.h"
#include "core/print/marshal.h"

namespace tavix {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Several dictionary keys can feed one field, and a later key overrides an earlier one if it is
// present at all, even with an empty value. With rev "3" and workRev "" the field ends up empty,
// not "3". UnmarshalQ7 returns something that tests false when it succeeds, hence the EXPECT_FALSE
// around each call.
TEST(FillRule, LastPresentKeyWins) {
  struct Case {
    const char* name;
    Dictionary dict;
    std::string rev;
  };
  const Case cases[] = {
      {"both", {{"rev", "3"}, {"workRev", "4"}}, "4"},
      {"rev alone", {{"rev", "3"}}, "3"},
      {"empty workRev still wins", {{"rev", "3"}, {"workRev", ""}}, ""},
      {"neither", {{"other", "x"}}, "kept"},
  };
  for (const Case& c : cases) {
    Q7FileResponse file;
    // The preset value separates a key that is absent, which leaves the field alone, from a key
    // that is present but empty, which overwrites it.
    file.Rev = "kept";
    EXPECT_FALSE(UnmarshalQ7(c.dict, file));
    EXPECT_EQ(file.Rev, c.rev) << c.name;
  }
  Q7ClientsResponse client;
  EXPECT_FALSE(UnmarshalQ7({{"client", "a"}, {"Client", "b"}, {"Root", "/w"}}, client));
  EXPECT_EQ(client.Client, "b");
  EXPECT_EQ(client.Root, "/w");
  Q7InfoResponse info;
  EXPECT_FALSE(UnmarshalQ7({{"serverID", "a"}, {"ServerID", "b"}, {"serverLicense-ip", "1.2.3.4"}}, info));
  EXPECT_EQ(info.ServerID, "b");
  EXPECT_EQ(info.ServerLicenseip, "1.2.3.4");
  // The plain key fromFile does not fill FromFile; the key with the suffix 0 does. The same record
  // is used for both calls, so the first call has to leave the field empty for its check to mean
  // anything.
  Q7StatusResponse status;
  EXPECT_FALSE(UnmarshalQ7({{"fromFile", "x"}}, status));
  EXPECT_EQ(status.FromFile, "");
  EXPECT_FALSE(UnmarshalQ7({{"fromFile0", "y"}, {"endFromRev0", "#2"}}, status));
  EXPECT_EQ(status.FromFile, "y");
  EXPECT_EQ(status.EndFromRev, "#2");
}

// Keys the fill rule does not map are ignored without an error, so a dictionary made up only of
// such keys still unmarshals successfully. An otherOpen count of "2" does not create any entries
// in OtherOpens.
TEST(FillRule, NoKnownKeysLeavesEverythingEmpty) {
  Q7FstatResponse record;
  EXPECT_FALSE(UnmarshalQ7({{"isMapped", ""}, {"otherOpen", "2"}, {"unrelated", "x"}}, record));
  EXPECT_EQ(record.DepotFile, "");
  EXPECT_FALSE(record.IsMapped) << "set by the file status operation, not the fill rule";
  EXPECT_TRUE(record.OtherOpens.empty());
}

// Builds a message whose lines all carry the severity of the message itself, so a test only has to
// list code and text pairs.
q7::Q7Message message(int severity, std::vector<std::pair<uint32_t, std::string>> lines) {
  q7::Q7Message m;
  m.severity = severity;
  for (auto& [code, text] : lines) m.lines.push_back({severity, code, text});
  return m;
}

// Of the seven results, the three dictionaries become Records in their original order and the one
// message goes to Messages. The data and track results add nothing to either list and do not make
// the call fail.
TEST(Unpack, SplitsMessagesAndRecordsInOrder) {
  std::vector<Q7Result> results = {
      Dictionary{{"depotFile", "//d/1"}},      q7::Q7Data{"text"},
      message(q7::Q7MESSAGE_INFO, {{0x3A1C7, "a"}, {0, "b"}, {0, "c"}}),
      Dictionary{{"depotFile", "//d/2"}},      q7::Q7Track{"track"},
      Dictionary{{"depotFile", "//d/3"}},      q7::Q7Data{"more"},
  };
  auto unpacked = UnpackQ7Response<Q7FileResponse>(results);
  ASSERT_TRUE(unpacked.ok());
  ASSERT_EQ(unpacked->Records.size(), 3u);
  EXPECT_EQ(unpacked->Records[2].DepotFile, "//d/3");
  ASSERT_EQ(unpacked->Messages.size(), 1u);
  const TavixMessage& m = unpacked->Messages[0];
  EXPECT_EQ(m.SeverityString, "info");
  // Both numbers come from the first line's code, 0x3A1C7; the other two lines have code 0.
  // Dropping the leading 3 gives the unique code 0xA1C7, and the subcode keeps just the lowest
  // bits, 0x1C7. The texts of all lines are joined with newlines.
  EXPECT_EQ(m.SubCode, 0x1C7);
  EXPECT_EQ(m.UniqueCode, 0xA1C7);
  EXPECT_EQ(m.Message, "a\nb\nc");
  EXPECT_EQ(UnpackQ7ResponseMessages(results).size(), 1u);
  EXPECT_EQ(ToTavixMessage(message(7, {{0, "x"}})).SeverityString, "unknown");
}

// An empty result list is an error, but a list that starts with a message is not: the call
// succeeds with an empty record, and the dictionary in second place is not used. A caller
// therefore can't take success to mean that a record was found.
TEST(Unpack, FirstLooksAtTheFirstResultOnly) {
  auto empty = UnpackFirstQ7Response<Q7InfoResponse>({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "No content in q7 result.");
  auto warned = UnpackFirstQ7Response<Q7InfoResponse>(
      {message(q7::Q7MESSAGE_WARN, {{0, "w"}}), Dictionary{{"serverName", "s"}}});
  ASSERT_TRUE(warned.ok());
  EXPECT_EQ(warned->ServerName, "");
  auto first = UnpackFirstQ7Response<Q7InfoResponse>({Dictionary{{"serverName", "s"}}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->ServerName, "s");
}

// The first column is as wide as the longest key plus two spaces. Here clientName has 10
// characters, so values start after 12, and "a" is followed by 11 spaces. The expected strings
// hold no colour codes, so colour is switched off first.
TEST(KeyValueTable, ColumnsFollowTheLongestKey) {
  builtins::SetColorEnabled(false);
  EXPECT_EQ(Q7DictAsKeyValueTable({{"a", "1"}, {"clientName", "x"}}),
            "Name        Value\n"
            "---         ---\n"
            "a           1\n"
            "clientName  x\n");
  // With no keys the column has width zero and no gap, so the two headings and their underlines
  // run together.
  EXPECT_EQ(Q7DictAsKeyValueTable({}), "NameValue\n------\n");
}

// --- protobuf forms ------------------------------------------------------------

// Gives every field of a record a value of its own: texts their field name,
// booleans true, numbers 7, one element in every list.
struct Sample {
  // Fields passes two names, the value and for some fields a further argument; only the first name
  // and the value matter here. The set overloads take non-const references, so an int field, for
  // example, does not convert silently to int64_t but fails to compile.
  template <class T>
  void operator()(std::string_view name, std::string_view, T& value, unsigned = 0) {
    set(name, value);
  }
  void set(std::string_view name, std::string& value) { value = std::string(name) + "-value"; }
  // True here and 7 below differ from the protobuf defaults false and 0, so a field that ToProto
  // skipped shows up in Check.
  void set(std::string_view, bool& value) { value = true; }
  void set(std::string_view, int64_t& value) { value = 7; }
  void set(std::string_view name, std::vector<std::string>& values) { values = {std::string(name)}; }
  // Two elements instead of one, with different change texts, let Check look at the second and so
  // confirm that the list is converted past its start.
  void set(std::string_view, std::vector<repo::VersionExchange>& values) {
    values = {{builtins::Hash(), "12", repo::ExchangeType_Sync}, {builtins::Hash(), "13", repo::ExchangeType_Submit}};
  }
  template <builtins::Record R>
  void set(std::string_view, std::vector<R>& values) {
    // The list needs one real element before its fields can be visited; the inner Sample then
    // fills that element recursively.
    values.resize(1);
    Sample inner;
    values[0].Fields(inner);
  }
  template <builtins::Record R>
  void set(std::string_view, R& record) {
    Sample inner;
    record.Fields(inner);
  }
};

// Checks that every field of the record arrived in the message field of the
// same name.
struct Check {
  // Not owned. The message must outlive this visitor; nested visitors point into submessages held
  // by the outer message.
  const Message* message;
  template <class T>
  void operator()(std::string_view name, std::string_view, T& value, unsigned = 0) {
    // Traces nest with the recursion, so a failure deep inside a record prints the whole path of
    // message and field names.
    SCOPED_TRACE(std::string(message->GetDescriptor()->name()) + "." + std::string(name));
    const FieldDescriptor* field = message->GetDescriptor()->FindFieldByName(std::string(name));
    // A failed ASSERT leaves only this call, which keeps the null descriptor away from reflection
    // while Fields goes on to the remaining fields.
    ASSERT_NE(field, nullptr) << "no message field of that name";
    check(field, value);
  }
  void check(const FieldDescriptor* field, const std::string& value) {
    EXPECT_EQ(message->GetReflection()->GetString(*message, field), value);
  }
  void check(const FieldDescriptor* field, bool value) {
    EXPECT_EQ(message->GetReflection()->GetBool(*message, field), value);
  }
  // Reflection getters insist on the exact field type, so this also requires the message field to
  // be declared int64.
  void check(const FieldDescriptor* field, int64_t value) {
    EXPECT_EQ(message->GetReflection()->GetInt64(*message, field), value);
  }
  void check(const FieldDescriptor* field, const std::vector<std::string>& values) {
    // The size check comes first because reading element 0 of an empty repeated field is not
    // allowed.
    ASSERT_EQ(message->GetReflection()->FieldSize(*message, field), int(values.size()));
    EXPECT_EQ(message->GetReflection()->GetRepeatedString(*message, field, 0), values[0]);
  }
  // The reference is non-const on purpose: with a const one, the template for lists of records
  // below would be the better match for any element type that satisfies Record.
  void check(const FieldDescriptor* field, std::vector<repo::VersionExchange>& values) {
    ASSERT_EQ(message->GetReflection()->FieldSize(*message, field), int(values.size()));
    const Message& second = message->GetReflection()->GetRepeatedMessage(*message, field, 1);
    EXPECT_EQ(second.GetReflection()->GetString(second, second.GetDescriptor()->FindFieldByName("Change")), "13");
  }
  template <builtins::Record R>
  void check(const FieldDescriptor* field, std::vector<R>& values) {
    ASSERT_EQ(message->GetReflection()->FieldSize(*message, field), int(values.size()));
    Check inner{&message->GetReflection()->GetRepeatedMessage(*message, field, 0)};
    values[0].Fields(inner);
  }
  template <builtins::Record R>
  void check(const FieldDescriptor* field, R& record) {
    // Presence has to be tested separately, since GetMessage returns a default instance for an
    // unset submessage.
    ASSERT_TRUE(message->GetReflection()->HasField(*message, field));
    Check inner{&message->GetReflection()->GetMessage(*message, field)};
    record.Fields(inner);
  }
};

// Fills a default-constructed record, converts it and compares the two. A field added to a
// record's Fields is covered without a change here, but a new record type needs its own line in
// the test below.
template <class T>
void expectEveryFieldConverted() {
  T record;
  Sample sample;
  record.Fields(sample);
  auto message = record.ToProto();
  Check check{&message};
  record.Fields(check);
}

TEST(ToProto, EveryFieldLandsInItsNamesake) {
  expectEveryFieldConverted<Q7FileResponse>();
  expectEveryFieldConverted<Q7ChangesResponse>();
  expectEveryFieldConverted<Q7ClientsResponse>();
  expectEveryFieldConverted<Q7StreamResponse>();
  expectEveryFieldConverted<Q7DepotResponse>();
  expectEveryFieldConverted<Q7SyncFileResponse>();
  expectEveryFieldConverted<Q7ResolveResponse>();
  expectEveryFieldConverted<Q7ResolvePreviewResponse>();
  expectEveryFieldConverted<Q7LockResponse>();
  expectEveryFieldConverted<Q7ReopenResponse>();
  expectEveryFieldConverted<Q7RevertResponse>();
  expectEveryFieldConverted<Q7OpenedResponse>();
  expectEveryFieldConverted<Q7FstatResponseOtherOpen>();
  expectEveryFieldConverted<Q7FstatResponse>();
  expectEveryFieldConverted<Q7InfoResponse>();
  expectEveryFieldConverted<Q7ServerInfo>();
  expectEveryFieldConverted<CmdLogin>();
  expectEveryFieldConverted<CmdGetEnvs>();
  expectEveryFieldConverted<CmdGetLock>();
  expectEveryFieldConverted<CmdGetLocks>();
  expectEveryFieldConverted<CmdCreateLockFailedLock>();
  expectEveryFieldConverted<CmdCreateLock>();
  expectEveryFieldConverted<CmdRemoveLock>();
  expectEveryFieldConverted<CmdRemoveReadonly>();
  expectEveryFieldConverted<CmdRelease>();
  expectEveryFieldConverted<CmdResolve>();
  expectEveryFieldConverted<CmdCheckout>();
  expectEveryFieldConverted<CmdUpdateChangelist>();
  expectEveryFieldConverted<CmdReconcileVersionFiles>();
  expectEveryFieldConverted<CmdReconcileVersion>();
  expectEveryFieldConverted<CmdSubmitChangelist>();
  expectEveryFieldConverted<CmdSync>();
  expectEveryFieldConverted<CmdFetchSync>();
  expectEveryFieldConverted<CmdGetChangelist>();
  expectEveryFieldConverted<CmdGetChangelists>();
  expectEveryFieldConverted<CmdGetClients>();
  expectEveryFieldConverted<CmdGetDepots>();
  expectEveryFieldConverted<CmdGetStreams>();
  expectEveryFieldConverted<CmdGetConflicts>();
  expectEveryFieldConverted<CmdGetQ7Fstat>();
  expectEveryFieldConverted<CmdGetOpened>();
  expectEveryFieldConverted<CmdGetInfo>();
  expectEveryFieldConverted<CmdQ7Servers>();
}

// Nested messages are marked present even when the nested record holds only defaults, so a reader
// of the message can't use has_info and the like to tell whether there was any content.
TEST(ToProto, EmptyNestedRecordsAreStillSet) {
  protoapi::ProtoCmdGetInfo info = CmdGetInfo{}.ToProto();
  EXPECT_TRUE(info.has_info());
  EXPECT_TRUE(info.has_currentchange());
  EXPECT_TRUE(info.has_activestream());
  EXPECT_TRUE(info.has_basestream());
  EXPECT_EQ(info.highestchange(), 0);
  CmdCreateLockFailedLock failed;
  failed.Reason = 5;
  protoapi::ProtoCmdCreateLockFailedLock converted = failed.ToProto();
  EXPECT_EQ(converted.reason(), 5);
  EXPECT_TRUE(converted.has_file());
}

// Reveal is off unless set, and ToProto then leaves the ticket empty while still writing the port.
// Setting it on the same entry makes the next conversion include the ticket.
TEST(Tickets, TheTicketIsWrittenOnlyWhenAskedFor) {
  Q7TicketFileEntry entry{"ssl:host:1666", "alice", "SECRET"};
  EXPECT_EQ(entry.ToProto().ticket(), "");
  EXPECT_EQ(entry.ToProto().port(), "ssl:host:1666");
  entry.Reveal = true;
  protoapi::ProtoQ7TicketFileEntry shown = entry.ToProto();
  EXPECT_EQ(shown.ticket(), "SECRET");
  EXPECT_EQ(shown.user(), "alice");
}

TEST(OutputKeys, RecordsOfJsonKeysOnlyUseLowerCaseNamesInYamlAndBson) {
  TavixMessage message{2, "warning", 17, 6417, "careful"};
  Q7SyncResponse sync{"12", "3", "2048"};
  Q7UsersResponse user{"alice", "1", "2", "Alice A", "a@x", "standard", ""};
  // Only two fields are set. The YAML case expects the empty EndFromRev to be left out, while the
  // BSON case expects clientfile to appear although it was never filled.
  Q7StatusResponse status;
  status.WorkRev = "4";
  status.FromFile = "//d/old";
  Q7FileResponse file;
  file.DepotFile = "//d/a";
  struct Case {
    std::string format;
    builtins::Result<std::string> bytes;
    std::vector<std::string> present, absent;
  };
  // BSON keys end with a NUL byte, YAML keys with a colon.
  using namespace std::string_literals;
  // The s suffix keeps the trailing NUL in the BSON keys; a plain literal would be cut off there,
  // and the search would also match longer names that start with the key. Searches are
  // case-sensitive, which is what tells severitycode from severityCode.
  Case cases[] = {
      {"yaml", print::marshalFormat(message, "yaml"), {"severitycode:", "severitystring:", "uniquecode:"},
       {"severityCode", "uniqueCode"}},
      {"bson", print::marshalFormat(message, "bson"), {"severitycode\0"s, "subcode\0"s}, {"severityCode"}},
      {"yaml", print::marshalFormat(sync, "yaml"), {"totalfilecount:", "totalfilesize:"}, {"totalFileCount"}},
      {"bson", print::marshalFormat(sync, "bson"), {"totalfilecount\0"s}, {"totalFileCount"}},
      {"yaml", print::marshalFormat(user, "yaml"), {"fullname:", "email:"}, {"FullName"}},
      {"yaml", print::marshalFormat(status, "yaml"), {"workrev:", "fromfile:"}, {"workRev", "endfromrev"}},
      {"bson", print::marshalFormat(status, "bson"), {"workrev\0"s, "clientfile\0"s}, {"workRev"}},
      // JSON keeps the declared keys, MessagePack the field names.
      {"json", print::marshalFormat(message, "json"), {"\"severityCode\""}, {"severitycode"}},
      {"msgpack", print::marshalFormat(sync, "msgpack"), {"TotalFileCount"}, {"totalfilecount"}},
      // Other records keep their declared keys everywhere.
      {"yaml", print::marshalFormat(file, "yaml"), {"depotFile:"}, {"depotfile"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Guards the dereferences below. A failure here ends the whole test, so the cases after it are
    // not checked.
    ASSERT_TRUE(c.bytes.ok()) << c.bytes.error().Message();
    for (const std::string& key : c.present) EXPECT_NE(c.bytes->find(key), std::string::npos) << key << " in " << *c.bytes;
    for (const std::string& key : c.absent) EXPECT_EQ(c.bytes->find(key), std::string::npos) << key << " in " << *c.bytes;
  }
}

}  // namespace
}  // namespace tavix
