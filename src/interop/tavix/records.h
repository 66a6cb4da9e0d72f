// Typed response records: what the commands read instead of the server's raw
// dictionaries, and the result records they assemble from them.
//
// Each record declares its fields once for output (`Fields`, see
// core/builtins/record.h) and, when the server fills it, the server keys of
// each field (`Q7Fields`). A server-key list is comma-separated and read in
// order by the fill rule, so when several listed keys are present the last
// one wins ("rev,workRev" takes "workRev"). Fields without server keys are
// set by the command that builds the record.
//
// Every text stays exactly as the server sent it: change numbers, revisions,
// sizes and times are never parsed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/record.h"
#include "core/builtins/throw.h"
#include "core/protoapi/tavix.pb.h"
#include "core/repo/refs.h"
#include "q7/q7.h"

namespace tavix {

using builtins::kOmitEmpty;
using builtins::kPrintOmitEmpty;
using q7::Dictionary;
using q7::Q7Result;

// One server message as the commands see it.
struct TavixMessage {
  static constexpr std::string_view kTypeName = "tavix.TavixMessage";
  // The records here that set this flag are the ones without a ToProto, so they have no protobuf
  // form.
  static constexpr bool kJsonKeysOnly = true;
  // The three codes start at 0, which is also what ToTavixMessage leaves in SubCode and UniqueCode
  // for a message without lines.
  int64_t SeverityCode = 0;
  std::string SeverityString;
  int64_t SubCode = 0;
  int64_t UniqueCode = 0;
  std::string Message;
  template <class V>
  void Fields(V& v) {
    v("SeverityCode", "severityCode", SeverityCode);
    v("SeverityString", "severityString", SeverityString);
    v("SubCode", "subCode", SubCode);
    v("UniqueCode", "uniqueCode", UniqueCode);
    v("Message", "message", Message);
  }
};

// The message of a result: severity, the codes of its first line, all lines.
TavixMessage ToTavixMessage(const q7::Q7Message& message);

// --- records filled from server dictionaries --------------------------------

struct Q7FileResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7FileResponse";
  std::string Action, ClientFile, DepotFile, Rev, Type;
  template <class V>
  void Fields(V& v) {
    // The first argument is the name that ProtoFiller looks up in the protobuf message, the second
    // the key used for output. A name the schema lacks is skipped without an error, so a renamed
    // field must be renamed in the schema too.
    v("Action", "action", Action);
    // The flag is the optional fourth argument of a visitor. ProtoFiller takes it but does not use
    // it, so the protobuf form sets this text even when it is empty.
    v("ClientFile", "clientFile", ClientFile, kOmitEmpty);
    v("DepotFile", "depotFile", DepotFile);
    v("Rev", "rev", Rev);
    v("Type", "type", Type, kOmitEmpty);
  }
  template <class V>
  void Q7Fields(V& v) {
    // Here the first argument is a list of server keys and the second the member they fill. Lookup
    // is case-sensitive, and a member whose keys are all missing stays as it was.
    v("action", Action);
    v("clientFile", ClientFile);
    v("depotFile", DepotFile);
    // A dictionary with rev 3 and workRev 4 gives Rev 4; with rev alone it gives 3. Swapping the
    // two keys would turn that round.
    v("rev,workRev", Rev);
    v("type", Type);
  }
  // Defined through the TAVIX_TO_PROTO list in proto.cpp. A new record with this method needs an
  // entry there and a message named Proto plus the record's name.
  protoapi::ProtoQ7FileResponse ToProto() const;
};

struct Q7ChangesResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7ChangesResponse";
  // Change numbers and times are texts, so comparing them directly gives text order: 10 sorts
  // before 9. An empty text can mean that the server left the key out or that it sent an empty
  // value.
  std::string Change, ChangeType, Client, Desc, OldChange, Path, Status, Time, User;
  template <class V>
  void Fields(V& v) {
    v("Change", "change", Change);
    v("ChangeType", "changeType", ChangeType);
    v("Client", "client", Client);
    v("Desc", "desc", Desc);
    v("OldChange", "oldChange", OldChange);
    v("Path", "path", Path);
    v("Status", "status", Status);
    v("Time", "time", Time);
    v("User", "user", User);
  }
  template <class V>
  void Q7Fields(V& v) {
    // Server keys and output keys are the same in this record, but they are separate contracts:
    // the keys here must follow the server, those in Fields the readers of the output.
    v("change", Change);
    v("changeType", ChangeType);
    v("client", Client);
    v("desc", Desc);
    v("oldChange", OldChange);
    v("path", Path);
    v("status", Status);
    v("time", Time);
    v("user", User);
  }
  protoapi::ProtoQ7ChangesResponse ToProto() const;
};

// A client workspace, from a listing or from a client spec form.
struct Q7ClientsResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7ClientsResponse";
  std::string Access, Backup, Client, Description, Host, LineEnd, Options, Owner, Root, Stream, SubmitOptions, Type,
      Update;
  template <class V>
  void Fields(V& v) {
    v("Access", "access", Access);
    v("Backup", "backup", Backup);
    v("Client", "client", Client);
    v("Description", "description", Description);
    v("Host", "host", Host);
    v("LineEnd", "lineEnd", LineEnd);
    v("Options", "options", Options);
    v("Owner", "owner", Owner);
    v("Root", "root", Root);
    v("Stream", "stream", Stream);
    v("SubmitOptions", "submitOptions", SubmitOptions);
    v("Type", "type", Type);
    v("Update", "update", Update);
  }
  template <class V>
  void Q7Fields(V& v) {
    // These keys start with a capital, unlike those of a changelist or a file. The spelling must
    // match the server's exactly, since a wrong case leaves the member empty without any error.
    v("Access", Access);
    v("Backup", Backup);
    // The two sources of this record spell the client's name differently, so both keys are listed.
    // If one dictionary holds both, Client wins because it is read last.
    v("client,Client", Client);
    v("Description", Description);
    v("Host", Host);
    v("LineEnd", LineEnd);
    v("Options", Options);
    v("Owner", Owner);
    v("Root", Root);
    v("Stream", Stream);
    v("SubmitOptions", SubmitOptions);
    v("Type", Type);
    v("Update", Update);
  }
  protoapi::ProtoQ7ClientsResponse ToProto() const;
};

