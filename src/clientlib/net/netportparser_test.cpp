/*
 * Splits port strings and compares the prefix, host, port and zone with the expected parts. A
 * table covers the parsing, and the tests after it cover the address family and transport
 * predicates, validity errors, rebuilt strings, copies and a caller's own prefix table. The
 * predicate test changes net.rfc3484 for the whole process, so it has to unset it before it ends.
 */
#include "clientlib/net/netportparser.h"

#include <gtest/gtest.h>

#include <string>

#include "clientlib/msgs/msgrpc.h"
#include "clientlib/msgs/msgserver.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

namespace {

std::string S(const StrPtr& p) { return std::string(p.Text(), p.Length()); }

TEST(NetPortParser, Table) {
  struct Case {
    const char* port;
    const char* transport;
    int type;
    const char* host;
    const char* portPart;
    const char* hostPort;
    const char* zone;
    bool colon;
  } cases[] = {
      {"1666", "", 0, "", "1666", "1666", "", false},
      {"ssl:myhost:1666", "ssl", 8, "myhost", "1666", "myhost:1666", "", true},
      {"TCP6:[fe80::1%en0]:1666", "tcp6", 5, "fe80::1%en0", "1666", "[fe80::1%en0]:1666", "%en0", true},
      {"10.0.0.5:1666", "tcp4", 4, "10.0.0.5", "1666", "10.0.0.5:1666", "", true},
      {"ssl:10.0.0.5:1666", "ssl4", 9, "10.0.0.5", "1666", "10.0.0.5:1666", "", true},
      {"[::1]:1666", "tcp6", 5, "::1", "1666", "[::1]:1666", "", true},
      {"tcp46:10.0.0.5:1666", "tcp46", 6, "10.0.0.5", "1666", "10.0.0.5:1666", "", true},
      {"Tcp64:host:1", "tcp64", 7, "host", "1", "host:1", "", true},
      {"sSl46:h:2", "ssl46", 11, "h", "2", "h:2", "", true},
      {"SSL64:h:2", "ssl64", 12, "h", "2", "h:2", "", true},
      {"ssl6:h:2", "ssl6", 10, "h", "2", "h:2", "", true},
      {"rsh:runsrv -i -r /srv", "rsh", 2, "runsrv -i -r /srv", "", "runsrv -i -r /srv", "", false},
      {"JSH:q7server --stdio", "jsh", 1, "q7server --stdio", "", "q7server --stdio", "", false},
      {"rsh", "rsh", 2, "rsh", "", "rsh", "", false},
      {"foo:bar:1666", "", 0, "foo:bar", "1666", "foo:bar:1666", "", true},
      {"[::1]1666", "tcp6", 5, "::1", "1666", "[::1]1666", "", false},
      {"myhost:", "", 0, "myhost", "", "myhost:", "", true},
      {"myhost", "", 0, "", "myhost", "myhost", "", false},
      {"tcp466:h:1", "", 0, "tcp466:h", "1", "tcp466:h:1", "", true},
      {"tcp:127.0.0.1:1666", "tcp4", 4, "127.0.0.1", "1666", "127.0.0.1:1666", "", true},
  };
  for (const auto& c : cases) {
    NetPortParser p(c.port);
    SCOPED_TRACE(c.port);
    EXPECT_EQ(S(p.Transport()), c.transport);
    EXPECT_EQ(p.GetPrefix().mType, c.type);
    EXPECT_EQ(S(p.Host()), c.host);
    EXPECT_EQ(S(p.Port()), c.portPart);
    EXPECT_EQ(S(p.HostPort()), c.hostPort);
    EXPECT_EQ(S(p.ZoneID()), c.zone);
    EXPECT_EQ(p.PortColon(), c.colon);
  }
}

TEST(NetPortParser, PredicatesFollowRfc3484) {
  q7tunable.Set("net.rfc3484=0");
  // One parser is asked under both settings: the predicates read net.rfc3484 when they are called,
  // not when the string is parsed.
  NetPortParser plain("1666");
  EXPECT_TRUE(plain.MustIPv4());
  EXPECT_FALSE(plain.MayIPv6());
  EXPECT_FALSE(plain.MustRfc3484());
  q7tunable.Set("net.rfc3484=1");
  EXPECT_FALSE(plain.MustIPv4());
  EXPECT_TRUE(plain.MayIPv6());
  EXPECT_TRUE(plain.MustRfc3484());
  q7tunable.Unset("net.rfc3484");

  NetPortParser t64("tcp64:h:1");
  EXPECT_TRUE(t64.PreferIPv6());
  EXPECT_TRUE(t64.MayIPv4());
  EXPECT_TRUE(t64.WantIPv6());
  NetPortParser s6("ssl6:h:1");
  EXPECT_TRUE(s6.MustIPv6());
  EXPECT_TRUE(s6.MustSSL());
  EXPECT_FALSE(s6.MayIPv4());
  NetPortParser j("jsh:cmd");
  EXPECT_TRUE(j.MustJSH());
  EXPECT_FALSE(j.MustRSH());
  EXPECT_FALSE(j.MayIPv4());
}

TEST(NetPortParser, ValidityAndStrings) {
  Error e;
  EXPECT_FALSE(NetPortParser("host,other:1666").IsValid(&e));
  EXPECT_TRUE(e.CheckId(MsgRpc::BadQ7Port));
  Error e2;
  // An empty port after a host is accepted, and the comma that spoils a host name is allowed
  // inside an rsh command.
  EXPECT_TRUE(NetPortParser("myhost:").IsValid(&e2));
  EXPECT_TRUE(NetPortParser("rsh:x,y").IsValid(&e2));
  EXPECT_FALSE(e2.Test());
  Error e3;
  EXPECT_FALSE(NetPortParser("").IsValid(&e3));
  EXPECT_TRUE(e3.CheckId(MsgServer::PortMissing));

  // A plain tcp prefix is left out of the rebuilt string, while ssl is kept.
  EXPECT_EQ(S(NetPortParser("tcp:myhost:1666").String(NetPortParser::PPO_BOTH)), "myhost:1666");
  EXPECT_EQ(S(NetPortParser("ssl:myhost:1666").String(NetPortParser::PPO_BOTH)), "ssl:myhost:1666");
  EXPECT_EQ(S(NetPortParser("[::1]:1666").String(NetPortParser::PPO_PORT)), "::1:1666");
  EXPECT_EQ(NetPortParser("h:1666").PortNum(), 1666);
  EXPECT_EQ(NetPortParser("h:svc").PortNum(), 0);

  NetPortParser z("[fe80::1%en0]:1");
  NetPortParser copy(z);
  EXPECT_EQ(copy.ZoneID().Length(), 0);
  // The copy has lost its zone and still compares equal, so equality does not look at the zone.
  EXPECT_TRUE(copy == z);
  NetPortParser other("h:2");
  EXPECT_TRUE(other != z);

  StrBuf spec("server.example:1666");
  Error q;
  // A bare port borrows its host from the server's address; with an empty address it is an error.
  EXPECT_EQ(S(NetPortParser("1666").GetQualifiedQ7Port(spec, q)), "server.example:1666");
  StrBuf none;
  Error q2;
  NetPortParser("1666").GetQualifiedQ7Port(none, q2);
  EXPECT_TRUE(q2.CheckId(MsgRpc::NoHostnameForPort));
}

TEST(NetPortParser, ExtraPrefixTable) {
  // The entry with the empty name catches a prefix that no other entry matches, so "abcd" gets 21,
  // while "UDP" finds "udp" and gets 20.
  static const NetPortParser::Prefix extra[] = {{"udp", 20}, {"", 21}};
  NetPortParser p(StrRef("UDP:h:1"), extra);
  EXPECT_EQ(p.GetPrefix().mType, 20);
  EXPECT_EQ(S(p.Host()), "h");
  NetPortParser q(StrRef("abcd:h:1"), extra);
  EXPECT_EQ(q.GetPrefix().mType, 21);
}

}  // namespace
