// Shared helpers of the network layer: socket-address inspection and
// printing, lexical tests for IPv4, IPv6 and MAC address texts, loopback and
// unspecified tests, the machine's interface addresses, resolution of a name
// to all its addresses, and a logged setsockopt.
#pragma once

#include <sys/socket.h>

#include "clientlib/support/strbuf.h"

class StrArray;

// A growable list of ints (interface indexes beside address lists).
class IntArray {
 public:
  void Put(int v) { values.Append(reinterpret_cast<const char*>(&v), sizeof(v)); }
  int Get(int i) const { return reinterpret_cast<const int*>(values.Text())[i]; }
  int Count() const { return values.Length() / static_cast<int>(sizeof(int)); }
  void Clear() { values.Clear(); }

 private:
  StrBuf values;
};

class NetUtils {
 public:
  static constexpr bool IPADDR_PREFIX_PROHIBIT = false;
  static constexpr bool IPADDR_PREFIX_ALLOW = true;

  // Socket addresses (AF_INET or AF_INET6; other families are neither).
  static const void* GetInAddr(const sockaddr* sa);
  static int GetAddrSize(const sockaddr* sa);
  static int GetInPort(const sockaddr* sa);
  static bool IsAddrIPv4(const sockaddr* sa);
  static bool IsAddrIPv6(const sockaddr* sa);
  static bool IsAddrUnspecified(const sockaddr* sa);
  static bool SetAddrUnspecified(sockaddr* sa);

  // Lexical tests.
  static bool IsIpV4Address(const char* text, bool allowPrefix);
  static bool IsIpV6Address(const char* text, bool allowPrefix = false);
  static bool IsMACAddress(const char* text, bool& bracketed);
  // -1 for an empty text, 1 for 0.0.0.0 or ::, else 0.
  static int IsAddrUnspecified(const char* text);
  static bool IsLocalAddress(const char* text, bool macCountsAsLocal);

  // Printing. Flags: 1 host name by reverse lookup, 2 append ":port".
  static void GetAddress(int family, const sockaddr* sa, int flags, StrBuf& out);
  static void IpBytesToStr(const unsigned char* bytes, bool ipv6, StrBuf& out);
  static void MacBytesToStr(const unsigned char* bytes, StrBuf& out);

  // Interface addresses.
  static bool FindAllIPsFromAllNICs(StrArray* addresses, IntArray* indexes, bool recordIPv4,
                                    bool recordIPv6, bool recordMAC, bool loopback);
  static bool GetAllIPAndMACAddresses(StrArray* list);
  static bool GetAllIPAndMACAddresses(StrArray* ipv4, StrArray* ipv6, StrArray* mac,
                                      IntArray* ipv4Idx, IntArray* ipv6Idx, IntArray* macIdx,
                                      bool loopback);
  static bool FindIPByMAC(const char* mac, StrBuf& ipv4, StrBuf& ipv6);
  static bool IsAddressOnNIC(const StrPtr& address, StrBuf* first);

  // Resolution of a name (a port string's host) to every address text.
  static bool GetAddressesFromFQDN(const StrPtr& name, StrArray& addresses);

  static int setsockopt(const char* module, int sock, int level, int option, const int* value,
                        socklen_t length, const char* optionName);

  static int InitNetwork() { return 0; }
  static void CleanupNetwork() {}
};