struct Q7StreamResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7StreamResponse";
  // Yes-or-no answers such as FirmerThanParent stay texts as well. A caller has to compare them
  // with the server's own words; a test for a non-empty text would take a negative answer as a
  // positive one.
  std::string Access, BaseParent, ChangeFlowsFromParent, ChangeFlowsToParent, Desc, FirmerThanParent, Name, Options,
      Owner, Parent, ParentView, Stream, Type, Update;
  template <class V>
  void Fields(V& v) {
    v("Access", "access", Access);
    v("BaseParent", "baseParent", BaseParent);
    v("ChangeFlowsFromParent", "changeFlowsFromParent", ChangeFlowsFromParent);
    v("ChangeFlowsToParent", "changeFlowsToParent", ChangeFlowsToParent);
    v("Desc", "desc", Desc);
    v("FirmerThanParent", "firmerThanParent", FirmerThanParent);
    v("Name", "name", Name);
    v("Options", "options", Options);
    v("Owner", "owner", Owner);
    v("Parent", "parent", Parent);
    v("ParentView", "parentView", ParentView);
    v("Stream", "stream", Stream);
    v("Type", "type", Type);
    v("Update", "update", Update);
  }
  template <class V>
  void Q7Fields(V& v) {
    // The spelling is mixed within this one record: Parent has a capital while baseParent and
    // firmerThanParent do not. Bringing them into line would stop the lookup from finding them.
    v("Access", Access);
    v("baseParent", BaseParent);
    v("changeFlowsFromParent", ChangeFlowsFromParent);
    v("changeFlowsToParent", ChangeFlowsToParent);
    v("desc", Desc);
    v("firmerThanParent", FirmerThanParent);
    v("Name", Name);
    v("Options", Options);
    v("Owner", Owner);
    v("Parent", Parent);
    v("ParentView", ParentView);
    v("Stream", Stream);
    v("Type", Type);
    v("Update", Update);
  }
  protoapi::ProtoQ7StreamResponse ToProto() const;
};

struct Q7DepotResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7DepotResponse";
  // All six are filled from the depot's dictionary, Time included, which is passed on as the
  // server's text and not turned into a date.
  std::string Depth, Desc, Map, Name, Time, Type;
  template <class V>
  void Fields(V& v) {
    v("Depth", "depth", Depth);
    v("Desc", "desc", Desc);
    v("Map", "map", Map);
    v("Name", "name", Name);
    v("Time", "time", Time);
    v("Type", "type", Type);
  }
  template <class V>
  void Q7Fields(V& v) {
    v("depth", Depth);
    v("desc", Desc);
    v("map", Map);
    v("name", Name);
    v("time", Time);
    v("type", Type);
  }
  protoapi::ProtoQ7DepotResponse ToProto() const;
};

struct Q7UsersResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7UsersResponse";
  static constexpr bool kJsonKeysOnly = true;
  std::string User, Update, Access, FullName, Email, Type, Password;
  template <class V>
  void Fields(V& v) {
    v("User", "user", User);
    v("Update", "update", Update);
    v("Access", "access", Access);
    // The output key is fullname in lower case throughout, although the server key is FullName.
    // Readers of the output depend on this spelling.
    v("FullName", "fullname", FullName);
    v("Email", "email", Email);
    v("Type", "type", Type);
    // The key stays in the output, but UnmarshalQ7 has no server key for it, so a freshly filled
    // record shows an empty text here.
    v("Password", "password", Password);
  }
  template <class V>
  void Q7Fields(V& v) {
    v("User", User);
    v("Update", Update);
    v("Access", Access);
    v("FullName", FullName);
    v("Email", Email);
    v("Type", Type);
    // "Password" is left out on purpose: whatever the server says about a
    // user's password never reaches output.
  }
};

// The summary dictionary of a sync, a sync preview or a flush.
struct Q7SyncResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7SyncResponse";
  static constexpr bool kJsonKeysOnly = true;
  // Totals are texts as well, so an absent total (empty) can be told apart from a total of 0.
  std::string Change, TotalFileCount, TotalFileSize;
  template <class V>
  void Fields(V& v) {
    v("Change", "change", Change);
    v("TotalFileCount", "totalFileCount", TotalFileCount);
    v("TotalFileSize", "totalFileSize", TotalFileSize);
  }
  template <class V>
  void Q7Fields(V& v) {
    v("change", Change);
    v("totalFileCount", TotalFileCount);
    v("totalFileSize", TotalFileSize);
  }
};

struct Q7SyncFileResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7SyncFileResponse";
  std::string Action, ClientFile, DepotFile, FileSize, Rev;
  template <class V>
  void Fields(V& v) {
    v("Action", "action", Action);
    v("ClientFile", "clientFile", ClientFile);
    v("DepotFile", "depotFile", DepotFile);
    v("FileSize", "fileSize", FileSize);
    v("Rev", "rev", Rev);
  }
  template <class V>
  void Q7Fields(V& v) {
    v("action", Action);
    v("clientFile", ClientFile);
    v("depotFile", DepotFile);
    v("fileSize", FileSize);
    // Only rev is read here, unlike in Q7FileResponse, where workRev takes precedence. A workRev
    // in a sync dictionary is ignored.
    v("rev", Rev);
  }
  protoapi::ProtoQ7SyncFileResponse ToProto() const;
};

struct Q7ResolveResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7ResolveResponse";
  // Describes one resolved file by its source, its target and the way it was resolved. CmdResolve
  // holds a list of these and keeps skipped files apart as plain texts.
  std::string FromFile, How, ToFile;
  template <class V>
  void Fields(V& v) {
    v("FromFile", "fromFile", FromFile);
    v("How", "how", How);
    v("ToFile", "toFile", ToFile);
  }
  template <class V>
  void Q7Fields(V& v) {
    v("fromFile", FromFile);
    v("how", How);
    v("toFile", ToFile);
  }
  protoapi::ProtoQ7ResolveResponse ToProto() const;
};

struct Q7ResolvePreviewResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7ResolvePreviewResponse";
  // StartFromRev and EndFromRev are kept as two separate texts, exactly as received. Code that
  // needs to order or subtract them has to parse them first and allow for an empty text.
  std::string ClientFile, ContentResolveType, EndFromRev, FromFile, ResolveFlag, ResolveType, StartFromRev;
  template <class V>
  void Fields(V& v) {
    v("ClientFile", "clientFile", ClientFile);
    v("ContentResolveType", "contentResolveType", ContentResolveType);
    v("EndFromRev", "endFromRev", EndFromRev);
    v("FromFile", "fromFile", FromFile);
    v("ResolveFlag", "resolveFlag", ResolveFlag);
    v("ResolveType", "resolveType", ResolveType);
    v("StartFromRev", "startFromRev", StartFromRev);
  }
  template <class V>
  void Q7Fields(V& v) {
    v("clientFile", ClientFile);
    v("contentResolveType", ContentResolveType);
    v("endFromRev", EndFromRev);
    v("fromFile", FromFile);
    v("resolveFlag", ResolveFlag);
    v("resolveType", ResolveType);
    v("startFromRev", StartFromRev);
  }
  protoapi::ProtoQ7ResolvePreviewResponse ToProto() const;
};

