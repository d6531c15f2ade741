// Remote texts: decoding, display form, protocol suffixes, ports and hosts.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "settings/remote.hpp"

using namespace quillmoth::settings;

namespace {
// One input text with the fields expected after decoding. The strings are compared by content with
// the remote's fields, and display is what String() must return.
struct Decoded {
  const char* text;
  const char* local_host;
  const char* local_port;
  const char* local_proto;
  const char* remote_host;
  const char* remote_port;
  const char* remote_proto;
  bool socks, reverse, stdio;
  const char* display;
};
}  // namespace

TEST(DecodeRemote, WorkedExamples) {
  const Decoded cases[] = {
      {"3000", "0.0.0.0", "3000", "tcp", "127.0.0.1", "3000", "tcp", false, false, false, "3000=>3000"},
      {"example.com:3000", "0.0.0.0", "3000", "tcp", "example.com", "3000", "tcp", false, false, false, "3000=>example.com:3000"},
      {"R:0.0.0.0:7000:example.org:8080", "0.0.0.0", "7000", "tcp", "example.org", "8080", "tcp", false, true, false, "R:7000=>example.org:8080"},
      {"R:0.0.0.0:7000/tcp:example.org:443/tls", "0.0.0.0", "7000", "tcp", "example.org", "443", "tls", false, true, false, "R:7000=>example.org:443/tls"},
      {"R:7000:127.0.0.1:31337", "0.0.0.0", "7000", "tcp", "127.0.0.1", "31337", "tcp", false, true, false, "R:7000=>31337"},
      {"127.0.0.1:31337/tls:example.org:443/tls", "127.0.0.1", "31337", "tls", "example.org", "443", "tls", false, false, false, "127.0.0.1:31337=>example.org:443/tls"},
      {"127.0.0.1:31337/tls:example.org:80/tcp", "127.0.0.1", "31337", "tls", "example.org", "80", "tcp", false, false, false, "127.0.0.1:31337=>example.org:80"},
      {"1053:192.0.2.1:53/udp", "0.0.0.0", "1053", "udp", "192.0.2.1", "53", "udp", false, false, false, "1053=>192.0.2.1:53/udp"},
      {"[::1]:8080:[2001:db8::1]:80", "[::1]", "8080", "tcp", "[2001:db8::1]", "80", "tcp", false, false, false, "[::1]:8080=>[2001:db8::1]:80"},
      {"socks", "127.0.0.1", "1080", "tcp", "", "", "tcp", true, false, false, "127.0.0.1:1080=>socks"},
      {"5000:socks", "127.0.0.1", "5000", "tcp", "", "", "tcp", true, false, false, "127.0.0.1:5000=>socks"},
      {"R:socks", "127.0.0.1", "1080", "tcp", "", "", "tcp", true, true, false, "R:127.0.0.1:1080=>socks"},
      {"stdio:example.com:22", "0.0.0.0", "22", "tcp", "example.com", "22", "tcp", false, false, true, "stdio=>example.com:22"},
      // Further cases from the reading rules.
      {"0:3000", "0.0.0.0", "3000", "tcp", "0", "3000", "tcp", false, false, false, "3000=>0:3000"},
      {"r:3000", "0.0.0.0", "3000", "tcp", "r", "3000", "tcp", false, false, false, "3000=>r:3000"},
      {"3000/udp:example.com:443/tls", "0.0.0.0", "3000", "udp", "example.com", "443", "tls", false, false, false, "3000=>example.com:443/tls"},
      {"3000/TCP", "0.0.0.0", "3000", "tcp", "127.0.0.1", "3000", "tcp", false, false, false, "3000=>3000"},
      {"1:2:3", "0.0.0.0", "1", "tcp", "127.0.0.1", "3", "tcp", false, false, false, "1=>3"},
      {"a::b:80", "a", "80", "tcp", "b", "80", "tcp", false, false, false, "a:80=>b:80"},
      {"example.com:stdio:22", "example.com", "22", "tcp", "stdio", "22", "tcp", false, false, false, "example.com:22=>stdio:22"},
      {"[::1:80", "0.0.0.0", "1", "tcp", "127.0.0.1", "80", "tcp", false, false, false, "1=>80"},  // stray bracket skipped
      {"R:127.0.0.1:5000:example.org:80", "127.0.0.1", "5000", "tcp", "example.org", "80", "tcp", false, true, false, "R:127.0.0.1:5000=>example.org:80"},
      {"080", "0.0.0.0", "080", "tcp", "127.0.0.1", "080", "tcp", false, false, false, "080=>080"},
      {"Host.Example:80/TCP", "0.0.0.0", "80", "tcp", "Host.Example", "80", "tcp", false, false, false, "80=>Host.Example:80"},
  };
  for (const auto& c : cases) {
    auto [r, err] = DecodeRemote(c.text);
    // A fatal assertion, because the checks below dereference r, which is null after a failed
    // decode. It also ends the test, so later rows are not tried.
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(r->LocalHost, c.local_host) << c.text;
    EXPECT_EQ(r->LocalPort, c.local_port) << c.text;
    EXPECT_EQ(r->LocalProto, c.local_proto) << c.text;
    EXPECT_EQ(r->RemoteHost, c.remote_host) << c.text;
    EXPECT_EQ(r->RemotePort, c.remote_port) << c.text;
    EXPECT_EQ(r->RemoteProto, c.remote_proto) << c.text;
    EXPECT_EQ(r->Socks, c.socks) << c.text;
    EXPECT_EQ(r->Reverse, c.reverse) << c.text;
    EXPECT_EQ(r->Stdio, c.stdio) << c.text;
    EXPECT_EQ(r->String(), c.display) << c.text;
  }
}

