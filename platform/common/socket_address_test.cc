/*
 * Tests SocketAddress against the text forms it accepts and rejects, the log line a rejection
 * writes, and real sockets. Parse tests run SocketAddress::ip with kLogError inside a LogCapture,
 * so a stray or missing log line fails the test. The socket test binds a real loopback socket and
 * reads the address back through getsockname and fromSockaddr. The ordering test checks every pair
 * in a list that must already be sorted.
 */
#include "platform/common/socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/common/strings.h"

namespace oxbow {
namespace {

std::string notAnAddressMessage(const std::string& text) {
  return "Not a socket address: '" + text +
         "' (expected a.b.c.d:port or [v6]:port).";
}

TEST(SocketAddressParseTest, AcceptsGoodTexts) {
  // `printed` is the canonical form, which differs from `text` where the port has leading zeros or
  // the IPv6 address is in upper case or not compressed.
  struct Case {
    const char* text;
    const char* printed;
    int family;
    uint16_t port;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", AF_INET, 80},
      {"0.0.0.0:0", "0.0.0.0:0", AF_INET, 0},
      {"255.255.255.255:65535", "255.255.255.255:65535", AF_INET, 65535},
      {"127.0.0.1:080", "127.0.0.1:80", AF_INET, 80},
      {"10.0.200.9:1024", "10.0.200.9:1024", AF_INET, 1024},
      {"100.20.3.0:9", "100.20.3.0:9", AF_INET, 9},
      {"[::1]:80", "[::1]:80", AF_INET6, 80},
      {"[::]:0", "[::]:0", AF_INET6, 0},
      {"[2001:DB8:0:0::1]:443", "[2001:db8::1]:443", AF_INET6, 443},
      {"[::ffff:1.2.3.4]:8080", "[::ffff:1.2.3.4]:8080", AF_INET6, 8080},
  };
  // One capture spans all cases, so a log line from any accepted text fails the check after the
  // loop.
  LogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SocketAddress a = SocketAddress::ip(c.text, SocketAddress::kLogError);
    ASSERT_TRUE(a.isSet());
    EXPECT_EQ(c.printed, a.toString());
    EXPECT_EQ(c.printed, toStringUsingStreamOperator(a));
    EXPECT_EQ(c.family, a.family());
    EXPECT_EQ(c.port, a.port());
    // Parsing the printed form must give an equal address, which keeps toString and ip inverse to
    // each other.
    EXPECT_EQ(a, SocketAddress::ip(a.toString(), SocketAddress::kSilent));
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST(SocketAddressParseTest, RejectsBadTextsWithOneLineInLogMode) {
  // Leading zeros are accepted in a port ("080" above) but not in an IPv4 octet ("01"); zone
  // suffixes and IPv4 inside brackets are rejected too.
  const std::string cases[] = {
      "",
      "1.2.3.4",
      "1.2.3.4:",
      "1.2.3.4:65536",
      "1.2.3.4:99999999999999999999",
      "1.2.3.4:-1",
      "1.2.3.4:+80",
      "1.2.3.4:8a",
      "1.2.3.4:80 ",
      " 1.2.3.4:80",
      "1.2.3:80",
      "1.2.3.4.5:80",
      "256.1.1.1:80",
      "01.2.3.4:80",
      "host:80",
      "localhost:80",
      ":80",
      "[::1]",
      "[::1]:",
      "[::1]80",
      "[::1]:80x",
      "[]:80",
      "[1.2.3.4]:80",
      "[fe80::1%eth0]:80",
      "::1:80",
      "::1",
      "[::1:80",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE("'" + text + "'");
    // A fresh capture per text, so the count of exactly one line belongs to this text alone.
    LogCapture capture;
    SocketAddress a = SocketAddress::ip(text, SocketAddress::kLogError);
    EXPECT_FALSE(a.isSet());
    EXPECT_EQ("<unset>", a.toString());
    std::vector<LogRecord> records = capture.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(2, records[0].level);
    EXPECT_EQ("socket_address", records[0].channel);
    EXPECT_EQ(notAnAddressMessage(text), records[0].text);

    // Cleared so that the silent call is checked for writing nothing on its own.
    capture.clear();
    EXPECT_FALSE(SocketAddress::ip(text, SocketAddress::kSilent).isSet());
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(SocketAddressParseTest, RejectsEmbeddedNul) {
  // The host part must not end early at a NUL that inet_pton would stop at.
  LogCapture capture;
  // The explicit length 15 keeps the NUL and "junk:80" in the string; the C-string constructor
  // would stop at the NUL.
  std::string text("1.2.3.4\0junk:80", 15);
  EXPECT_FALSE(SocketAddress::ip(text, SocketAddress::kLogError).isSet());
  EXPECT_EQ(1u, capture.records().size());
}

TEST(SocketAddressTest, UnsetAndIpV4) {
  SocketAddress unset;
  EXPECT_FALSE(unset.isSet());
  EXPECT_EQ("<unset>", toStringUsingStreamOperator(unset));
  // Unset has no sockaddr to hand to the socket API, so its length is 0; its port reads as 0.
  EXPECT_EQ(0u, unset.sockaddrLength());
  EXPECT_EQ(0, unset.port());
  EXPECT_FALSE(unset.withPort(80).isSet());

  EXPECT_EQ("0.0.0.0:0", SocketAddress::ipV4(0, 0).toString());
  // 0x7f000001 in host byte order is 127.0.0.1.
  SocketAddress local = SocketAddress::ipV4(0x7f000001, 8080);
  EXPECT_EQ("127.0.0.1:8080", local.toString());
  EXPECT_TRUE(local.isV4());
  EXPECT_EQ("127.0.0.1:9", local.withPort(9).toString());
  EXPECT_EQ("[::1]:9", SocketAddress::ip("[::1]:1", SocketAddress::kSilent)
                           .withPort(9)
                           .toString());
}

TEST(SocketAddressTest, BindsAndReadsBackFromTheSocketApi) {
  // Port 0 makes the kernel pick a free port at bind, so the bound port read back differs from a's
  // port of 0.
  for (const char* text : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(text);
    SocketAddress a = SocketAddress::ip(text, SocketAddress::kSilent);
    int fd = socket(a.family(), SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    if (bind(fd, a.sockaddrPtr(), a.sockaddrLength()) != 0) {
      close(fd);
      // Only IPv6 may be skipped when bind fails; an IPv4 loopback bind failure is a test failure.
      if (a.isV6()) continue;  // no IPv6 loopback on this machine
      FAIL() << "bind failed";
    }
    sockaddr_storage bound;
    socklen_t length = sizeof(bound);
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length));
    close(fd);
    SocketAddress b = SocketAddress::fromSockaddr(
        reinterpret_cast<sockaddr*>(&bound), length);
    EXPECT_EQ(a.family(), b.family());
    EXPECT_NE(0, b.port());
    // Only the port may differ between the parsed and the bound address.
    EXPECT_EQ(a.withPort(b.port()), b);
    // A length too short for the family gives an unset address.
    EXPECT_FALSE(SocketAddress::fromSockaddr(
                     reinterpret_cast<sockaddr*>(&bound), length - 1)
                     .isSet());
  }
}

TEST(SocketAddressTest, OrdersByFamilyThenAddressThenPort) {
  // Ascending order.
  std::vector<SocketAddress> sorted = {
      SocketAddress(),
      SocketAddress::ip("1.2.3.4:80", SocketAddress::kSilent),
      SocketAddress::ip("1.2.3.4:81", SocketAddress::kSilent),
      SocketAddress::ip("1.2.3.5:1", SocketAddress::kSilent),
      SocketAddress::ip("9.0.0.0:0", SocketAddress::kSilent),
      SocketAddress::ip("10.0.0.0:0", SocketAddress::kSilent),
      SocketAddress::ip("[::]:65535", SocketAddress::kSilent),
      SocketAddress::ip("[::1]:1", SocketAddress::kSilent),
      SocketAddress::ip("[ff02::1]:1", SocketAddress::kSilent),
  };
  // Every pair in both orders, so < is strict and irreflexive and agrees with == and !=.
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      SCOPED_TRACE(sorted[i].toString() + " vs " + sorted[j].toString());
      EXPECT_EQ(i < j, sorted[i] < sorted[j]);
      EXPECT_EQ(i == j, sorted[i] == sorted[j]);
      EXPECT_EQ(i != j, sorted[i] != sorted[j]);
    }
  }
  // Any failed parse equals a default-constructed address, whatever the text was.
  EXPECT_EQ(SocketAddress(), SocketAddress::ip("x", SocketAddress::kSilent));
}

}  // namespace
}  // namespace oxbow
