/*
 * Classifies and formats network addresses, both as sockaddr structures and as text, and lists
 * those of the machine's interfaces. The IsIp and IsMAC checks judge a text by its characters
 * alone, while loopback and unspecified texts are recognised by matching NetIPAddr values. The
 * interface queries walk a getifaddrs list and format its entries through IpBytesToStr and
 * MacBytesToStr, so that their results can be compared as strings. Nothing is kept between calls
 * but a few constant addresses built on first use.
 */
#include "clientlib/net/netutils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "clientlib/net/netipaddr.h"
#include "clientlib/net/netportparser.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"
#include "clientlib/support/vararray.h"

// The result points into sa and lives no longer than it does. Callers that pass it on without a
// null check must have tested the family first.
const void* NetUtils::GetInAddr(const sockaddr* sa) {
  if (!sa) return nullptr;
  if (sa->sa_family == AF_INET) return &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  if (sa->sa_family == AF_INET6) return &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  return nullptr;
}

// This is the size of the whole sockaddr, as getnameinfo wants it, not of the address bytes
// within.
int NetUtils::GetAddrSize(const sockaddr* sa) {
  if (sa && sa->sa_family == AF_INET) return sizeof(sockaddr_in);
  if (sa && sa->sa_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

// The port comes back in host byte order. -1 means no IP address, which keeps it apart from a real
// port 0.
int NetUtils::GetInPort(const sockaddr* sa) {
  if (sa && sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa && sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return -1;
}

bool NetUtils::IsAddrIPv4(const sockaddr* sa) { return sa && sa->sa_family == AF_INET; }
bool NetUtils::IsAddrIPv6(const sockaddr* sa) { return sa && sa->sa_family == AF_INET6; }

bool NetUtils::IsAddrUnspecified(const sockaddr* sa) {
  if (IsAddrIPv4(sa)) return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == 0;
  if (IsAddrIPv6(sa)) {
    const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    for (int i = 0; i < 16; ++i)
      if (b[i]) return false;
    return true;
  }
  // Null and other families count as unspecified here, whereas SetAddrUnspecified returns false
  // for them.
  return true;
}

// Only the address is zeroed; family and port stay as they were.
bool NetUtils::SetAddrUnspecified(sockaddr* sa) {
  if (IsAddrIPv4(sa)) {
    reinterpret_cast<sockaddr_in*>(sa)->sin_addr.s_addr = 0;
    return true;
  }
  if (IsAddrIPv6(sa)) {
    memset(&reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr, 0, 16);
    return true;
  }
  return false;
}

bool NetUtils::IsIpV4Address(const char* text, bool allowPrefix) {
  if (!text || !*text) return false;
  int dots = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == '.')
      ++dots;
    else if (!isdigit(static_cast<unsigned char>(*p)))
      return false;
  }
  // A prefix may stop early, so "10.1" passes with allowPrefix and fails without it, where exactly
  // three dots are needed.
  return allowPrefix ? dots <= 3 : dots == 3;
}

bool NetUtils::IsIpV6Address(const char* text, bool) {
  if (!text || !*text) return false;
  const char* p = text;
  bool bracketed = *p == '[';
  if (bracketed) ++p;
  int dots = 0, colons = 0;
  bool compressed = false;
  for (; *p; ++p) {
    char c = *p;
    if (c == ']') {
      // A closing bracket needs an opening one and must be the last character.
      if (!bracketed || p[1]) return false;
      break;
    }
    // The zone, as in fe80::1%eth0, runs to the end of the text and adds nothing to the counts.
    if (c == '%') {
      for (++p; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p))) return false;
      break;
    }
    if (c == '.') {
      ++dots;
    } else if (c == ':') {
      if (dots) return false;
      // The test against text keeps p[-1] from reading before the string.
      if (p > text && p[-1] == ':') compressed = true;
      ++colons;
    } else if (!isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // Without "::" all eight groups must be there, which makes seven colons. "::1" passes with two
  // because it is compressed, and "1:2:3" fails.
  return colons >= 2 && (dots == 0 || dots == 3) && (compressed || colons == 7);
}

bool NetUtils::IsMACAddress(const char* text, bool& bracketed) {
  // Written before any return, so the caller can read it whatever the result. It tells only that
  // the text opens with a bracket, even when the rest is then rejected.
  bracketed = false;
  if (!text || !*text) return false;
  const char* p = text;
  if (*p == '[') {
    bracketed = true;
    ++p;
  }
  int colons = 0, digits = 0;
  for (; *p; ++p) {
    char c = *p;
    if (c == ']') {
      if (!bracketed || p[1]) return false;
      break;
    }
    if (c == ':') {
      // A colon must follow exactly two digits, so "0:11:..." fails at its first colon.
      if (digits != 2) return false;
      ++colons;
      digits = 0;
    } else if (isxdigit(static_cast<unsigned char>(c))) {
      if (++digits > 2) return false;
    } else {
      return false;
    }
  }
  return colons == 5;
}

int NetUtils::IsAddrUnspecified(const char* text) {
  if (!text || !*text) return -1;
  static const NetIPAddr any4(StrRef("0.0.0.0"), -1);
  static const NetIPAddr any6(StrRef("::"), -1);
  NetIPAddr a(StrRef(text), -1);
  if (a.IsTypeV4()) return a.Match(any4) ? 1 : 0;
  if (a.IsTypeV6()) return a.Match(any6) ? 1 : 0;
  return 0;
}

bool NetUtils::IsLocalAddress(const char* text, bool macCountsAsLocal) {
  if (!text || !*text) return true;
  // The loopback interface reports this hardware address. NetIPAddr cannot place it in either
  // family, so the caller decides how it counts.
  if (!strcmp(text, "00:00:00:00:00:00")) return macCountsAsLocal;
  static const NetIPAddr loop4(StrRef("127.0.0.1"), 8);
  static const NetIPAddr loop6(StrRef("::1"), -1);
  static const NetIPAddr mapped(StrRef("::ffff:127.0.0.1"), 104);
  NetIPAddr a(StrRef(text), -1);
  if (a.IsTypeV4()) return a.Match(loop4);
  if (a.IsTypeV6()) return a.Match(loop6) || a.Match(mapped);
  return false;
}

static bool IsV4Mapped(const unsigned char* b) {
  for (int i = 0; i < 10; ++i)
    if (b[i]) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// Flag 1 asks for the host name and flag 2 appends the port: ::1 with port 1666 and flags 2 gives
// "[::1]:1666". A null sa or a family that does not match gives a bare "unknown", without a port
// even when one was asked for.
void NetUtils::GetAddress(int family, const sockaddr* sa, int flags, StrBuf& out) {
  out.Clear();
  if ((family != AF_INET && family != AF_INET6) || !sa || sa->sa_family != family) {
    out.Set("unknown");
    return;
  }
  bool named = false;
  if ((flags & 1) && !IsAddrUnspecified(sa)) {
    char host[1025];
    // For IPv6 a missing name must be a failure, or getnameinfo would hand back numeric text
    // without the brackets added below. For IPv4 its numeric text needs no brackets, so it can be
    // used as it is.
    int nflags = family == AF_INET6 ? NI_NAMEREQD : 0;
    if (!getnameinfo(sa, GetAddrSize(sa), host, sizeof(host), nullptr, 0, nflags)) {
      out.Set(host);
      named = true;
    }
  }
  if (!named) {
    char text[INET6_ADDRSTRLEN];
    if (family == AF_INET6) {
      const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
      if (IsV4Mapped(b)) {
        if (inet_ntop(AF_INET, b + 12, text, sizeof(text)))
          out.Set(text);
        else
          out.Set("unknown");
      } else if (inet_ntop(AF_INET6, b, text, sizeof(text))) {
        out << "[" << text << "]";
      } else {
        out.Set("unknown");
      }
    } else if (inet_ntop(AF_INET, GetInAddr(sa), text, sizeof(text))) {
      out.Set(text);
    } else {
      out.Set("unknown");
    }
  }
  if (flags & 2) out << ":" << GetInPort(sa);
}

void NetUtils::IpBytesToStr(const unsigned char* bytes, bool ipv6, StrBuf& out) {
  // Starts empty so that a failed inet_ntop yields an empty string, which FindAllIPsFromAllNICs
  // skips.
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof(text));
  out.Set(text);
}

void NetUtils::MacBytesToStr(const unsigned char* b, StrBuf& out) {
  char text[32];
  snprintf(text, sizeof(text), "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", b[0], b[1], b[2], b[3], b[4], b[5]);
  out.Set(text);
}

// The link-layer address of an AF_PACKET entry, when it is 6 bytes.
static const unsigned char* MacOf(const ifaddrs* ifa) {
  if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) return nullptr;
  const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
  return ll->sll_halen == 6 ? ll->sll_addr : nullptr;
}

