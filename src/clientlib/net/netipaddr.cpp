/*
 * Turns address text into binary socket addresses, compares them under a prefix length, and looks
 * up hosts and ports through getaddrinfo. NetIPAddr::Parse sets m_type and fills m_addr together,
 * and the comparisons check the type before they read address bytes. Match compares within one
 * family and maps the IPv4 side into IPv6 when the families differ. NetAddrInfo owns the list of
 * its latest lookup and frees it before the next one and on destruction.
 */
#include "clientlib/net/netipaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/netutils.h"
#include "clientlib/support/error.h"

// m_addr is written and read through casts to sockaddr_in and sockaddr_in6, so it must be large
// enough for the larger of them.
static_assert(sizeof(ipaddr_storage) >= sizeof(sockaddr_in6), "address storage holds a socket address");

// Compares whole bytes first, then the leftover bits under a mask. A prefix of 35 compares 4 bytes
// and then the top 3 bits of the fifth with 0xE0. Leftover bits exist only below 128, so the index
// stays within 16 bytes. A null address gives false even for prefix 0.
bool NetEqualsV6(const unsigned char* a, const unsigned char* b, int prefixlen) {
  if (!a || !b) return false;
  if (prefixlen < 0 || prefixlen >= 128) prefixlen = 128;
  if (prefixlen == 0) return true;
  int whole = prefixlen / 8;
  if (memcmp(a, b, whole) != 0) return false;
  int rest = prefixlen % 8;
  if (!rest) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

void Netmask6FromPrefixLen(unsigned char* mask, unsigned prefixlen) {
  memset(mask, 0, 16);
  if (prefixlen > 128) prefixlen = 128;
  unsigned whole = prefixlen / 8;
  memset(mask, 0xFF, whole);
  // A prefix of 68 gives eight bytes of 0xFF and then 0xF0. At 128 there is no remainder, so
  // nothing is written past the 16 bytes.
  if (prefixlen % 8) mask[whole] = static_cast<unsigned char>(0xFF << (8 - prefixlen % 8));
}

NetIPAddr::NetIPAddr() : m_prefixlen(-1), m_type(IPADDR_INVALID), m_addr{} {}

NetIPAddr::NetIPAddr(const StrPtr& text, int prefixlen) : m_text(text), m_prefixlen(prefixlen), m_type(IPADDR_INVALID), m_addr{} {
  Parse();
}

NetIPAddr::NetIPAddr(const NetIPAddr& other)
    : m_text(other.m_text), m_prefixlen(other.m_prefixlen), m_type(other.m_type), m_addr(other.m_addr) {}

NetIPAddr& NetIPAddr::operator=(const NetIPAddr& other) {
  if (this == &other) return *this;
  m_text.Set(other.m_text);
  m_prefixlen = other.m_prefixlen;
  m_type = other.m_type;
  m_addr = other.m_addr;
  return *this;
}

void NetIPAddr::Set(const StrPtr& text, int prefixlen) {
  m_text.Set(text);
  m_prefixlen = prefixlen;
  // Parse sets the zone only when the text has one, so without this the zone of the previous
  // address would remain.
  m_zoneid.Clear();
  Parse();
}

const unsigned char* NetIPAddr::Bytes() const {
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&m_addr);
  const void* p = NetUtils::GetInAddr(sa);
  return static_cast<const unsigned char*>(p);
}

// The type starts as invalid and the storage as zeros, so a failed conversion leaves the object
// invalid. Text recognised as IPv4 is never tried as IPv6.
void NetIPAddr::Parse() {
  m_type = IPADDR_INVALID;
  memset(&m_addr, 0, sizeof(m_addr));
  const char* text = m_text.Text();
  if (NetUtils::IsIpV4Address(text, NetUtils::IPADDR_PREFIX_ALLOW)) {
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&m_addr);
    if (inet_aton(text, &sin->sin_addr)) {
      sin->sin_family = AF_INET;
      m_type = IPADDR_V4;
    }
    return;
  }
  if (!NetUtils::IsIpV6Address(text)) return;
  StrBuf addr(m_text);
  if (addr.Length() >= 2 && addr[0] == '[' && addr[addr.Length() - 1] == ']') addr.Set(m_text.Text() + 1, m_text.Length() - 2);
  // For "[fe80::1%eth0]" the brackets are already gone; the zone becomes "%eth0", with its percent
  // sign, and "fe80::1" remains for inet_pton, which takes no zone.
  for (int i = addr.Length() - 1; i > 0; --i) {
    if (addr[i] != '%') continue;
    m_zoneid.Set(addr.Text() + i, addr.Length() - i);
    addr.SetLength(i);
    addr.Terminate();
    break;
  }
  sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&m_addr);
  if (inet_pton(AF_INET6, addr.Text(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    m_type = IPADDR_V6;
  }
}

// The text counts too, so two spellings of one address, such as "::1" and "0:0:0:0:0:0:0:1", are
// unequal. Invalid addresses are equal when text and prefix agree; their bytes are not compared.
bool NetIPAddr::operator==(const NetIPAddr& other) const {
  if (this == &other) return true;
  if (m_text != other.m_text || m_prefixlen != other.m_prefixlen || m_type != other.m_type) return false;
  if (m_type == IPADDR_INVALID) return true;
  return memcmp(Bytes(), other.Bytes(), m_type == IPADDR_V4 ? 4 : 16) == 0;
}

bool NetIPAddr::IPAddrStorageEquals(const ipaddr_storage& a, const ipaddr_storage& b) {
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&a);
  const sockaddr* sb = reinterpret_cast<const sockaddr*>(&b);
  bool a4 = NetUtils::IsAddrIPv4(sa), a6 = NetUtils::IsAddrIPv6(sa);
  bool b4 = NetUtils::IsAddrIPv4(sb), b6 = NetUtils::IsAddrIPv6(sb);
  if (a4 != b4 || a6 != b6) return false;
  // Two storages that are neither IPv4 nor IPv6 count as equal, whatever they hold. For the others
  // only the address is compared, not the port.
  if (!a4 && !a6) return true;
  return memcmp(NetUtils::GetInAddr(sa), NetUtils::GetInAddr(sb), a4 ? 4 : 16) == 0;
}