struct Q7LockResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7LockResponse";
  // Only the depot path is kept; the other keys of the dictionary are ignored, as no field lists
  // them.
  std::string DepotFile;
  template <class V>
  void Fields(V& v) {
    v("DepotFile", "depotFile", DepotFile);
  }
  template <class V>
  void Q7Fields(V& v) {
    v("depotFile", DepotFile);
  }
  protoapi::ProtoQ7LockResponse ToProto() const;
};

struct Q7ReopenResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7ReopenResponse";
  // WorkRev is a field of its own here and has no fallback to rev. It stays empty when the server
  // sends only rev.
  std::string Change, DepotFile, Type, WorkRev;
  template <class V>
  void Fields(V& v) {
    v("Change", "change", Change);
    v("DepotFile", "depotFile", DepotFile);
    v("Type", "type", Type);
    v("WorkRev", "workRev", WorkRev);
  }
  template <class V>
  void Q7Fields(V& v) {
    v("change", Change);
    v("depotFile", DepotFile);
    v("type", Type);
    v("workRev", WorkRev);
  }
  protoapi::ProtoQ7ReopenResponse ToProto() const;
};

struct Q7RevertResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7RevertResponse";
  std::string Action, ClientFile, DepotFile, HaveRev, OldAction;
  bool Unlocked = false;  // set by the release command: the dictionary held "unlocked"
  template <class V>
  void Fields(V& v) {
    v("Action", "action", Action);
    v("ClientFile", "clientFile", ClientFile);
    v("DepotFile", "depotFile", DepotFile);
    v("HaveRev", "haveRev", HaveRev);
    v("OldAction", "oldAction", OldAction);
    v("Unlocked", "unlocked", Unlocked);
  }
  template <class V>
  void Q7Fields(V& v) {
    // Unlocked has no entry here because Filler writes to text members only. After UnmarshalQ7 it
    // is still false, and the code that holds the dictionary has to set it.
    v("action", Action);
    v("clientFile", ClientFile);
    v("depotFile", DepotFile);
    v("haveRev", HaveRev);
    v("oldAction", OldAction);
  }
  protoapi::ProtoQ7RevertResponse ToProto() const;
};

struct Q7OpenedResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7OpenedResponse";
  std::string Action, Change, Client, ClientFile, DepotFile, HaveRev;
  // A record made by UnmarshalQ7 alone reports false even for a file we have locked, because
  // presence flags are not part of Q7Fields.
  bool OurLock = false;  // set by the reader: the dictionary held "ourLock"
  std::string Rev, Type, User;
  template <class V>
  void Fields(V& v) {
    v("Action", "action", Action);
    v("Change", "change", Change);
    v("Client", "client", Client);
    v("ClientFile", "clientFile", ClientFile);
    v("DepotFile", "depotFile", DepotFile);
    v("HaveRev", "haveRev", HaveRev);
    v("OurLock", "ourLock", OurLock);
    v("Rev", "rev", Rev);
    v("Type", "type", Type);
    v("User", "user", User);
  }
  template <class V>
  void Q7Fields(V& v) {
    // HaveRev and Rev come from different keys and are not substituted for each other, so one can
    // be empty while the other is set.
    v("action", Action);
    v("change", Change);
    v("client", Client);
    v("clientFile", ClientFile);
    v("depotFile", DepotFile);
    v("haveRev", HaveRev);
    v("rev", Rev);
    v("type", Type);
    v("user", User);
  }
  protoapi::ProtoQ7OpenedResponse ToProto() const;
};

struct Q7StatusResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7StatusResponse";
  static constexpr bool kJsonKeysOnly = true;
  // FromFile and EndFromRev are declared last and have no value for a file whose dictionary lacks
  // their numbered keys.
  std::string Action, Change, ClientFile, DepotFile, LocalFile, Type, WorkRev, FromFile, EndFromRev;
  template <class V>
  void Fields(V& v) {
    v("Action", "action", Action);
    v("Change", "change", Change);
    v("ClientFile", "clientFile", ClientFile);
    v("DepotFile", "depotFile", DepotFile);
    v("LocalFile", "localFile", LocalFile);
    v("Type", "type", Type);
    v("WorkRev", "workRev", WorkRev);
    // The two flags are bits joined with |, so a visitor can test them one by one. They apply to
    // the two fields that are empty when the file has no source.
    v("FromFile", "fromFile", FromFile, kOmitEmpty | kPrintOmitEmpty);
    v("EndFromRev", "endFromRev", EndFromRev, kOmitEmpty | kPrintOmitEmpty);
  }
  template <class V>
  void Q7Fields(V& v) {
    v("action", Action);
    v("change", Change);
    v("clientFile", ClientFile);
    v("depotFile", DepotFile);
    v("localFile", LocalFile);
    v("type", Type);
    v("workRev", WorkRev);
    // The server numbers these keys, and only number 0 is read. A dictionary that also holds
    // fromFile1 loses that second source here.
    v("fromFile0", FromFile);
    v("endFromRev0", EndFromRev);
  }
};

// Another workspace's open of a file.
struct Q7FstatResponseOtherOpen {
  static constexpr std::string_view kTypeName = "tavix.Q7FstatResponseOtherOpen";
  // fstatRecords fills these three by position in the order action, change, open. All are texts,
  // so reordering them would still compile and would put values in the wrong members.
  std::string OtherAction, OtherChange, OtherOpen;
  template <class V>
  void Fields(V& v) {
    // There is no Q7Fields because the server keys carry the number of the open, such as
    // otherAction0, and a fixed key list cannot name them.
    v("OtherAction", "otherAction", OtherAction);
    v("OtherChange", "otherChange", OtherChange);
    v("OtherOpen", "otherOpen", OtherOpen);
  }
  protoapi::ProtoQ7FstatResponseOtherOpen ToProto() const;
};

