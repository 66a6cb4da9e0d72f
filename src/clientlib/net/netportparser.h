// Port strings: "[prefix:]host:port" naming a transport and an address, or
// "rsh:command" / "jsh:command" naming a command that speaks the protocol
// over its standard input and output. Prefixes are matched without regard to
// case; the predicates say which address families and transports a parsed
// string allows (a string without a family follows net.rfc3484).
#pragma once

#include <initializer_list>

#include "clientlib/support/strbuf.h"

class Error;

class NetPortParser {
 public:
  struct Prefix {
    const char* mName;
    int mType;
  };
  enum PrefixType {
    PT_NONE = 0, PT_JSH = 1, PT_RSH = 2, PT_TCP = 3, PT_TCP4 = 4, PT_TCP6 = 5, PT_TCP46 = 6,
    PT_TCP64 = 7, PT_SSL = 8, PT_SSL4 = 9, PT_SSL6 = 10, PT_SSL46 = 11, PT_SSL64 = 12,
  };
  enum PPOpts { PPO_NONE = 0, PPO_TRANSPORT = 1, PPO_PORT = 2, PPO_BOTH = 3 };

  NetPortParser();
  explicit NetPortParser(const StrRef& portString);
  explicit NetPortParser(const char* portString);
  NetPortParser(const StrRef& portString, const Prefix* extraTransports);
  // A copy starts without a zone; an assignment keeps the target's.
  NetPortParser(const NetPortParser& other);
  virtual ~NetPortParser() = default;
  virtual NetPortParser& operator=(const NetPortParser& other);
  virtual bool operator==(const NetPortParser& other) const;
  virtual bool operator!=(const NetPortParser& other) const { return !(*this == other); }

  void Parse();
  void Parse(const StrRef& portString);

  const StrPtr& Transport() const { return mTransport; }
  const StrPtr& Host() const { return mHost; }
  const StrPtr& Port() const { return mPort; }
  const StrPtr& HostPort() const { return mHostPort; }
  const StrPtr& ZoneID() const { return mZoneID; }
  const StrPtr& String() const { return mPortString; }
  StrBuf String(PPOpts opts) const;
  int PortNum() const { return mPort.Atoi(); }
  bool PortColon() const { return mPortColon; }
  const Prefix& GetPrefix() const { return mPrefix; }

  bool IsValid(Error* e) const;
  StrBuf GetQualifiedQ7Port(StrBuf& serverSpecAddress, Error& e) const;
  const Prefix* FindPrefix(const char* text, int length) const;

  bool MustRfc3484() const;
  bool MayIPv4() const;
  bool MayIPv6() const;
  bool PreferIPv4() const;
  bool PreferIPv6() const;
  bool WantIPv6() const;
  bool MustIPv4() const;
  bool MustIPv6() const;
  bool MustSSL() const;
  bool MayJSH() const { return mPrefix.mType == PT_JSH; }
  bool MustJSH() const { return mPrefix.mType == PT_JSH; }
  bool MayRSH() const { return mPrefix.mType == PT_RSH; }
  bool MustRSH() const { return mPrefix.mType == PT_RSH; }

  static const Prefix prefixes[];

 private:
  void Reset();
  bool InSet(std::initializer_list<int> types) const;

  StrBuf mPortString;
  StrBuf mTransport;
  StrBuf mHost;
  StrBuf mPort;
  StrBuf mHostPort;
  StrBuf mZoneID;
  bool mPortColon = false;
  Prefix mPrefix;
  const Prefix* mExtraTransports = nullptr;
};
