/*
 * Splits the text of a port setting, an optional transport followed by host and port, and answers
 * which IP versions and whether SSL apply. Parse clears the old parts, takes off a known transport
 * prefix, separates host from port, replaces a MAC address by an IP address found for it, and
 * finally narrows a general transport when the host is a literal address. The May, Must, Prefer
 * and Want methods then judge by the resulting mPrefix type, some of them also by the net.rfc3484
 * tunable.
 */
#include "clientlib/net/netportparser.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgserver.h"
#include "clientlib/net/netutils.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

// The entry with the empty name ends the search loops and also serves as the "no prefix" value. It
// must stay last, since NoPrefix takes the final element.
const NetPortParser::Prefix NetPortParser::prefixes[] = {
    {"jsh", PT_JSH},     {"rsh", PT_RSH},     {"tcp", PT_TCP},   {"tcp4", PT_TCP4},   {"tcp6", PT_TCP6},
    {"tcp46", PT_TCP46}, {"tcp64", PT_TCP64}, {"ssl", PT_SSL},   {"ssl4", PT_SSL4},   {"ssl6", PT_SSL6},
    {"ssl46", PT_SSL46}, {"ssl64", PT_SSL64}, {"", PT_NONE},
};

static const NetPortParser::Prefix& NoPrefix() {
  return NetPortParser::prefixes[sizeof(NetPortParser::prefixes) / sizeof(NetPortParser::prefixes[0]) - 1];
}

// Read on every call, so a change of the tunable also changes the answers of objects parsed
// earlier.
static int Rfc3484() { return q7tunable.GetLevel("net.rfc3484"); }

NetPortParser::NetPortParser() : mPrefix(NoPrefix()) {}

NetPortParser::NetPortParser(const StrRef& portString) : mPortString(portString), mPrefix(NoPrefix()) { Parse(); }

NetPortParser::NetPortParser(const char* portString) : mPortString(portString), mPrefix(NoPrefix()) { Parse(); }

NetPortParser::NetPortParser(const StrRef& portString, const Prefix* extra)
    : mPortString(portString), mPrefix(NoPrefix()), mExtraTransports(extra) {
  Parse();
}

NetPortParser::NetPortParser(const NetPortParser& o)
    : mPortString(o.mPortString), mTransport(o.mTransport), mHost(o.mHost), mPort(o.mPort),
      mHostPort(o.mHostPort), mPortColon(o.mPortColon), mPrefix(o.mPrefix), mExtraTransports(o.mExtraTransports) {}

NetPortParser& NetPortParser::operator=(const NetPortParser& o) {
  if (this == &o) return *this;
  mPortString.Set(o.mPortString);
  mTransport.Set(o.mTransport);
  mHost.Set(o.mHost);
  mPort.Set(o.mPort);
  mHostPort.Set(o.mHostPort);
  mPortColon = o.mPortColon;
  mPrefix = o.mPrefix;
  mExtraTransports = o.mExtraTransports;
  return *this;
}

bool NetPortParser::operator==(const NetPortParser& o) const {
  return mPortString == o.mPortString && mTransport == o.mTransport && mHost == o.mHost && mPort == o.mPort &&
         mHostPort == o.mHostPort && mPortColon == o.mPortColon && mPrefix.mType == o.mPrefix.mType &&
         mExtraTransports == o.mExtraTransports;
}

void NetPortParser::Reset() {
  mTransport.Clear();
  mHost.Clear();
  mPort.Clear();
  mHostPort.Clear();
  mZoneID.Clear();
  mPortColon = false;
  mPrefix = NoPrefix();
}

// Names compare over exactly length characters plus the table name's NUL,
// so "tcp" never matches the first three letters of "tcp4".
static bool PrefixMatches(const char* name, const char* text, int length) {
  return static_cast<int>(strlen(name)) == length && strncasecmp(name, text, length) == 0;
}