// Appends to addresses without clearing it. The system lists one entry per address, so an
// interface with several addresses turns up several times. False means that the list could not be
// read, not that nothing matched.
bool NetUtils::FindAllIPsFromAllNICs(StrArray* addresses, IntArray* indexes, bool recordIPv4,
                                     bool recordIPv6, bool recordMAC, bool loopback) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!(ifa->ifa_flags & IFF_UP) || !ifa->ifa_addr) continue;
    bool isLoop = ifa->ifa_flags & IFF_LOOPBACK;
    if (isLoop && !loopback) continue;
    StrBuf text;
    int fam = ifa->ifa_addr->sa_family;
    if (fam == AF_INET && recordIPv4) {
      IpBytesToStr(static_cast<const unsigned char*>(GetInAddr(ifa->ifa_addr)), false, text);
    } else if (fam == AF_INET6 && recordIPv6) {
      IpBytesToStr(static_cast<const unsigned char*>(GetInAddr(ifa->ifa_addr)), true, text);
    } else if (fam == AF_PACKET && (recordMAC || isLoop)) {
      if (const unsigned char* mac = MacOf(ifa)) MacBytesToStr(mac, text);
    }
    // Skipping here, before either Put, keeps addresses and indexes in step: entry i of one
    // belongs to entry i of the other.
    if (!text.Length()) continue;
    addresses->Put()->Set(text);
    if (indexes) indexes->Put(static_cast<int>(if_nametoindex(ifa->ifa_name)));
  }
  freeifaddrs(list);
  return true;
}

