// One textual IPv4 or IPv6 address with an optional prefix length (CIDR),
// and the system's name and service resolution for one host and port.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

#include "clientlib/support/strbuf.h"

class Error;

enum IPAddrType : int { IPADDR_V4 = 0, IPADDR_V6 = 1, IPADDR_INVALID = 2 };
enum CIDR_LIMITS { CIDR_UNSPEC = -1, CIDR_MIN = 0, CIDR_MAX_V4 = 32, CIDR_MAX_V6 = 128 };

constexpr int IPADDR_STORAGE_WORDS = 32;
struct ipaddr_storage {
  uint32_t words[IPADDR_STORAGE_WORDS];
};

// True when the first prefixlen bits of the two 16-byte addresses agree
// (-1, negative or 128 and above mean all 128; 0 matches everything).
bool NetEqualsV6(const unsigned char* a, const unsigned char* b, int prefixlen);
void Netmask6FromPrefixLen(unsigned char* mask, unsigned prefixlen);

class NetIPAddr {
 public:
  NetIPAddr();
  NetIPAddr(const StrPtr& text, int prefixlen);
  // The zone is not copied: a copy starts without one, an assigned object
  // keeps its own.
  NetIPAddr(const NetIPAddr& other);
  NetIPAddr& operator=(const NetIPAddr& other);
  ~NetIPAddr() = default;

  void Set(const StrPtr& text, int prefixlen);
  void Parse();

  bool operator==(const NetIPAddr& other) const;
  bool operator!=(const NetIPAddr& other) const { return !(*this == other); }
  static bool IPAddrStorageEquals(const ipaddr_storage& a, const ipaddr_storage& b);

  // Whether this address lies inside target (the target's prefix governs).
  bool Match(const NetIPAddr& target) const;
  bool Match(const StrPtr& text, int prefixlen) const;
  NetIPAddr MapV4toV6() const;

  static const char* TypeName(IPAddrType t);
  const char* TypeName() const { return TypeName(m_type); }
  void ToString(StrBuf& out) const;

  bool IsTypeV4() const { return m_type == IPADDR_V4; }
  bool IsTypeV6() const { return m_type == IPADDR_V6; }
  bool IsTypeValid() const { return m_type != IPADDR_INVALID; }
  const StrPtr& ZoneID() const { return m_zoneid; }
  const StrPtr& Text() const { return m_text; }
  int PrefixLen() const { return m_prefixlen; }
  IPAddrType Type() const { return m_type; }
  // The 4 or 16 address bytes (meaningless when invalid).
  const unsigned char* Bytes() const;

 private:
  StrBuf m_text;
  StrBuf m_zoneid;
  int m_prefixlen;
  IPAddrType m_type;
  ipaddr_storage m_addr;
};

class NetAddrInfo {
 public:
  enum SockType { SockTypeStream = 0, SockTypeDatagram = 1 };

  // host and port are views: the texts must outlive this object.
  NetAddrInfo(const StrPtr& host, const StrPtr& port);
  NetAddrInfo(const NetAddrInfo&) = delete;
  NetAddrInfo& operator=(const NetAddrInfo&) = delete;
  ~NetAddrInfo();

  int GetHintsFamily() const { return m_hints.ai_family; }
  void SetHintsFamily(int family) { m_hints.ai_family = family; }
  int GetHintsFlags() const { return m_hints.ai_flags; }
  void SetHintsFlags(int flags) { m_hints.ai_flags = flags; }
  SockType GetHintsSockType() const {
    return m_hints.ai_socktype == SOCK_STREAM ? SockTypeStream : SockTypeDatagram;
  }
  void SetHintsSockType(SockType t) { m_hints.ai_socktype = t == SockTypeDatagram ? SOCK_DGRAM : SOCK_STREAM; }

  bool GetInfo(Error* e);

  int GetStatus() const { return m_status; }
  const StrPtr& Host() const { return m_hostname; }
  const StrPtr& Port() const { return m_portname; }
  const addrinfo* begin() const { return m_serverinfo; }
  const addrinfo* end() const { return nullptr; }

 private:
  addrinfo* m_serverinfo = nullptr;
  addrinfo m_hints{};
  const StrPtr m_hostname;
  const StrPtr m_portname;
  int m_status = 0;
};