const NetPortParser::Prefix* NetPortParser::FindPrefix(const char* text, int length) const {
  // The names in the table have 3 to 5 characters. The limit also holds for the extra transports,
  // so a shorter or longer name there is never found.
  if (length < 3 || length > 5) return &NoPrefix();
  for (const Prefix* p = prefixes; *p->mName; ++p)
    if (PrefixMatches(p->mName, text, length)) return p;
  if (mExtraTransports) {
    const Prefix* p = mExtraTransports;
    for (; *p->mName; ++p)
      if (PrefixMatches(p->mName, text, length)) return p;
    // A miss returns the end entry of the extra table, not NoPrefix. Parse looks at its mType, so
    // that entry must carry PT_NONE for the text to count as having no prefix.
    return p;
  }
  return &NoPrefix();
}

void NetPortParser::Parse(const StrRef& portString) {
  mPortString.Set(portString);
  Parse();
}

void NetPortParser::Parse() {
  Reset();
  const char* s = mPortString.Text();
  const char* colon = strchr(s, ':');
  const Prefix* prefix = &NoPrefix();
  if (colon) {
    // "ssl:host:1666" yields ssl and goes on at "host:1666". For "host:1666" the word "host" is no
    // transport, so s stays at the start and the word is kept as the host.
    const Prefix* p = FindPrefix(s, static_cast<int>(colon - s));
    if (p->mType != PT_NONE) {
      prefix = p;
      s = colon + 1;
    }
  } else if (!strcmp(s, "jsh") || !strcmp(s, "rsh")) {
    prefix = FindPrefix(s, 3);
  }

  if (prefix->mType == PT_JSH || prefix->mType == PT_RSH) {
    // For these two transports all the remaining text is the host, colons included, and the port
    // stays empty. A bare "rsh" without a colon becomes its own host text.
    mHost.Set(s);
    mHostPort.Set(s);
    mPrefix = *prefix;
    mTransport.Set(prefix->mName);
    return;
  }

  int colons = 0;
  for (const char* p = s; *p; ++p) colons += *p == ':';
  const char* close = *s == '[' ? strrchr(s, ']') : nullptr;
  if (close) {
    // "[::1]:1666" gives host "::1" and port "1666". Without the colon after the bracket, whatever
    // follows is still taken as the port, but mPortColon stays false.
    mHost.Set(s + 1, static_cast<int>(close - s - 1));
    mHostPort.Set(s);
    if (close[1] == ':') {
      mPortColon = true;
      mPort.Set(close + 2);
    } else {
      mPort.Set(close + 1);
    }
  } else if (const char* last = strrchr(s, ':')) {
    // The last colon divides, so "::1:1666" without brackets gives host "::1" and port "1666".
    mHost.Set(s, static_cast<int>(last - s));
    mPort.Set(last + 1);
    mHostPort.Set(s);
    mPortColon = true;
  } else {
    // Text without a colon is a port alone, and the host stays empty.
    mPort.Set(s);
    mHostPort.Set(s);
  }
  if (mPortColon) --colons;

  bool bracketed;
  if (NetUtils::IsMACAddress(mHost.Text(), bracketed)) {
    StrBuf mac(mHost);
    if (bracketed) mac.Set(mHost.Text() + 1, mHost.Length() - 2);
    StrBuf v4, v6;
    NetUtils::FindIPByMAC(mac.Text(), v4, v6);
    int t = prefix->mType;
    bool want6 = t == PT_TCP6 || t == PT_TCP64 || t == PT_SSL6 || t == PT_SSL64;
    // When the MAC address has both kinds of address, the transport decides: tcp6, tcp64, ssl6 and
    // ssl64 take IPv6, the others IPv4. When only one kind is found it is used regardless, and
    // when none is found the host keeps the MAC address.
    if (v4.Length() && v6.Length())
      mHost.Set(want6 ? v6 : v4);
    else if (v4.Length())
      mHost.Set(v4);
    else if (v6.Length())
      mHost.Set(v6);
  }

  if (NetUtils::IsIpV6Address(mHost.Text())) {
    for (int i = mHost.Length() - 1; i > 0; --i) {
      if (mHost[i] == '%') {
        // The zone keeps its percent sign, and the host text still contains it as well.
        mZoneID.Set(mHost.Text() + i, mHost.Length() - i);
        break;
      }
    }
  }

  mPrefix = *prefix;
  int t = prefix->mType;
  if (t == PT_NONE || t == PT_TCP || t == PT_SSL) {
    bool ssl = t == PT_SSL;
    if (colons < 2 && NetUtils::IsIpV4Address(mHost.Text(), NetUtils::IPADDR_PREFIX_PROHIBIT))
      mPrefix = *FindPrefix(ssl ? "ssl4" : "tcp4", 4);
    else if (colons >= 2 && NetUtils::IsIpV6Address(mHost.Text()))
      mPrefix = *FindPrefix(ssl ? "ssl6" : "tcp6", 4);
  }
  mTransport.Set(mPrefix.mName);
}