bool NetUtils::GetAllIPAndMACAddresses(StrArray* list) {
  FindAllIPsFromAllNICs(list, nullptr, true, true, true, true);
  return list->Count() > 0;
}

bool NetUtils::GetAllIPAndMACAddresses(StrArray* ipv4, StrArray* ipv6, StrArray* mac,
                                       IntArray* ipv4Idx, IntArray* ipv6Idx, IntArray* macIdx,
                                       bool loopback) {
  // One pass per kind, so that each index list lines up with its own address list.
  FindAllIPsFromAllNICs(ipv4, ipv4Idx, true, false, false, loopback);
  FindAllIPsFromAllNICs(ipv6, ipv6Idx, false, true, false, loopback);
  FindAllIPsFromAllNICs(mac, macIdx, false, false, true, loopback);
  return ipv4->Count() || ipv6->Count() || mac->Count();
}

// Hardware and IP addresses sit in separate entries of the list, tied only by the interface name.
// So the first pass finds the name that carries the MAC and the second collects the addresses
// under that name.
bool NetUtils::FindIPByMAC(const char* mac, StrBuf& ipv4, StrBuf& ipv6) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  const char* name = nullptr;
  for (ifaddrs* ifa = list; ifa && !name; ifa = ifa->ifa_next) {
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    const unsigned char* b = MacOf(ifa);
    if (!b) continue;
    StrBuf text;
    MacBytesToStr(b, text);
    if (!strcasecmp(text.Text(), mac)) name = ifa->ifa_name;
  }
  if (name) {
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
      if (!ifa->ifa_addr || strcmp(ifa->ifa_name, name) != 0) continue;
      int fam = ifa->ifa_addr->sa_family;
      if (fam == AF_INET6) {
        IpBytesToStr(static_cast<const unsigned char*>(GetInAddr(ifa->ifa_addr)), true, ipv6);
        // The interface index is added as the zone, as in "fe80::1%2", since a link-local address
        // means nothing without its interface.
        ipv6 << "%" << static_cast<int>(if_nametoindex(name));
      } else if (fam == AF_INET) {
        IpBytesToStr(static_cast<const unsigned char*>(GetInAddr(ifa->ifa_addr)), false, ipv4);
      }
      // Until both are found, a later address of the same family replaces the earlier one.
      if (ipv4.Length() && ipv6.Length()) break;
    }
  }
  // name points into the list, so the list can be freed only after the last strcmp and
  // if_nametoindex. The return below tests the pointer without following it.
  freeifaddrs(list);
  return name != nullptr;
}

