/*
 * Checks parseEndpoint against a table of URLs. http and https URLs with a host and an optional
 * port are accepted. Refused with an error are other schemes, a missing scheme, user information,
 * a path, a query, port 0, a port above 65535, an empty host and the empty string.
 */
#include "fleet/http_connection.h"

#include <gtest/gtest.h>

namespace oxbow {
namespace relay {
namespace internal {
namespace {

TEST(EtcdEndpointTest, TakesHttpAndHttpsUrlsOnly) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://127.0.0.1:2379", true, false, "127.0.0.1", "2379"},
      {"https://etcd-1.example:12379/", true, true, "etcd-1.example", "12379"},
      {"http://[::1]:2379", true, false, "::1", "2379"},
      {"http://localhost", true, false, "localhost", "2379"},
      {"ftp://127.0.0.1:2379", false, false, "", ""},
      {"127.0.0.1:2379", false, false, "", ""},
      {"http://user:pw@127.0.0.1:2379", false, false, "", ""},
      {"http://127.0.0.1:2379/v3", false, false, "", ""},
      {"http://127.0.0.1:2379?x=1", false, false, "", ""},
      {"http://127.0.0.1:0", false, false, "", ""},
      {"http://127.0.0.1:99999", false, false, "", ""},
      {"http://:2379", false, false, "", ""},
      {"", false, false, "", ""},
  };
  for (const Case& c : cases) {
    EtcdEndpoint endpoint;
    std::string error;
    // Every refused URL must also leave a message containing "is no etcd endpoint". Accepted ones
    // are checked field by field, and a URL without a port comes back with 2379.
    EXPECT_EQ(c.ok, parseEndpoint(c.url, &endpoint, &error)) << c.url;
    if (!c.ok) {
      EXPECT_NE(std::string::npos, error.find("is no etcd endpoint")) << error;
      continue;
    }
    EXPECT_EQ(c.tls, endpoint.tls) << c.url;
    EXPECT_EQ(c.host, endpoint.host) << c.url;
    EXPECT_EQ(c.port, endpoint.port) << c.url;
  }
}

}  // namespace
}  // namespace internal
}  // namespace relay
}  // namespace oxbow