// The state of one file. FileRelPath, IsMapped, OtherOpens and OurLock are
// completed by tavix::Fstat.
struct Q7FstatResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7FstatResponse";
  // UnmarshalQ7 fills these texts except FileRelPath, which is worked out from FileAbsPath and the
  // base directory afterwards. A record unpacked without that step has an empty FileRelPath.
  std::string Action, ActionOwner, Change, DepotFile, EffectiveComponentType, FileAbsPath, FileRelPath, HaveRev,
      HeadAction, HeadChange, HeadModTime, HeadRev, HeadTime, HeadType;
  bool IsMapped = false;
  // One entry per open counted by the server, in the order of its numbers. An entry may have empty
  // texts when its numbered keys were missing.
  std::vector<Q7FstatResponseOtherOpen> OtherOpens;
  bool OurLock = false;
  std::string PathPermissions, PathSource, PathType, Type, WorkRev;
  template <class V>
  void Fields(V& v) {
    v("Action", "action", Action);
    v("ActionOwner", "actionOwner", ActionOwner);
    v("Change", "change", Change);
    v("DepotFile", "depotFile", DepotFile);
    v("EffectiveComponentType", "effectiveComponentType", EffectiveComponentType);
    v("FileAbsPath", "fileAbsPath", FileAbsPath);
    v("FileRelPath", "fileRelPath", FileRelPath);
    v("HaveRev", "haveRev", HaveRev);
    v("HeadAction", "headAction", HeadAction);
    v("HeadChange", "headChange", HeadChange);
    v("HeadModTime", "headModTime", HeadModTime);
    v("HeadRev", "headRev", HeadRev);
    v("HeadTime", "headTime", HeadTime);
    v("HeadType", "headType", HeadType);
    v("IsMapped", "isMapped", IsMapped);
    // A list of records becomes one nested message per element in the protobuf form, in the same
    // order.
    v("OtherOpens", "otherOpens", OtherOpens);
    v("OurLock", "ourLock", OurLock);
    v("PathPermissions", "pathPermissions", PathPermissions);
    v("PathSource", "pathSource", PathSource);
    v("PathType", "pathType", PathType);
    v("Type", "type", Type);
    v("WorkRev", "workRev", WorkRev);
  }
  template <class V>
  void Q7Fields(V& v) {
    v("action", Action);
    v("actionOwner", ActionOwner);
    v("change", Change);
    v("depotFile", DepotFile);
    v("effectiveComponentType", EffectiveComponentType);
    // The one member here whose name differs from its server key: the dictionary calls it
    // clientFile, the output fileAbsPath. relativeToBase works on this value, so changing the key
    // would also empty FileRelPath.
    v("clientFile", FileAbsPath);
    v("haveRev", HaveRev);
    v("headAction", HeadAction);
    v("headChange", HeadChange);
    v("headModTime", HeadModTime);
    v("headRev", HeadRev);
    v("headTime", HeadTime);
    v("headType", HeadType);
    v("pathPermissions", PathPermissions);
    v("pathSource", PathSource);
    v("pathType", PathType);
    // Type and WorkRev stand beside HeadType and HeadRev and are not merged with them. An empty
    // Type therefore does not mean that HeadType is empty too.
    v("type", Type);
    v("workRev", WorkRev);
  }
  protoapi::ProtoQ7FstatResponse ToProto() const;
};

// The server information dictionary.
struct Q7InfoResponse {
  static constexpr std::string_view kTypeName = "tavix.Q7InfoResponse";
  // A new member needs just one more line in Both, as Fields and Q7Fields are both derived from
  // that table. Without the line it is neither filled nor written.
  std::string AllowStreamSpecInteg, CaseHandling, ClientAddress, ClientCase, ClientCwd, ClientHost, ClientLock,
      ClientName, ClientRoot, ClientStream, ExtensionsSupport, MaxParallel, MemoryManager, Monitor, ParentViewDefault,
      Password, PeerAddress, Security, ServerAddress, ServerCertExpires, ServerDate, ServerEncryption, ServerID,
      ServerLicense, ServerLicenseip, ServerName, ServerRoot, ServerServices, ServerUptime, ServerVersion,
      TransportInfo, Tzoffset, UnloadSupport, UserName;
  // Output key and server keys of every field, in declaration order.
  template <class V>
  void Both(V& v) {
    // The arguments are the member's name, its output key, its server keys and the member. The two
    // middle ones are often equal but must not be swapped: they differ for ServerID and
    // ServerLicenseip.
    v("AllowStreamSpecInteg", "allowStreamSpecInteg", "allowStreamSpecInteg", AllowStreamSpecInteg);
    v("CaseHandling", "caseHandling", "caseHandling", CaseHandling);
    v("ClientAddress", "clientAddress", "clientAddress", ClientAddress);
    v("ClientCase", "clientCase", "clientCase", ClientCase);
    v("ClientCwd", "clientCwd", "clientCwd", ClientCwd);
    v("ClientHost", "clientHost", "clientHost", ClientHost);
    v("ClientLock", "clientLock", "clientLock", ClientLock);
    v("ClientName", "clientName", "clientName", ClientName);
    v("ClientRoot", "clientRoot", "clientRoot", ClientRoot);
    v("ClientStream", "clientStream", "clientStream", ClientStream);
    v("ExtensionsSupport", "extensionsSupport", "extensionsSupport", ExtensionsSupport);
    v("MaxParallel", "maxParallel", "maxParallel", MaxParallel);
    v("MemoryManager", "memoryManager", "memoryManager", MemoryManager);
    v("Monitor", "monitor", "monitor", Monitor);
    v("ParentViewDefault", "parentViewDefault", "parentViewDefault", ParentViewDefault);
    v("Password", "password", "password", Password);
    v("PeerAddress", "peerAddress", "peerAddress", PeerAddress);
    v("Security", "security", "security", Security);
    v("ServerAddress", "serverAddress", "serverAddress", ServerAddress);
    v("ServerCertExpires", "serverCertExpires", "serverCertExpires", ServerCertExpires);
    v("ServerDate", "serverDate", "serverDate", ServerDate);
    v("ServerEncryption", "serverEncryption", "serverEncryption", ServerEncryption);
    // Two server spellings are accepted and ServerID wins when both are present. The output key is
    // serverId with a small d, which neither spelling matches.
    v("ServerID", "serverId", "serverID,ServerID", ServerID);
    v("ServerLicense", "serverLicense", "serverLicense", ServerLicense);
    // The server key contains a hyphen. Filler skips a key only when it is a lone hyphen, so this
    // one is looked up as usual.
    v("ServerLicenseip", "serverLicenseip", "serverLicense-ip", ServerLicenseip);
    v("ServerName", "serverName", "serverName", ServerName);
    v("ServerRoot", "serverRoot", "serverRoot", ServerRoot);
    v("ServerServices", "serverServices", "serverServices", ServerServices);
    v("ServerUptime", "serverUptime", "serverUptime", ServerUptime);
    v("ServerVersion", "serverVersion", "serverVersion", ServerVersion);
    v("TransportInfo", "transportInfo", "transportInfo", TransportInfo);
    v("Tzoffset", "tzoffset", "tzoffset", Tzoffset);
    v("UnloadSupport", "unloadSupport", "unloadSupport", UnloadSupport);
    v("UserName", "userName", "userName", UserName);
  }
  template <class V>
  void Fields(V& v) {
    // Drops the server keys and passes on the other three arguments, so an output visitor sees an
    // ordinary record. The lambda needs a name because Both takes its visitor by non-const
    // reference, which a temporary cannot bind to.
    auto out = [&v](std::string_view name, std::string_view key, std::string_view, std::string& field) {
      v(name, key, field);
    };
    Both(out);
  }
  template <class V>
  void Q7Fields(V& v) {
    // The reverse of the adapter in Fields: it keeps only the server keys and the member, the two
    // arguments that Filler expects.
    auto in = [&v](std::string_view, std::string_view, std::string_view keys, std::string& field) { v(keys, field); };
    Both(in);
  }
  protoapi::ProtoQ7InfoResponse ToProto() const;
};