// On a miss, first holds the earliest listed entry that is not local, or stays empty if there is
// none. On a hit the search stops at once, so first depends on what came before the match.
bool NetUtils::IsAddressOnNIC(const StrPtr& address, StrBuf* first) {
  StrArray all;
  FindAllIPsFromAllNICs(&all, nullptr, true, true, true, true);
  if (first) first->Clear();
  for (int i = 0; i < all.Count(); ++i) {
    const StrBuf* a = all.Get(i);
    if (!strcasecmp(a->Text(), address.Text())) return true;
    if (first && !first->Length() && !IsLocalAddress(a->Text(), true)) first->Set(*a);
  }
  return false;
}

bool NetUtils::GetAddressesFromFQDN(const StrPtr& name, StrArray& addresses) {
  NetPortParser pp(name.Text());
  // When the parser finds no host, what it took for the port is the name to look up.
  StrBuf host = pp.Host().Length() ? pp.Host() : pp.Port();
  if (IsIpV4Address(host.Text(), IPADDR_PREFIX_PROHIBIT)) {
    addresses.Put()->Set(host);
    return true;
  }
  if (IsIpV6Address(host.Text())) {
    StrBuf plain(host);
    // The zone is cut off, so "fe80::1%eth0" is stored as "fe80::1".
    const char* pct = strrchr(plain.Text() + 1, '%');
    if (pct) {
      plain.SetLength(static_cast<int>(pct - plain.Text()));
      plain.Terminate();
    }
    addresses.Put()->Set(plain);
    return true;
  }
  bool bracketed;
  // Tests the whole name rather than host, because a MAC's own colons could be taken for the one
  // before a port.
  if (IsMACAddress(name.Text(), bracketed)) {
    addresses.Put()->Set(name);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from returning each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.Text(), nullptr, &hints, &res) != 0) return false;
  for (addrinfo* r = res; r; r = r->ai_next) {
    if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
    IpBytesToStr(static_cast<const unsigned char*>(GetInAddr(r->ai_addr)), r->ai_family == AF_INET6,
                 *addresses.Put());
  }
  freeaddrinfo(res);
  return addresses.Count() > 0;
}

int NetUtils::setsockopt(const char* module, int sock, int level, int option, const int* value,
                         socklen_t length, const char* optionName) {
  // The leading :: reaches the system call; without it the name would mean this method. On failure
  // *value is read for the log, so value must not be null.
  int r = ::setsockopt(sock, level, option, value, length);
  if (r < 0 && q7debug.GetLevel(DT_NET) >= 1) {
    StrBuf text;
    Error::StrError(text);
    q7debug.printf("%s setsockopt(%s, %d) failed, error = %s\n", module, optionName, *value, text.Text());
  }
  return r;
}
