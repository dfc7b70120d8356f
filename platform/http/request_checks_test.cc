// The rules HttpServer applies to a request's header, as pure functions:
// Transfer-Encoding, chunk framing, Host values and the host names a server
// answers for (also on addresses a test may not bind).

#include "platform/http/request_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/common/testing/addresses.h"
#include "platform/http/request_target.h"

namespace oxbow {
namespace relay {
namespace {

using ::oxbow::testing::address;

// Each case gives its values as separate Transfer-Encoding fields, the version as major*10+minor,
// and whether a Content-Length is present.
TEST(HttpRequestChecksTest, TransferCodings) {
  struct Case {
    std::vector<std::string_view> fields;
    unsigned version;
    bool contentLength;
    int status;
  } cases[] = {
      {{}, 11, false, 0},
      {{}, 10, true, 0},
      {{"chunked"}, 11, false, 0},
      {{"Chunked"}, 11, false, 0},
      {{" chunked ,"}, 11, false, 0},  // empty list elements are dropped
      {{"chunked"}, 10, false, 400},
      {{"chunked"}, 11, true, 400},
      {{""}, 11, false, 400},
      {{"gzip"}, 11, false, 400},
      {{"identity"}, 11, false, 400},
      {{"xchunked"}, 11, false, 400},
      {{"chunked;x=1"}, 11, false, 400},
      {{"chunked, identity"}, 11, false, 400},
      {{"chunked, chunked"}, 11, false, 400},
      {{"chunked", "chunked"}, 11, false, 400},
      {{"g zip, chunked"}, 11, false, 400},
      {{"gzip, chunked"}, 11, false, 501},
      {{"gzip;q=1", "chunked"}, 11, false, 501},
      {{"br, gzip, chunked"}, 11, false, 501},
  };
  // The trace wraps each field in brackets, so empty or blank values stay visible when a case
  // fails.
  for (const Case& c : cases) {
    std::string text;
    for (std::string_view field : c.fields)
      text += "[" + std::string(field) + "]";
    SCOPED_TRACE(text + " HTTP/" + std::to_string(c.version) +
                 (c.contentLength ? " with Content-Length" : ""));
    EXPECT_EQ(checkTransferCodings(c.fields, c.version, c.contentLength),
              c.status);
  }
}

// A chunk line may be 10 bytes here, trailers 20.
TEST(HttpRequestChecksTest, ChunkFramingIsHeldToItsBounds) {
  // Each pending string starts where a chunk line begins. For example, "00000000001" is 11 bytes
  // of line with no CRLF, so it gives 413 even though its size is not all zeros.
  struct Case {
    std::string pending;
    int status;
  } cases[] = {
      {"", 0},
      {"\r", 0},
      {"\r\n5;a=xxxx", 0},
      {"5;a=xxxxxx", 0},
      {"5;a=xxxxxxx", 413},
      {"\r\n5;a=xxxxxxx", 413},
      {"00000000001", 413},
      {"5;a=x\r\nhello" + std::string(100, 'h'), 0},  // data after the line
      {"0\r\n", 0},
      {"0\r\n\r\n" + std::string(100, 'n'), 0},  // the next request follows
      {"0\r\nX-T: " + std::string(13, 't') + "\r\n", 0},
      {"0\r\nX-T: " + std::string(14, 't') + "\r\n", 431},
      {"000;e=1\r\nX-T: " + std::string(30, 't'), 431},
      {"0\r\nA: b\r\n\r\n" + std::string(100, 'n'), 0},
      {"10\r\nX-T: " + std::string(30, 't'), 0},  // not the last chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    // Bytes after the line of a chunk that carries data, and bytes after the blank line that ends
    // the trailers, are never counted.
    EXPECT_EQ(checkChunkFraming(c.pending, 10, 20), c.status);
  }
}

// Accepted hosts include an empty port ("h:"), a port with leading zeros ("h:0000065535"),
// userinfo-free reg-names with sub-delims and percent signs, and bracketed IP literals.
TEST(HttpRequestChecksTest, ValidHosts) {
  for (const char* host :
       {"localhost", "LocalHost:8080", "h:", "a.b-c_d~e", "a%20b", "a&b'c",
        "192.0.2.1", "192.0.2.1:80", "[::1]", "[::1]:80", "[v1.x]", "h:0",
        "h:65535", "h:0000065535", "[::1]:65535"}) {
    EXPECT_TRUE(isValidHost(host)) << host;
  }
  // A port must name a TCP port: 0 to 65535.
  for (const char* host :
       {"", ":80", "bad host", "user@h", "<b>", "h:port", "h:80:80", "[::1",
        "a/b", "h\t", "h:65536", "h:99999", "h:-1", "127.0.0.1:99999",
        "[::1]:65536", "h:4294967376", "h:18446744073709551696"}) {
    // Refused hosts include an empty value, no name before the port, spaces, userinfo, a
    // non-numeric or second port, an unclosed bracket, a slash and a tab. Ports past 65535 are
    // refused too, however many digits they take.
    EXPECT_FALSE(isValidHost(host)) << host;
  }
}

TEST(HttpRequestChecksTest, ReadOnlyServersRefuseOtherMethods) {
  struct Case {
    const char* method;
    int status;
  } cases[] = {
      {"GET", 0},        {"HEAD", 0},      {"POST", 405},    {"PUT", 405},
      {"DELETE", 405},   {"CONNECT", 405}, {"OPTIONS", 405}, {"TRACE", 405},
      {"PATCH", 405},    {"BREW", 501},    {"get", 501},     {"Head", 501},
      {"PROPFIND", 501},
  };
  // Version 11, a path target and a Host of localhost pass every other check, so the status comes
  // from the method alone.
  ParsedRequest request;
  request.version = 11;
  request.target = "/status";
  request.addField("Host", "localhost");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(checkMethod(c.method), c.status);
    request.method = c.method;
    // With readsOnly set, checkRequestHeader's status matches checkMethod for every case.
    EXPECT_EQ(checkRequestHeader(request, address("127.0.0.1:80"), true).status,
              c.status);
    // A server for any method refuses only CONNECT.
    EXPECT_EQ(checkRequestHeader(request, address("127.0.0.1:80")).status,
              std::string(c.method) == "CONNECT" ? 405 : 0);
  }
}

// An absolute-form target's own port must be in range too.
TEST(HttpRequestChecksTest, AbsoluteFormPortOutOfRangeIsNoTarget) {
  // Ports past 65535, negative ports and non-numeric ports all leave resolveRequestTarget with no
  // target, while 65535 still resolves.
  for (const char* target :
       {"http://127.0.0.1:65536/", "http://h:99999/status", "http://h:-1/",
        "http://127.0.0.1:-1/status", "http://h:1x/"}) {
    EXPECT_FALSE(
        resolveRequestTarget(target, "localhost", address("127.0.0.1:80")))
        << target;
  }
  EXPECT_TRUE(resolveRequestTarget("http://h:65535/", "localhost",
                                   address("127.0.0.1:80")));
}

TEST(HttpRequestChecksTest, LoopbackServersAnswerOnlyForAddressesAndLocalhost) {
  // These are IP literals, IPv4 or bracketed IPv6, and localhost in any case, with or without a
  // port.
  const char* kAddressesAndLocalhost[] = {
      "127.0.0.1",  "127.0.0.1:8080", "10.1.2.3",  "[::1]",
      "[::1]:8080", "[2001:db8::1]",  "localhost", "LOCALHOST:1"};
  // These count as names, not addresses, including "localhost." with its trailing dot, the short
  // form "127.1" and a bracketed "v1.x" literal.
  const char* kNames[] = {"attacker.example",
                          "attacker.example:8080",
                          "localhost.attacker.example",
                          "localhost.",
                          "127.1",
                          "[v1.x]"};
  // Servers bound to a loopback address, including the IPv4-mapped IPv6 form, answer only for the
  // first list.
  for (const char* bound : {"127.0.0.1:8080", "127.3.4.5:1", "[::1]:8080",
                            "[::ffff:127.0.0.1]:8080"}) {
    SCOPED_TRACE(bound);
    for (const char* host : kAddressesAndLocalhost) {
      EXPECT_TRUE(answersForHost(address(bound), host)) << host;
    }
    for (const char* host : kNames) {
      EXPECT_FALSE(answersForHost(address(bound), host)) << host;
    }
  }
  // Servers bound to a wildcard or to a non-loopback address answer for every host, names
  // included.
  for (const char* bound : {"0.0.0.0:8080", "10.1.2.3:8080", "[::]:8080",
                            "[2001:db8::1]:8080", "[::ffff:10.0.0.1]:80"}) {
    SCOPED_TRACE(bound);
    for (const char* host : kAddressesAndLocalhost) {
      EXPECT_TRUE(answersForHost(address(bound), host)) << host;
    }
    for (const char* host : kNames) {
      EXPECT_TRUE(answersForHost(address(bound), host)) << host;
    }
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