// The result of a login or a ticket query.
struct CmdLogin {
  static constexpr std::string_view kTypeName = "tavix.CmdLogin";
  std::string AuthedBy, TicketExpiration, User;
  template <class V>
  void Fields(V& v) {
    // Left out by visitors that honour these flags when the server names no method. The other two
    // fields carry no flag and are passed on even when empty.
    v("AuthedBy", "authedBy", AuthedBy, kOmitEmpty | kPrintOmitEmpty);
    v("TicketExpiration", "ticketExpiration", TicketExpiration);
    v("User", "user", User);
  }
  template <class V>
  void Q7Fields(V& v) {
    // This record is filled straight from a dictionary by UnmarshalQ7, and its server keys are
    // capitalised while its output keys are not.
    v("AuthedBy", AuthedBy);
    v("TicketExpiration", TicketExpiration);
    v("User", User);
  }
  protoapi::ProtoCmdLogin ToProto() const;
};

// The result of a submit: the summary keys from whichever dictionaries carry
// them, and one record per submitted file.
struct CmdSubmitChangelist {
  static constexpr std::string_view kTypeName = "tavix.CmdSubmitChangelist";
  // One record can collect these from several dictionaries, since UnmarshalQ7 leaves a member
  // alone when its key is missing. A dictionary with change 12 followed by one with
  // submittedChange 15 gives both values; a key that comes twice keeps the later value.
  std::string Change, Locked, SubmittedChange;
  // Not reached by Q7Fields, so the command has to add the files itself. UnmarshalQ7 neither fills
  // nor clears this list.
  std::vector<Q7FileResponse> SubmittedFiles;
  template <class V>
  void Fields(V& v) {
    v("Change", "change", Change);
    v("Locked", "locked", Locked);
    v("SubmittedChange", "submittedChange", SubmittedChange);
    v("SubmittedFiles", "submittedFiles", SubmittedFiles);
  }
  template <class V>
  void Q7Fields(V& v) {
    v("change", Change);
    v("locked", Locked);
    v("submittedChange", SubmittedChange);
  }
  protoapi::ProtoCmdSubmitChangelist ToProto() const;
};

// --- result records that commands assemble ----------------------------------

struct CmdGetInfo {
  static constexpr std::string_view kTypeName = "tavix.CmdGetInfo";
  Q7InfoResponse Info;
  Q7ChangesResponse CurrentChange;
  // A number, unlike the change texts in the nested records, so it can be compared directly. It
  // stays 0 until the command sets it.
  int64_t HighestChange = 0;
  // The protobuf form contains both stream messages even when nothing was filled in. A reader
  // should test a field such as Stream for an empty text and not whether the message is there.
  Q7StreamResponse ActiveStream;
  Q7StreamResponse BaseStream;
  template <class V>
  void Fields(V& v) {
    v("Info", "info", Info);
    v("CurrentChange", "currentChange", CurrentChange);
    v("HighestChange", "highestChange", HighestChange);
    v("ActiveStream", "activeStream", ActiveStream);
    v("BaseStream", "baseStream", BaseStream);
  }
  protoapi::ProtoCmdGetInfo ToProto() const;
};

struct CmdGetChangelist {
  static constexpr std::string_view kTypeName = "tavix.CmdGetChangelist";
  // The same changelist can appear twice: as a number here and as the server's text in
  // Changelist.Change. Nothing in the record keeps the two in step, so whoever builds it must set
  // both.
  int64_t Change = 0;
  // These come from the repo types and not from the server's dictionaries. ProtoFiller converts
  // them with messages::ToProto instead of walking their fields.
  std::vector<repo::VersionExchange> Exchanges;
  Q7ChangesResponse Changelist;
  std::vector<Q7FileResponse> Files;
  template <class V>
  void Fields(V& v) {
    v("Change", "change", Change);
    v("Exchanges", "exchanges", Exchanges);
    v("Changelist", "changelist", Changelist);
    v("Files", "files", Files);
  }
  protoapi::ProtoCmdGetChangelist ToProto() const;
};

struct CmdGetChangelists {
  static constexpr std::string_view kTypeName = "tavix.CmdGetChangelists";
  // The list sits in a record of its own because a protobuf message cannot be a bare list. The
  // other list results below are built in the same way.
  std::vector<CmdGetChangelist> Changelists;
  template <class V>
  void Fields(V& v) {
    v("Changelists", "changelists", Changelists);
  }
  protoapi::ProtoCmdGetChangelists ToProto() const;
};

struct CmdGetClients {
  static constexpr std::string_view kTypeName = "tavix.CmdGetClients";
  // No clients gives an empty list, and the protobuf form then has no entries; the record itself
  // is still valid.
  std::vector<Q7ClientsResponse> Clients;
  template <class V>
  void Fields(V& v) {
    v("Clients", "clients", Clients);
  }
  protoapi::ProtoCmdGetClients ToProto() const;
};

