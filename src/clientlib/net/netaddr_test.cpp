/*
 * Pins how addresses are recognised, parsed, matched, printed and resolved. The NetUtils text
 * checks judge a string's form, while NetIPAddr turns a string into bytes, type, prefix and zone,
 * and the two do not accept the same strings. Most cases are plain data, but the interface tests
 * read the host's real network cards, and the resolver tests call the host's resolver for names
 * such as localhost.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/net/netipaddr.h"
#include "clientlib/net/netutils.h"
#include "clientlib/support/error.h"
#include "clientlib/support/vararray.h"

namespace {

struct TextCase {
  const char* text;
  bool expected;
};

TEST(NetUtilsText, Ipv4WithAndWithoutPrefix) {
  const TextCase strict[] = {{"10.1.2.3", true}, {"10", false}, {"10.1.2", false}, {"1..2.3", true},
                             {"300.1.1.1", true}, {"1.2.3.4.5", false}, {"1.2.3.4:80", false}, {"", false}};
  for (const auto& c : strict) EXPECT_EQ(NetUtils::IsIpV4Address(c.text, false), c.expected) << c.text;
  EXPECT_TRUE(NetUtils::IsIpV4Address("10", true));
  EXPECT_TRUE(NetUtils::IsIpV4Address("10.1.2", true));
  EXPECT_FALSE(NetUtils::IsIpV4Address("1.2.3.4.5", true));
}

// Brackets count only as a pair, a dotted IPv4 part may end the address but not begin it, and a
// zone such as %en0 passes while one with a hyphen does not.
TEST(NetUtilsText, Ipv6) {
  const TextCase cases[] = {{"::1", true},        {"1:2:3:4:5:6:7:8", true}, {"::ffff:1.2.3.4", true},
                            {"1.2.3.4::1", false}, {"1:2:3", false},          {"[::1]", true},
                            {"::1]", false},       {"fe80::1%en0", true},     {"fe80::1%en-0", false},
                            {"", false},           {"12g::1", false}};
  for (const auto& c : cases) EXPECT_EQ(NetUtils::IsIpV6Address(c.text), c.expected) << c.text;
}

// The last group is looser than the first: it may hold two, one or no digits once its colon is
// there, while a first group of one digit fails. The second argument reports whether the text was
// in brackets.
TEST(NetUtilsText, Mac) {
  bool bracketed = false;
  EXPECT_TRUE(NetUtils::IsMACAddress("00:11:22:33:44:55", bracketed));
  EXPECT_FALSE(bracketed);
  EXPECT_TRUE(NetUtils::IsMACAddress("[00:11:22:aa:BB:55]", bracketed));
  EXPECT_TRUE(bracketed);
  EXPECT_TRUE(NetUtils::IsMACAddress("00:11:22:33:44:5", bracketed));
  EXPECT_TRUE(NetUtils::IsMACAddress("00:11:22:33:44:", bracketed));
  EXPECT_FALSE(NetUtils::IsMACAddress("00:11:22:33:44", bracketed));
  EXPECT_FALSE(NetUtils::IsMACAddress("0:11:22:33:44:55", bracketed));
  EXPECT_FALSE(NetUtils::IsMACAddress("00:11:22:33:44:555", bracketed));
  EXPECT_FALSE(NetUtils::IsMACAddress("00:11:22:33:44:55]", bracketed));
  EXPECT_FALSE(NetUtils::IsMACAddress("", bracketed));
}

// IsAddrUnspecified has three answers, with -1 for the empty text, so its result must not be used
// as a plain bool. An all-zero MAC is local only when the second argument of IsLocalAddress allows
// it.
TEST(NetUtilsText, UnspecifiedAndLocal) {
  EXPECT_EQ(NetUtils::IsAddrUnspecified("0.0.0.0"), 1);
  EXPECT_EQ(NetUtils::IsAddrUnspecified("::"), 1);
  EXPECT_EQ(NetUtils::IsAddrUnspecified("0.0.0.1"), 0);
  EXPECT_EQ(NetUtils::IsAddrUnspecified(""), -1);
  EXPECT_TRUE(NetUtils::IsLocalAddress("127.1.2.3", false));
  EXPECT_TRUE(NetUtils::IsLocalAddress("::ffff:127.0.0.2", false));
  EXPECT_TRUE(NetUtils::IsLocalAddress("::1", false));
  EXPECT_TRUE(NetUtils::IsLocalAddress("", false));
  EXPECT_FALSE(NetUtils::IsLocalAddress("::2", false));
  EXPECT_FALSE(NetUtils::IsLocalAddress("10.0.0.1", false));
  EXPECT_TRUE(NetUtils::IsLocalAddress("00:00:00:00:00:00", true));
  EXPECT_FALSE(NetUtils::IsLocalAddress("00:00:00:00:00:00", false));
}

// One buffer is reused throughout, so each print must replace the old text. An IPv4-mapped address
// prints as plain IPv4. With 2 as the third argument the port follows, and IPv6 then gains
// brackets to keep its colons apart from the port's.
TEST(NetUtilsPrint, AddressesPortsAndMappedIpv4) {
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(1666);
  inet_pton(AF_INET6, "::ffff:10.1.2.3", &six.sin6_addr);
  StrBuf out;
  NetUtils::GetAddress(AF_INET6, reinterpret_cast<sockaddr*>(&six), 0, out);
  EXPECT_EQ(std::string(out.Text()), "10.1.2.3");
  inet_pton(AF_INET6, "fe80::1", &six.sin6_addr);
  NetUtils::GetAddress(AF_INET6, reinterpret_cast<sockaddr*>(&six), 2, out);
  EXPECT_EQ(std::string(out.Text()), "[fe80::1]:1666");
  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_port = htons(80);
  inet_pton(AF_INET, "192.168.0.9", &four.sin_addr);
  NetUtils::GetAddress(AF_INET, reinterpret_cast<sockaddr*>(&four), 2, out);
  EXPECT_EQ(std::string(out.Text()), "192.168.0.9:80");
  EXPECT_EQ(NetUtils::GetInPort(reinterpret_cast<sockaddr*>(&four)), 80);
  NetUtils::GetAddress(AF_UNIX, reinterpret_cast<sockaddr*>(&four), 0, out);
  EXPECT_EQ(std::string(out.Text()), "unknown");
  const unsigned char mac[6] = {0, 0x1a, 0xbc, 1, 2, 0xff};
  NetUtils::MacBytesToStr(mac, out);
  EXPECT_EQ(std::string(out.Text()), "00:1A:BC:01:02:FF");
}

// Needs a host whose loopback interface carries 127.0.0.1.
TEST(NetUtilsInterfaces, LoopbackIsListedAndMacLookupIgnoresCase) {
  StrArray all;
  ASSERT_TRUE(NetUtils::GetAllIPAndMACAddresses(&all));
  bool sawLoopback = false;
  for (int i = 0; i < all.Count(); ++i) sawLoopback |= std::string(all.Get(i)->Text()) == "127.0.0.1";
  EXPECT_TRUE(sawLoopback);

  StrArray macs;
  IntArray idx;
  ASSERT_TRUE(NetUtils::FindAllIPsFromAllNICs(&macs, &idx, false, false, true, false));
  // The two arrays run in parallel, one index for each MAC. On a host that lists no MAC, the loop
  // below checks nothing.
  EXPECT_EQ(macs.Count(), idx.Count());
  for (int i = 0; i < macs.Count(); ++i) {
    std::string lower = macs.Get(i)->Text();
    for (char& c : lower) c = static_cast<char>(tolower(c));
    StrBuf v4, v6;
    EXPECT_TRUE(NetUtils::FindIPByMAC(lower.c_str(), v4, v6)) << lower;
  }
  StrBuf v4, v6;
  // Assumes that no interface of the host has this MAC.
  EXPECT_FALSE(NetUtils::FindIPByMAC("fe:ed:fa:ce:00:01", v4, v6));
}

// The port, the brackets and the zone are all stripped from a literal. For localhost only success
// is checked, because the addresses it yields depend on the host.
TEST(NetUtilsResolve, LiteralsNeedNoResolver) {
  StrArray out;
  EXPECT_TRUE(NetUtils::GetAddressesFromFQDN(StrRef("10.0.0.5:1666"), out));
  ASSERT_EQ(out.Count(), 1);
  EXPECT_EQ(std::string(out.Get(0)->Text()), "10.0.0.5");
  StrArray six;
  EXPECT_TRUE(NetUtils::GetAddressesFromFQDN(StrRef("[fe80::1%eth0]:1666"), six));
  ASSERT_EQ(six.Count(), 1);
  EXPECT_EQ(std::string(six.Get(0)->Text()), "fe80::1");
  StrArray local;
  EXPECT_TRUE(NetUtils::GetAddressesFromFQDN(StrRef("localhost:1666"), local));
}

TEST(NetIPAddr, Parsing) {
  struct Case {
    const char* text;
    IPAddrType type;
    const char* zone;
  } cases[] = {
      {"10.1", IPADDR_V4, ""},          {"1.2.3.4.5", IPADDR_INVALID, ""},   {"1.2.3.4:80", IPADDR_INVALID, ""},
      {"[::1]", IPADDR_V6, ""},         {"fe80::1%eth0", IPADDR_V6, "%eth0"}, {"[fe80::1%eth0]", IPADDR_INVALID, ""},
      {"999.1.1.1", IPADDR_INVALID, ""}, {"hostname", IPADDR_INVALID, ""},   {"", IPADDR_INVALID, ""},
  };
  for (const auto& c : cases) {
    NetIPAddr a(StrRef(c.text), -1);
    EXPECT_EQ(a.Type(), c.type) << c.text;
    EXPECT_EQ(std::string(a.ZoneID().Text()), c.zone) << c.text;
  }
  NetIPAddr ten(StrRef("10.1"), -1);
  EXPECT_EQ(memcmp(ten.Bytes(), "\x0a\x00\x00\x01", 4), 0);
  NetIPAddr octal(StrRef("010.0.0.1"), -1);
  EXPECT_EQ(octal.Bytes()[0], 8);

  NetIPAddr z(StrRef("fe80::1%eth0"), -1);
  // A copy drops the zone yet still equals its source, so equality does not look at the zone.
  NetIPAddr copy(z);
  EXPECT_EQ(copy.ZoneID().Length(), 0);
  EXPECT_TRUE(copy == z);
  z.Set(StrRef("10.0.0.1"), -1);
  EXPECT_EQ(z.ZoneID().Length(), 0);
}

TEST(NetIPAddr, CidrMatching) {
  struct Case {
    const char* addr;
    const char* target;
    int prefix;
    bool match;
  } cases[] = {
      {"10.1.2.3", "10.0.0.0", 8, true},       {"10.0.0.0", "10.1.2.3", -1, false},
      {"11.1.2.3", "10.0.0.0", 8, false},      {"10.1.2.3", "10.1.2.3", 32, true},
      {"10.1.2.3", "10.1.2.0", 31, false},     {"10.1.2.3", "10.1.2.2", 31, true},
      {"10.1.2.3", "99.9.9.9", 0, true},       {"::ffff:10.1.2.3", "10.0.0.0", 8, true},
      {"10.1.2.3", "::", 0, true},             {"2001:db8::1", "10.0.0.0", 0, false},
      {"::ffff:1.2.3.4", "10.0.0.0", 0, true}, {"2001:db8::1", "2001:db8::", 32, true},
      {"2001:db9::1", "2001:db8::", 32, false}, {"2001:db8::1", "2001:db8::", 127, true},
      {"2001:db8::1", "2001:db8::", 128, false}, {"bogus", "10.0.0.0", 8, false},
  };
  for (const auto& c : cases) {
    NetIPAddr a(StrRef(c.addr), -1);
    EXPECT_EQ(a.Match(StrRef(c.target), c.prefix), c.match) << c.addr << " in " << c.target << "/" << c.prefix;
  }
}

TEST(NetIPAddr, MappingNamesAndPrinting) {
  NetIPAddr net(StrRef("10.0.0.0"), 8);
  NetIPAddr mapped = net.MapV4toV6();
  EXPECT_EQ(std::string(mapped.Text().Text()), "::FFFF:10.0.0.0");
  // The mapped form puts 96 fixed bits in front of the IPv4 address, so /8 becomes 8 + 96 = 104.
  EXPECT_EQ(mapped.PrefixLen(), 104);
  EXPECT_TRUE(mapped.IsTypeV6());
  StrBuf s;
  net.ToString(s);
  EXPECT_EQ(std::string(s.Text()), "<10.0.0.0/8%v4>");
  // A default object has no text, prefix -1 and a type that prints as !!.
  NetIPAddr().ToString(s);
  EXPECT_EQ(std::string(s.Text()), "</-1%!!>");
  EXPECT_STREQ(NetIPAddr::TypeName(static_cast<IPAddrType>(7)), "<unknown>");
  EXPECT_STREQ(NetIPAddr::TypeName(IPADDR_V6), "IPv6");
  unsigned char mask[16];
  // Twelve bits are one full byte plus the top four bits of the next, and the rest of the mask
  // must be cleared.
  Netmask6FromPrefixLen(mask, 12);
  EXPECT_EQ(mask[0], 0xFF);
  EXPECT_EQ(mask[1], 0xF0);
  EXPECT_EQ(mask[2], 0);
}

TEST(NetAddrInfo, UnknownHostReportsTheResolversText) {
  // The .invalid domain is reserved and never resolves, so the lookup fails on a host with or
  // without a network.
  StrBuf host("no-such-host.invalid"), port("1666");
  NetAddrInfo ai(host, port);
  Error e;
  EXPECT_FALSE(ai.GetInfo(&e));
  EXPECT_NE(ai.GetStatus(), 0);
  EXPECT_TRUE(e.CheckId(MsgRpc::NameResolve));
  StrBuf text;
  e.Fmt(text);
  EXPECT_NE(std::string(text.Text()).find(gai_strerror(ai.GetStatus())), std::string::npos);

  StrBuf lh("127.0.0.1");
  NetAddrInfo ok(lh, port);
  Error e2;
  ASSERT_TRUE(ok.GetInfo(&e2));
  ASSERT_NE(ok.begin(), nullptr);
  EXPECT_EQ(ok.begin()->ai_family, AF_INET);
}

}  // namespace