StrBuf NetPortParser::String(PPOpts opts) const {
  StrBuf out;
  // Plain "tcp" is left out, while narrowed forms such as "tcp4" are written. The port option
  // writes its colon even when the port is empty.
  if ((opts & PPO_TRANSPORT) && mTransport.Length() && strcmp(mTransport.Text(), "tcp") != 0)
    out << mTransport << ":";
  if (mHost.Length()) out << mHost;
  if (opts & PPO_PORT) out << ":" << mPort;
  return out;
}

bool NetPortParser::IsValid(Error* e) const {
  if (mPrefix.mType == PT_JSH || mPrefix.mType == PT_RSH) return true;
  if (strchr(mHost.Text(), ',')) {
    e->Set(MsgRpc::BadQ7Port) << mPortString;
    return false;
  }
  // A colon with nothing after it is enough here, so "host:" passes, while GetQualifiedQ7Port
  // refuses it for its empty port.
  if (mPortColon || mPort.Length()) return true;
  e->Set(MsgServer::PortMissing) << mPortString;
  return false;
}

// The failures return mPortString too, so only e tells them from success. For a port without a
// host, serverSpecAddress is returned as it stands, provided that it parses to a host.
StrBuf NetPortParser::GetQualifiedQ7Port(StrBuf& serverSpecAddress, Error& e) const {
  if (!mPort.Length()) {
    e.Set(MsgRpc::BadQ7Port) << mPortString;
    return mPortString;
  }
  if (!mHost.Length()) {
    if (serverSpecAddress.Length() && NetPortParser(serverSpecAddress.Text()).Host().Length())
      return serverSpecAddress;
    e.Set(MsgRpc::NoHostnameForPort);
    return mPortString;
  }
  return mPortString;
}

// The lists below hold mType values as plain numbers, so renumbering the PT_ constants would
// silently change the answers.
bool NetPortParser::InSet(std::initializer_list<int> types) const {
  for (int t : types)
    if (mPrefix.mType == t) return true;
  return false;
}

// Types 0, 3 and 8 follow the tunable. At zero, MustIPv4 and PreferIPv4 hold and MayIPv6 does not;
// at any other value this is reversed and MustRfc3484 holds. MayIPv4 is true for them either way.
bool NetPortParser::MustRfc3484() const { return InSet({0, 3, 8}) && Rfc3484() != 0; }
bool NetPortParser::MayIPv4() const { return InSet({0, 3, 4, 6, 7, 8, 9, 11, 12}); }
bool NetPortParser::MayIPv6() const { return InSet({5, 6, 7, 10, 11, 12}) || (InSet({0, 3, 8}) && Rfc3484() != 0); }
bool NetPortParser::PreferIPv4() const { return InSet({4, 6, 9, 11}) || (InSet({0, 3, 8}) && Rfc3484() == 0); }
bool NetPortParser::PreferIPv6() const { return InSet({5, 7, 10, 12}); }
// The same types as the first list of MayIPv6, but without the tunable, so a general transport
// never counts as wanting IPv6.
bool NetPortParser::WantIPv6() const { return InSet({5, 6, 7, 10, 11, 12}); }
bool NetPortParser::MustIPv4() const { return InSet({4, 9}) || (InSet({0, 3, 8}) && Rfc3484() == 0); }
bool NetPortParser::MustIPv6() const { return InSet({5, 10}); }
bool NetPortParser::MustSSL() const { return InSet({8, 9, 10, 11, 12}); }