struct CmdGetDepots {
  static constexpr std::string_view kTypeName = "tavix.CmdGetDepots";
  // Entries keep the order in which the command adds them. Neither the record nor its conversion
  // to protobuf sorts them or removes duplicates.
  std::vector<Q7DepotResponse> Depots;
  template <class V>
  void Fields(V& v) {
    v("Depots", "depots", Depots);
  }
  protoapi::ProtoCmdGetDepots ToProto() const;
};

struct CmdGetStreams {
  static constexpr std::string_view kTypeName = "tavix.CmdGetStreams";
  // Uses the same stream record as CmdGetInfo, so a change to the fields of Q7StreamResponse shows
  // in both results.
  std::vector<Q7StreamResponse> Streams;
  template <class V>
  void Fields(V& v) {
    v("Streams", "streams", Streams);
  }
  protoapi::ProtoCmdGetStreams ToProto() const;
};

// One entry of the tickets file. The ticket is a secret: it is written only
// when the command asked for tickets explicitly (`Reveal`); otherwise every
// format leaves it out, MessagePack and protobuf included.
struct Q7TicketFileEntry {
  static constexpr std::string_view kTypeName = "tavix.Q7TicketFileEntry";
  std::string Port, User, Ticket;
  // Off by default, so code that forgets to set it withholds the ticket. It belongs to the entry
  // and not to the list, and has to be set on each entry that may show its ticket.
  bool Reveal = false;  // not a field
  template <class V>
  void Fields(V& v) {
    v("Port", "port", Port);
    v("User", "user", User);
    // The test sits in the walk itself, so a visitor that goes through Fields does not see the
    // ticket at all unless Reveal is set. Moving it into one output format would expose the ticket
    // in the others. It also means that the number of fields differs between entries.
    if (Reveal) v("Ticket", "ticket", Ticket);
  }
  protoapi::ProtoQ7TicketFileEntry ToProto() const;
};

struct CmdGetTickets {
  static constexpr std::string_view kTypeName = "tavix.CmdGetTickets";
  // Has no switch for the tickets: each entry's own Reveal decides, and a list may mix entries
  // with and without a visible ticket.
  std::vector<Q7TicketFileEntry> Tickets;
  template <class V>
  void Fields(V& v) {
    v("Tickets", "tickets", Tickets);
  }
  protoapi::ProtoCmdGetTickets ToProto() const;
};

struct CmdGetConflicts {
  static constexpr std::string_view kTypeName = "tavix.CmdGetConflicts";
  // Holds preview records, which describe resolves still to be done. Finished ones are
  // Q7ResolveResponse records in CmdResolve.
  std::vector<Q7ResolvePreviewResponse> Conflicts;
  template <class V>
  void Fields(V& v) {
    v("Conflicts", "conflicts", Conflicts);
  }
  protoapi::ProtoCmdGetConflicts ToProto() const;
};

struct CmdGetQ7Fstat {
  static constexpr std::string_view kTypeName = "tavix.CmdGetQ7Fstat";
  // The records are complete only when they come from Fstat or fstatRecords. UnpackQ7Response
  // would leave the relative path, the two flags and the other opens unset.
  std::vector<Q7FstatResponse> Fstats;
  template <class V>
  void Fields(V& v) {
    v("Fstats", "fstats", Fstats);
  }
  protoapi::ProtoCmdGetQ7Fstat ToProto() const;
};

// Only for the protobuf form of the opened listing; its text forms print the
// bare list.
struct CmdGetOpened {
  static constexpr std::string_view kTypeName = "tavix.CmdGetOpened";
  // The elements are status records, not Q7OpenedResponse. They have FileAbsPath, where the opened
  // record has ClientFile.
  std::vector<Q7FstatResponse> Opened;
  template <class V>
  void Fields(V& v) {
    v("Opened", "opened", Opened);
  }
  protoapi::ProtoCmdGetOpened ToProto() const;
};

struct CmdGetLock {
  static constexpr std::string_view kTypeName = "tavix.CmdGetLock";
  // There are no server keys in this record, so UnmarshalQ7 does not accept it. The command that
  // builds it sets each member by hand, and one it forgets stays empty or false.
  std::string Action, Client, ClientFile, DepotFile;
  // The two flags are independent, and neither is derived from the other or from Action. Both
  // start as false.
  bool LockedForEdit = false;
  bool OurLock = false;
  // The relative and the absolute path are stored side by side and nothing here derives one from
  // the other, so they must be set from the same file.
  std::string RelPath, AbsPath, Type, User;
  template <class V>
  void Fields(V& v) {
    v("Action", "action", Action);
    v("Client", "client", Client);
    v("ClientFile", "clientFile", ClientFile);
    v("DepotFile", "depotFile", DepotFile);
    v("LockedForEdit", "lockedForEdit", LockedForEdit);
    v("OurLock", "ourLock", OurLock);
    v("RelPath", "relPath", RelPath);
    v("AbsPath", "absPath", AbsPath);
    v("Type", "type", Type);
    v("User", "user", User);
  }
  protoapi::ProtoCmdGetLock ToProto() const;
};

struct CmdGetLocks {
  static constexpr std::string_view kTypeName = "tavix.CmdGetLocks";
  std::vector<CmdGetLock> Locks;
  template <class V>
  void Fields(V& v) {
    v("Locks", "locks", Locks);
  }
  protoapi::ProtoCmdGetLocks ToProto() const;
};

struct CmdCreateLockFailedLock {
  static constexpr std::string_view kTypeName = "tavix.CmdCreateLockFailedLock";
  // The default 0 cannot be told apart from a reason of 0, so the code that reports a failure has
  // to set this explicitly.
  int64_t Reason = 0;
  // Carries the whole opened record, so a reader of the failure can see who has the file open
  // without asking the server again, provided the command filled it.
  Q7OpenedResponse File;
  template <class V>
  void Fields(V& v) {
    v("Reason", "reason", Reason);
    v("File", "file", File);
  }
  protoapi::ProtoCmdCreateLockFailedLock ToProto() const;
};

struct CmdCreateLock {
  static constexpr std::string_view kTypeName = "tavix.CmdCreateLock";
  // Successes and failures are kept in separate lists, so one request can report both. An empty
  // FailedLocks is what tells that no failure was recorded.
  std::vector<Q7OpenedResponse> CreatedLocks;
  std::vector<CmdCreateLockFailedLock> FailedLocks;
  template <class V>
  void Fields(V& v) {
    v("CreatedLocks", "createdLocks", CreatedLocks);
    v("FailedLocks", "failedLocks", FailedLocks);
  }
  protoapi::ProtoCmdCreateLock ToProto() const;
};

