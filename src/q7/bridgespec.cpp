#include "q7/bridgespec.h"

#include <cctype>
#include <cstring>

namespace q7 {

namespace {

struct BuiltinSpec {
  const char* type;
  const char* definition;
};

// The fallback definitions. A form is normally formatted after a run of its
// own command, whose definition from the server replaces the one here.
constexpr BuiltinSpec kBuiltins[] = {
    {"branch",
     "Branch;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;"
     "Description;code:306;type:text;len:128;;Options;code:309;type:line;len:32;val:unlocked/locked;;"
     "View;code:311;fmt:C;type:wlist;words:2;len:64;;"},
    {"change",
     "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;Date;code:202;type:date;ro;fmt:R;seq:3;len:20;;"
     "Client;code:203;ro;fmt:L;seq:2;len:32;;User;code:204;ro;fmt:L;seq:4;len:32;;"
     "Status;code:205;ro;fmt:R;seq:5;len:10;;Type;code:211;type:select;fmt:L;seq:6;len:10;"
     "val:public/restricted;;Description;code:206;type:text;rq;seq:7;;"
     "Jobs;code:209;type:wlist;words:2;len:32;;Files;code:210;type:llist;len:64;;"},
    {"client",
     "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;seq:4;fmt:L;len:20;;Owner;code:304;seq:3;fmt:R;len:32;;"
     "Host;code:305;seq:5;fmt:R;len:32;;Description;code:306;type:text;len:128;;"
     "Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type:llist;len:64;;"
     "Options;code:309;type:line;len:64;;SubmitOptions;code:313;type:select;fmt:L;len:25;"
     "val:submitunchanged/revertunchanged/leaveunchanged;;"
     "LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
     "Stream;code:314;type:line;len:64;;StreamAtChange;code:316;type:line;len:64;;"
     "ServerID;code:315;type:line;ro;len:64;;Type;code:318;type:select;len:10;"
     "val:writeable/readonly/graph/partitioned;;View;code:311;fmt:C;type:wlist;words:2;len:64;;"},
    {"depot",
     "Depot;code:251;rq;ro;len:32;;Owner;code:252;len:32;;Date;code:253;type:date;ro;len:20;;"
     "Description;code:254;type:text;len:128;;Type;code:255;rq;len:10;;Address;code:256;len:64;;"
     "Suffix;code:258;len:64;;StreamDepth;code:260;len:64;;Map;code:257;rq;len:64;;"},
    {"group",
     "Group;code:401;rq;ro;len:32;;MaxResults;code:402;type:word;len:12;;"
     "MaxScanRows;code:403;type:word;len:12;;MaxLockTime;code:407;type:word;len:12;;"
     "Timeout;code:406;type:word;len:12;;PasswordTimeout;code:409;type:word;len:12;;"
     "Subgroups;code:404;type:wlist;len:32;opt:default;;Owners;code:408;type:wlist;len:32;opt:default;;"
     "Users;code:405;type:wlist;len:32;opt:default;;"},
    {"hotfiles", "HotFiles;code:1051;fmt:C;type:wlist;words:1;maxwords:3;len:64;opt:default;z;;"},
    {"job",
     "Job;code:101;rq;len:32;;Status;code:102;type:select;rq;len:10;pre:open;val:open/suspended/closed;;"
     "User;code:103;rq;len:32;pre:$user;;Date;code:104;type:date;ro;len:20;pre:$now;;"
     "Description;code:105;type:text;rq;pre:$blank;;"},
    {"label",
     "Label;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;"
     "Description;code:306;type:text;len:128;;Options;code:309;type:line;len:64;;"
     "Revision;code:312;type:word;words:1;len:64;;ServerID;code:315;type:line;ro;len:64;;"
     "View;code:311;fmt:C;type:wlist;len:64;;"},
    {"ldap",
     "Name;code:801;rq;len:32;;Host;code:802;rq;type:word;words:1;len:128;;"
     "Port;code:803;rq;type:word;words:1;len:5;;Encryption;code:804;rq;len:10;val:none/ssl/tls;;"
     "BindMethod;code:805;rq;len:10;val:simple/search/sasl;;Options;code:816;type:line;len:64;;"
     "SimplePattern;code:806;type:line;len:128;;SearchBaseDN;code:807;type:line;len:128;;"
     "SearchFilter;code:808;type:line;len:128;;SearchScope;code:809;type:word;len:10;;"
     "GroupBaseDN;code:812;type:line;len:128;;GroupSearchFilter;code:813;type:line;len:128;;"
     "GroupSearchScope;code:814;type:word;len:10;;"},
    {"license",
     "License;code:451;type:text;len:32;;License-Expires;code:452;type:word;len:32;;"
     "Support-Expires;code:453;type:word;len:32;;Customer;code:454;type:line;len:128;;"
     "Application;code:455;type:line;len:64;;IPaddress;code:456;type:line;len:64;;"
     "Platform;code:457;type:line;len:32;;Clients;code:458;type:word;len:8;;"
     "Users;code:459;type:word;len:8;;Files;code:460;type:word;len:8;;"},
    {"protect", "SubPath;code:502;ro;len:64;;Protections;code:501;fmt:C;type:wlist;words:5;opt:default;z;len:64;;"},
    {"remote",
     "RemoteID;code:851;rq;ro;len:32;;Address;code:852;len:64;;Owner;code:853;len:32;;"
     "RemoteUser;code:861;len:32;;Options;code:854;type:line;len:64;;"
     "Update;code:855;type:date;ro;len:20;;Access;code:856;type:date;ro;len:20;;"
     "Description;code:857;type:text;len:128;;LastFetch;code:858;len:32;;LastPush;code:859;len:32;;"
     "DepotMap;code:860;fmt:C;type:wlist;words:2;len:64;;"},
    {"repo",
     "Repo;code:1001;rq;ro;len:128;;Owner;code:1002;len:32;;Created;code:1003;type:date;ro;len:20;;"
     "Pushed;code:1004;type:date;ro;len:20;;ForkedFrom;code:1005;len:128;;"
     "Description;code:1006;type:text;len:128;;DefaultBranch;code:1007;len:32;;"
     "MirroredFrom;code:1008;len:128;;Options;code:1009;type:select;len:10;val:lfs/nolfs;;"},
    {"server",
     "ServerID;code:751;rq;ro;len:32;;Type;code:752;rq;len:32;;Name;code:753;len:32;;"
     "Address;code:754;len:32;;ExternalAddress;code:755;len:32;;Services;code:756;rq;len:128;;"
     "Options;code:764;type:line;len:64;;ReplicatingFrom;code:765;len:32;;"
     "Description;code:757;type:text;len:128;;User;code:761;len:64;;"
     "AllowedAddresses;code:763;type:wlist;len:64;;UpdateCachedRepos;code:766;type:wlist;len:64;;"
     "ClientDataFilter;code:758;type:wlist;len:64;;RevisionDataFilter;code:759;type:wlist;len:64;;"
     "ArchiveDataFilter;code:760;type:wlist;len:64;;DistributedConfig;code:762;type:llist;len:128;;"},
    {"spec",
     "Fields;code:351;type:wlist;words:5;rq;;Words;code:356;type:wlist;words:2;;"
     "Formats;code:357;type:wlist;words:3;;Values;code:358;type:wlist;words:2;;"
     "Presets;code:359;type:wlist;words:2;;Openable;code:362;type:wlist;words:2;;"
     "Maxwords;code:361;type:wlist;words:2;;Comments;code:360;type:text;;"},
    {"stream",
     "Stream;code:701;rq;ro;len:64;;Update;code:705;type:date;ro;fmt:L;len:20;;"
     "Access;code:706;type:date;ro;fmt:L;len:20;;Owner;code:704;len:32;;Name;code:703;rq;len:32;;"
     "Parent;code:702;rq;len:64;;Type;code:708;rq;len:32;;Description;code:709;type:text;len:128;;"
     "Options;code:707;type:line;len:64;;ParentView;code:715;type:select;open:isolate;"
     "pre:inherit;val:noinherit/inherit;;"
     "Paths;code:710;rq;type:wlist;words:2;maxwords:3;len:64;open:propagate;;"
     "Remapped;code:711;type:wlist;words:2;len:64;open:propagate;;"
     "Ignored;code:712;type:wlist;words:1;len:64;open:propagate;;"
     "View;code:713;type:wlist;words:2;len:64;;ChangeView;code:714;type:llist;ro;len:64;;"},
    {"triggers", "Triggers;code:551;type:wlist;words:4;len:64;opt:default;z;;"},
    {"typemap", "TypeMap;code:601;fmt:C;type:wlist;words:2;len:64;opt:default;z;;"},
    {"user",
     "User;code:651;rq;ro;seq:1;len:32;;Type;code:659;ro;fmt:R;len:10;;"
     "Email;code:652;fmt:R;rq;seq:3;len:32;;Update;code:653;fmt:L;type:date;ro;seq:2;len:20;;"
     "Access;code:654;fmt:L;type:date;ro;len:20;;FullName;code:655;fmt:R;type:line;rq;len:32;;"
     "JobView;code:656;type:line;len:64;;Password;code:657;len:32;;"
     "AuthMethod;code:662;fmt:L;len:10;val:default/ldap;;Reviews;code:658;type:wlist;len:64;;"},
};

static_assert(sizeof(kBuiltins) / sizeof(kBuiltins[0]) == 19);

// A definition built into e; null when it does not parse.
std::unique_ptr<Spec> BuildSpec(const char* definition, Error* e) {
  auto spec = std::make_unique<Spec>(definition, "", e);
  if (e->Test()) return nullptr;
  return spec;
}

constexpr ErrorId kNoSpecDef = {E_FAILED << 28, "No specdef available. Cannot convert hash to a Tarnwell form"};

}  // namespace

const char* const kBuiltinSpecTypes[19] = {"branch",   "change", "client", "depot",   "group",  "hotfiles", "job",
                                           "label",    "ldap",   "license", "protect", "remote", "repo",
                                           "server",   "spec",   "stream", "triggers", "typemap", "user"};

Q7BridgeSpecMgr::Q7BridgeSpecMgr() { Reset(); }

void Q7BridgeSpecMgr::Reset() {
  specs = std::make_unique<StrBufDict>();
  for (const BuiltinSpec& b : kBuiltins) specs->SetVar(b.type, b.definition);
}

void Q7BridgeSpecMgr::AddSpecDef(const char* type, const char* definition) {
  specs->ReplaceVar(type ? type : "", definition ? definition : "");
}

int Q7BridgeSpecMgr::HaveSpecDef(const char* type) { return GetSpecDef(type) ? 1 : 0; }

const StrPtr* Q7BridgeSpecMgr::GetSpecDef(const char* type) { return type ? specs->GetVar(type) : nullptr; }

std::unique_ptr<Q7BridgeSpecData> Q7BridgeSpecMgr::StringToSpec(const char* type, const char* form, Error* e) {
  const StrPtr* definition = GetSpecDef(type);
  if (!definition) {
    e->Set(kNoSpecDef);
    return nullptr;
  }
  std::unique_ptr<Spec> spec = BuildSpec(definition->Text(), e);
  if (!spec) return nullptr;
  auto data = std::make_unique<Q7BridgeSpecData>();
  spec->Parse(form ? form : "", data.get(), e);
  if (e->Test()) return nullptr;
  return data;
}

void Q7BridgeSpecMgr::SpecToString(const char* type, SpecData* data, StrBuf* out, Error* e) {
  out->Clear();
  const StrPtr* definition = GetSpecDef(type);
  if (!definition) {
    e->Set(kNoSpecDef);
    return;
  }
  if (std::unique_ptr<Spec> spec = BuildSpec(definition->Text(), e)) spec->Format(data, out);
}

std::unique_ptr<Q7BridgeSpecData> Q7BridgeSpecMgr::StrDictToSpec(StrDict* dict, const char* definition) {
  Error e;
  std::unique_ptr<Spec> spec = BuildSpec(definition, &e);
  if (!spec) return nullptr;
  StrBuf form;
  {
    SpecDataTable reader(dict);
    spec->Format(&reader, &form);
  }
  auto data = std::make_unique<Q7BridgeSpecData>();
  spec->Parse(form.Text(), data.get(), &e);
  if (e.Test()) return nullptr;
  for (int i = 0;; ++i) {
    StrBuf tagName;
    tagName << "extraTag" << i;
    StrPtr* name = dict->GetVar(tagName);
    if (!name) break;
    if (StrPtr* value = dict->GetVar(*name)) data->Extras().SetVar(*name, *value);
  }
  return data;
}

std::unique_ptr<StrBufDict> Q7BridgeSpecMgr::SpecFields(const char* type) {
  const StrPtr* definition = GetSpecDef(type);
  if (!definition) return nullptr;
  Error e;
  std::unique_ptr<Spec> spec = BuildSpec(definition->Text(), &e);
  if (!spec) return nullptr;
  auto fields = std::make_unique<StrBufDict>();
  for (int i = 0; i < spec->Count(); ++i) {
    const StrBuf& tag = spec->Get(i)->tag;
    std::string lower(tag.Text(), static_cast<size_t>(tag.Length()));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields->SetVar(lower.c_str(), tag);
  }
  return fields;
}

void Q7BridgeSpecMgr::SplitKey(const StrPtr& key, StrBuf& base, StrBuf& index) {
  base.Set(key);
  index.Clear();
  const char* text = key.Text();
  for (int i = key.Length() - 1; i >= 0; --i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || c == ',') continue;
    base.Set(text, i + 1);
    index.Set(text + i + 1, key.Length() - i - 1);
    return;
  }
}

}  // namespace q7