// Each failure must give a null remote together with the exact error text, so rewording a message
// breaks this test.
TEST(DecodeRemote, Failures) {
  // A word that is not a valid port counts as a host, so "0" ends in "Missing ports" just as
  // "localhost" does. "3000:localhost" fails too, since the port comes before the remote host and
  // is not borrowed for it. The literal with \x01 is split in two because a hex escape would
  // otherwise take in the following b.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Invalid remote"},
      {"a:b:c:d:e", "Invalid remote"},
      {":::", "Invalid remote"},
      {"R:", "Invalid remote"},
      {"localhost", "Missing ports"},
      {"3000:localhost", "Missing ports"},
      {"0", "Missing ports"},
      {"socks/udp", "Missing ports"},
      {"3000/udp:example.com:53/tcp", "cross-protocol remotes are not supported yet"},
      {"5000/udp:socks", "only TCP SOCKS is supported"},
      {"R:stdio:example.com:22", "stdio cannot be reversed"},
      {"exa mple.com:80", "Invalid host"},
      {"bad%zz:80", "Invalid host"},
      {"a\x01" "b:80", "Invalid host"},
      {"a|b:80", "Invalid host"},
  };
  for (auto [text, want] : cases) {
    auto [r, err] = DecodeRemote(text);
    EXPECT_EQ(r, nullptr) << text;
    EXPECT_EQ(err.text(), want) << text;
  }
}

TEST(DecodeRemote, HostsTheURLParserAccepts) {
  // More than a bare host passes: user info, a path, a query, a fragment and raw non-ASCII bytes
  // are all accepted.
  for (const char* host : {"example.com", "a-b_c~d", "10.0.0.1", "[2001:db8::1]", "user@host", "h/path", "h?q", "h#frag", "caf\xC3\xA9"}) {
    EXPECT_TRUE(ValidURLAuthority(host)) << host;
  }
  // Percent signs are refused in the host whether the escape is cut short ("%4") or well formed
  // ("a%41"). A bad escape is also caught after the host, in the fragment of "h#%zz", and a space
  // is caught in the user part.
  for (const char* host : {"a b", "%4", "a%41", "[::1", "a^b", "u ser@host", "h#%zz"}) {
    EXPECT_FALSE(ValidURLAuthority(host)) << host;
  }
}

// The suffix is matched without regard to case. When one is found, the remaining text is
// lowercased too, so "Host/udp" gives "host". Without a known suffix the text comes back
// untouched, capitals included, with an empty protocol; "x/sctp" therefore keeps its slash part.
TEST(L4Proto, SplitsSuffix) {
  EXPECT_EQ(L4Proto("443/TLS"), std::make_pair(std::string("443"), std::string("tls")));
  EXPECT_EQ(L4Proto("Host/udp"), std::make_pair(std::string("host"), std::string("udp")));
  EXPECT_EQ(L4Proto("Host.Example:80"), std::make_pair(std::string("Host.Example:80"), std::string()));
  EXPECT_EQ(L4Proto("x/sctp"), std::make_pair(std::string("x/sctp"), std::string()));
}

// Valid ports run from 1 to 65535. Leading zeros and a plus sign are allowed, while a leading
// space, a trailing letter or a number too large for any integer type gives false.
TEST(IsPort, Range) {
  for (const char* p : {"1", "80", "65535", "080", "+80"}) EXPECT_TRUE(isPort(p)) << p;
  for (const char* p : {"0", "65536", "-1", "", "8o", "99999999999999999999", " 80"}) EXPECT_FALSE(isPort(p)) << p;
}

TEST(Remote, CanListenFollowsThePort) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, and this constructor binds and listens at once, so
  // the port is taken from here until close().
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The chosen number has to be read from the bound socket, since the endpoint passed in held only
  // 0.
  const auto port = std::to_string(holder.local_endpoint().port());
  auto [r, err] = DecodeRemote("127.0.0.1:" + port + ":example.com:80");
  ASSERT_FALSE(err);
  EXPECT_FALSE(r->CanListen());
  // Releasing the port must change the answer for the same remote, which shows that CanListen
  // probes at each call and does not keep an earlier result.
  holder.close();
  EXPECT_TRUE(r->CanListen());
  // The suffix at the end sets the local protocol to udp as well, as in the 1053 example above, so
  // this asks about a UDP listener on the same number.
  auto [u, uerr] = DecodeRemote("127.0.0.1:" + port + ":192.0.2.1:53/udp");
  ASSERT_FALSE(uerr);
  EXPECT_TRUE(u->CanListen());
}