struct CmdRemoveLock {
  static constexpr std::string_view kTypeName = "tavix.CmdRemoveLock";
  // A list of files here, whereas the member of the same name in Q7RevertResponse is a flag.
  std::vector<Q7LockResponse> Unlocked;
  template <class V>
  void Fields(V& v) {
    v("Unlocked", "unlocked", Unlocked);
  }
  protoapi::ProtoCmdRemoveLock ToProto() const;
};

struct CmdRemoveReadonly {
  static constexpr std::string_view kTypeName = "tavix.CmdRemoveReadonly";
  // Plain texts, not records: the protobuf form adds each as a repeated string and does not make
  // nested messages.
  std::vector<std::string> HandledFiles;
  template <class V>
  void Fields(V& v) {
    v("HandledFiles", "handledFiles", HandledFiles);
  }
  protoapi::ProtoCmdRemoveReadonly ToProto() const;
};

struct CmdRelease {
  static constexpr std::string_view kTypeName = "tavix.CmdRelease";
  // Each entry has its own Unlocked flag, so a single release can report files that lost a lock
  // next to files that had none.
  std::vector<Q7RevertResponse> Closed;
  template <class V>
  void Fields(V& v) {
    v("Closed", "closed", Closed);
  }
  protoapi::ProtoCmdRelease ToProto() const;
};

struct CmdResolve {
  static constexpr std::string_view kTypeName = "tavix.CmdResolve";
  std::vector<Q7ResolveResponse> ResolvedFiles;
  // Only names are kept for skipped files; the reason for skipping has no place in this record.
  std::vector<std::string> SkippedFiles;
  template <class V>
  void Fields(V& v) {
    v("ResolvedFiles", "resolvedFiles", ResolvedFiles);
    v("SkippedFiles", "skippedFiles", SkippedFiles);
  }
  protoapi::ProtoCmdResolve ToProto() const;
};

struct CmdCheckout {
  static constexpr std::string_view kTypeName = "tavix.CmdCheckout";
  // Both lists hold the same type, so the compiler does not notice a file added to the wrong one.
  // Readers take the kind of open from the list.
  std::vector<Q7FileResponse> OpenedForAdd;
  std::vector<Q7FileResponse> OpenedForEdit;
  template <class V>
  void Fields(V& v) {
    v("OpenedForAdd", "openedForAdd", OpenedForAdd);
    v("OpenedForEdit", "openedForEdit", OpenedForEdit);
  }
  protoapi::ProtoCmdCheckout ToProto() const;
};

struct CmdUpdateChangelist {
  static constexpr std::string_view kTypeName = "tavix.CmdUpdateChangelist";
  // Each entry carries its own Change text, as the record has no field for the target changelist.
  std::vector<Q7ReopenResponse> Moved;
  template <class V>
  void Fields(V& v) {
    v("Moved", "moved", Moved);
  }
  protoapi::ProtoCmdUpdateChangelist ToProto() const;
};

struct CmdReconcileVersionFiles {
  static constexpr std::string_view kTypeName = "tavix.CmdReconcileVersionFiles";
  std::string Action, File, RenamedFrom;
  template <class V>
  void Fields(V& v) {
    v("Action", "action", Action);
    v("File", "file", File);
    // An empty RenamedFrom means that the entry is no rename. The protobuf form still sets the
    // empty text, since ProtoFiller does not look at the flag.
    v("RenamedFrom", "renamedFrom", RenamedFrom, kOmitEmpty);
  }
  protoapi::ProtoCmdReconcileVersionFiles ToProto() const;
};

struct CmdReconcileVersion {
  static constexpr std::string_view kTypeName = "tavix.CmdReconcileVersion";
  // Change is a text here, while CmdGetChangelist has it as a number. Code that handles both has
  // to convert.
  std::string Change, Description;
  std::vector<CmdReconcileVersionFiles> ReconciledFiles;
  template <class V>
  void Fields(V& v) {
    v("Change", "change", Change);
    v("Description", "description", Description);
    v("ReconciledFiles", "reconciledFiles", ReconciledFiles);
  }
  protoapi::ProtoCmdReconcileVersion ToProto() const;
};

struct CmdSync {
  static constexpr std::string_view kTypeName = "tavix.CmdSync";
  // Change, Hash and Description are all texts that may be empty. They are independent, and
  // nothing here checks that they belong together.
  std::string Change, Hash, Description;
  bool RestoredFromLocal = false;
  // The totals have the same names and the same text form as in Q7SyncResponse, so they can be
  // copied over unparsed. They are not computed from Files, and their values need not match the
  // length of that list.
  std::string TotalFileCount, TotalFileSize;
  std::vector<Q7SyncFileResponse> Files;
  template <class V>
  void Fields(V& v) {
    v("Change", "change", Change);
    v("Hash", "hash", Hash);
    v("Description", "description", Description);
    v("RestoredFromLocal", "restoredFromLocal", RestoredFromLocal);
    v("TotalFileCount", "totalFileCount", TotalFileCount);
    v("TotalFileSize", "totalFileSize", TotalFileSize);
    v("Files", "files", Files);
  }
  protoapi::ProtoCmdSync ToProto() const;
};

struct CmdFetchSync {
  static constexpr std::string_view kTypeName = "tavix.CmdFetchSync";
  std::string Change;
  // A flag of its own spares readers from interpreting TotalFileCount, where an empty text and 0
  // would both have to count as nothing to fetch.
  bool HasChanges = false;
  std::string TotalFileCount, TotalFileSize;
  std::vector<Q7SyncFileResponse> Files;
  template <class V>
  void Fields(V& v) {
    v("Change", "change", Change);
    v("HasChanges", "hasChanges", HasChanges);
    v("TotalFileCount", "totalFileCount", TotalFileCount);
    v("TotalFileSize", "totalFileSize", TotalFileSize);
    v("Files", "files", Files);
  }
  protoapi::ProtoCmdFetchSync ToProto() const;
};

