/*
 * Checks that formatNodeRecord writes the documented member order, with null for an empty warning.
 * Parsing its output and formatting again must give the same text. A record without a rejection
 * must come back without one. parseNodeRecord must refuse text that is no JSON object or lacks a
 * node.
 */
#include "fleet/node_record.h"

#include <gtest/gtest.h>

namespace oxbow {
namespace relay {
namespace {

TEST(EtcdNodeRecordTest, JsonFormRoundTrips) {
  NodeRecord record;
  record.node = "relay-a";
  record.state = "rejected";
  record.appliedRevision = 41;
  record.appliedTime = "2026-12-13T10:12:27.123Z";
  record.rejection = NodeRecord::Rejection{
      42, "unknown_key", "Key 'relay_port' unknown in top-level.", 3, 1};
  record.version = "1.0.0";
  const std::string json = formatNodeRecord(record);
  EXPECT_EQ(
      "{\"node\":\"relay-a\",\"state\":\"rejected\",\"applied_revision\":41,"
      "\"applied_time\":\"2026-12-13T10:12:27.123Z\",\"rejection\":{"
      "\"revision\":42,\"fault\":\"unknown_key\",\"message\":\"Key "
      "'relay_port' unknown in top-level.\",\"line\":3,\"column\":1},"
      "\"warning\":null,\"version\":\"1.0.0\"}",
      json);
  NodeRecord read;
  ASSERT_TRUE(parseNodeRecord(json, &read));
  EXPECT_EQ(json, formatNodeRecord(read));

  record.rejection.reset();
  record.warning = "the key was deleted at revision 43";
  ASSERT_TRUE(parseNodeRecord(formatNodeRecord(record), &read));
  EXPECT_FALSE(read.rejection);
  EXPECT_EQ(record.warning, read.warning);
  EXPECT_EQ("/relay/config/nodes/", nodeRecordPrefix("/relay/config"));
}

TEST(EtcdNodeRecordTest, RefusesWhatIsNoRecord) {
  NodeRecord read;
  for (const char* text :
       {"", "[]", "{\"state\":\"applied\"}", "{node: 1}", "host_name: a"}) {
    EXPECT_FALSE(parseNodeRecord(text, &read)) << text;
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