bool NetIPAddr::Match(const NetIPAddr& target) const {
  if (!IsTypeValid() || !target.IsTypeValid()) return false;
  int prefix = target.m_prefixlen;
  if (IsTypeV6() && target.IsTypeV6()) return prefix == 0 || NetEqualsV6(Bytes(), target.Bytes(), prefix);
  if (IsTypeV4() && target.IsTypeV4()) {
    if (prefix == 0) return true;
    int bits = prefix < 0 || prefix >= 32 ? 32 : prefix;
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(&m_addr)->sin_addr.s_addr);
    uint32_t b = ntohl(reinterpret_cast<const sockaddr_in*>(&target.m_addr)->sin_addr.s_addr);
    uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return (a & mask) == (b & mask);
  }
  // After mapping, both sides are IPv6, so the nested call ends in the IPv6 branch.
  if (IsTypeV4()) return MapV4toV6().Match(target);
  return Match(target.MapV4toV6());
}

bool NetIPAddr::Match(const StrPtr& text, int prefixlen) const {
  if (!IsTypeValid()) return false;
  return Match(NetIPAddr(text, prefixlen));
}

NetIPAddr NetIPAddr::MapV4toV6() const {
  if (!IsTypeV4()) return NetIPAddr(*this);
  NetIPAddr mapped;
  mapped.m_text << "::FFFF:" << m_text;
  // The 96 bits ahead of the embedded IPv4 address join the prefix, so 24 becomes 120 and 0
  // becomes 96, which still covers every mapped IPv4 address. An unset prefix stays -1.
  mapped.m_prefixlen = m_prefixlen == -1 ? -1 : m_prefixlen + 96;
  mapped.m_type = IPADDR_V6;
  sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&mapped.m_addr);
  sin6->sin6_family = AF_INET6;
  // The new object starts zeroed, so setting bytes 10 and 11 and copying four bytes to 12
  // completes the ::ffff:a.b.c.d form.
  sin6->sin6_addr.s6_addr[10] = 0xFF;
  sin6->sin6_addr.s6_addr[11] = 0xFF;
  memcpy(sin6->sin6_addr.s6_addr + 12, Bytes(), 4);
  return mapped;
}

const char* NetIPAddr::TypeName(IPAddrType t) {
  switch (t) {
    case IPADDR_V4: return "IPv4";
    case IPADDR_V6: return "IPv6";
    case IPADDR_INVALID: return "<invalid>";
  }
  return "<unknown>";
}

void NetIPAddr::ToString(StrBuf& out) const {
  out.Clear();
  out << "<" << m_text << "/" << m_prefixlen;
  switch (m_type) {
    case IPADDR_V4: out << "%v4"; break;
    case IPADDR_V6: out << "%v6"; break;
    case IPADDR_INVALID: out << "%!!"; break;
  }
  out << ">";
}

NetAddrInfo::NetAddrInfo(const StrPtr& host, const StrPtr& port) : m_hostname(host), m_portname(port) {
  // The other hints stay zero, which leaves the address family open unless SetHintsFamily narrows
  // it.
  m_hints.ai_socktype = SOCK_STREAM;
}

NetAddrInfo::~NetAddrInfo() {
  if (m_serverinfo) freeaddrinfo(m_serverinfo);
}

// An empty host or port is passed as null, meaning not given; getaddrinfo fails when both are
// null. Each call frees the earlier list, so pointers taken from begin() before it become invalid.
bool NetAddrInfo::GetInfo(Error* e) {
  const char* host = m_hostname.Length() ? m_hostname.Text() : nullptr;
  const char* port = m_portname.Length() ? m_portname.Text() : nullptr;
  if (m_serverinfo) freeaddrinfo(m_serverinfo);
  m_serverinfo = nullptr;
  m_status = getaddrinfo(host, port, &m_hints, &m_serverinfo);
  if (m_status != 0) {
    // Reset after a failure so that the destructor does not free a pointer the lookup never
    // filled.
    m_serverinfo = nullptr;
    e->Set(MsgRpc::NameResolve) << gai_strerror(m_status);
    return false;
  }
  return true;
}