struct CmdGetEnvs {
  static constexpr std::string_view kTypeName = "tavix.CmdGetEnvs";
  // Four settings come in pairs, one member for the environment and one for the value in effect at
  // run time, so a reader can see where the two differ.
  std::string CWD, Q7CLIENT_ENV, Q7CLIENT_RUNTIME, Q7CONFIG_ENV, Q7CONFIG_RUNTIME, Q7PORT_ENV, Q7PORT_RUNTIME,
      Q7USER_ENV, Q7USER_RUNTIME;
  // A bool and not a text, so this record has no place for the password itself. It has no _ENV
  // partner.
  bool Q7PASS_RUNTIME = false;
  template <class V>
  void Fields(V& v) {
    v("CWD", "cwd", CWD);
    // These output keys do not follow from the member names by any simple rule: Q7CLIENT_ENV
    // becomes q7clientEnv. A new setting needs its key written out in the same style.
    v("Q7CLIENT_ENV", "q7clientEnv", Q7CLIENT_ENV);
    v("Q7CLIENT_RUNTIME", "q7clientRuntime", Q7CLIENT_RUNTIME);
    v("Q7CONFIG_ENV", "q7configEnv", Q7CONFIG_ENV);
    v("Q7CONFIG_RUNTIME", "q7configRuntime", Q7CONFIG_RUNTIME);
    v("Q7PORT_ENV", "q7portEnv", Q7PORT_ENV);
    v("Q7PORT_RUNTIME", "q7portRuntime", Q7PORT_RUNTIME);
    v("Q7USER_ENV", "q7userEnv", Q7USER_ENV);
    v("Q7USER_RUNTIME", "q7userRuntime", Q7USER_RUNTIME);
    v("Q7PASS_RUNTIME", "q7passRuntime", Q7PASS_RUNTIME);
  }
  protoapi::ProtoCmdGetEnvs ToProto() const;
};

struct Q7ServerInfo {
  static constexpr std::string_view kTypeName = "tavix.Q7ServerInfo";
  // The same first two fields as a tickets file entry, but with no member for the ticket, so there
  // is nothing to hide in the output.
  std::string Port, User;
  template <class V>
  void Fields(V& v) {
    v("Port", "port", Port);
    v("User", "user", User);
  }
  protoapi::ProtoQ7ServerInfo ToProto() const;
};

struct CmdQ7Servers {
  static constexpr std::string_view kTypeName = "tavix.CmdQ7Servers";
  // Duplicates are not removed here: the same port with two users, or one pair listed twice, gives
  // separate entries.
  std::vector<Q7ServerInfo> Q7Servers;
  template <class V>
  void Fields(V& v) {
    v("Q7Servers", "q7Servers", Q7Servers);
  }
  protoapi::ProtoCmdQ7Servers ToProto() const;
};

// --- the fill rule and the unpack operations ---------------------------------

namespace detail {
struct KeyProbe {
  // Does nothing; it only gives the concept something to call Q7Fields with. As Q7Fields returns
  // void, the concept checks the call and not the body: a member that is not a text is rejected
  // only when the body itself is compiled.
  void operator()(std::string_view, std::string&) const {}
};
}  // namespace detail

// A record the server fills: it declares the server keys of its fields.
template <class T>
concept Q7Record = requires(T& t, detail::KeyProbe& probe) { t.Q7Fields(probe); };

namespace detail {
struct Filler {
  // Borrowed, not owned: the dictionary must outlive the filler. UnmarshalQ7 meets this by keeping
  // the filler within one call.
  const Dictionary* dict;
  void operator()(std::string_view keys, std::string& field) const;
};
}  // namespace detail

// Copies the dictionary into the record by the server keys of its fields: for
// each field, every listed key that is present sets it (an empty value too),
// so the last present key wins; a field none of whose keys is present keeps
// its value; keys no field lists are ignored. Nothing here fails: a target
// that is not a record of server keys does not compile.
template <Q7Record T>
builtins::Error UnmarshalQ7(const Dictionary& dict, T& target) {
  detail::Filler filler{&dict};
  target.Q7Fields(filler);
  // An empty Error tests as false, which is how the callers' if statements read success.
  return {};
}

template <class T>
struct Unpacked {
  // The two lists are not linked by position. Results in the order message, dictionary, dictionary
  // give one message and two records, and which record the message stood next to is lost.
  std::vector<TavixMessage> Messages;
  std::vector<T> Records;
};

// Splits a result list into its messages (every severity) and one record per
// dictionary, each in result order; texts and tracks are dropped.
template <Q7Record T>
builtins::Result<Unpacked<T>> UnpackQ7Response(const std::vector<Q7Result>& results) {
  Unpacked<T> out;
  // Both lists get room for all the results, because the split is not known beforehand. This
  // trades some memory for not having to grow either list in the loop.
  out.Messages.reserve(results.size());
  out.Records.reserve(results.size());
  for (const Q7Result& result : results) {
    if (const auto* message = std::get_if<q7::Q7Message>(&result)) {
      out.Messages.push_back(ToTavixMessage(*message));
    } else if (const auto* dict = std::get_if<Dictionary>(&result)) {
      // A new record for each dictionary matters, because UnmarshalQ7 leaves a member alone when
      // its key is missing. A reused record would carry over the previous file's values: after one
      // with type text, a dictionary without type would still show text.
      T record;
      if (builtins::Error err = UnmarshalQ7(*dict, record)) return builtins::ThrowErr(err);
      out.Records.push_back(std::move(record));
    }
  }
  return out;
}

// The messages of a result list alone.
std::vector<TavixMessage> UnpackQ7ResponseMessages(const std::vector<Q7Result>& results);

// The record of the first result when it is a dictionary; an empty record
// when it is anything else (later results are not looked at). An empty list
// fails with "No content in q7 result.".
builtins::Error noContentError();
template <Q7Record T>
builtins::Result<T> UnpackFirstQ7Response(const std::vector<Q7Result>& results) {
  T record;
  if (results.empty()) return noContentError();
  // Only the first result counts. When a message comes first, the caller gets an empty record and
  // no error, so a caller that must know about server messages has to call
  // UnpackQ7ResponseMessages on the same list.
  if (const auto* dict = std::get_if<Dictionary>(&results.front())) {
    if (builtins::Error err = UnmarshalQ7(*dict, record)) return builtins::ThrowErr(err);
  }
  return record;
}

// A dictionary as a two-column table of names and values ("Name", "Value"),
// keys in blue, the heading in gray; one line per entry, each ending in a
// line feed.
std::string Q7DictAsKeyValueTable(const Dictionary& dict);
// Writes that table on standard output.
void PrintQ7DictAsKeyValueTable(const Dictionary& dict);

}  // namespace tavix
