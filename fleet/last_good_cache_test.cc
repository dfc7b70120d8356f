/*
 * Tests writeCache and readCache in a fresh temporary directory per test. A round trip keeps an
 * awkward key, the revision, the applied time and non-ASCII text. A missing file, files of other
 * forms, a FIFO and a directory are each refused with their own message. A write that fails, or
 * whose process is killed midway, leaves the previous cache readable.
 */
#include "fleet/last_good_cache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "fleet/testing/child_process.h"

namespace oxbow {
namespace relay {
namespace internal {
namespace {

using oxbow::testing::readWholeFile;
using oxbow::testing::TemporaryDirectory;

// dir is declared before path, so it is built first and path can use its directory; both go away
// with each test.
class EtcdCacheTest : public ::testing::Test {
 protected:
  TemporaryDirectory dir;
  const std::string path = dir.path() + "/relay.cache";
};

TEST_F(EtcdCacheTest, KeepsTextKeyAndRevisionThroughAFile) {
  // The key holds a quote and a newline to show that the header escapes them and stays one line.
  // The text carries UTF-8 bytes and ends in its own newline.
  const CachedValue written{"/relay/\"odd\"\nkey", 42,
                            "2026-12-13T10:00:00.000Z",
                            "host_name: a\n# caf\xc3\xa9\n"};
  std::string error;
  ASSERT_TRUE(writeCache(path, written, &error)) << error;
  // An operator reads it as the text under one comment line.
  const std::string file = readWholeFile(path);
  EXPECT_EQ(0u, file.find("# relay-config etcd cache {"));
  EXPECT_EQ(written.text, file.substr(file.find('\n') + 1));
  // A successful write renames the temporary away, so nothing is left beside the file.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  CachedValue read;
  bool missing = true;
  ASSERT_TRUE(readCache(path, &read, &missing, &error)) << error;
  EXPECT_FALSE(missing);
  EXPECT_EQ(written.key, read.key);
  EXPECT_EQ(42, read.revision);
  EXPECT_EQ(written.appliedTime, read.appliedTime);
  EXPECT_EQ(written.text, read.text);
}

TEST_F(EtcdCacheTest, RefusesWhatIsNoCacheFile) {
  std::ofstream(dir.path() + "/plain.yaml") << "host_name: a\n";
  // Starts with the header but has no complete JSON object after it, so the header parse fails.
  std::ofstream(dir.path() + "/broken") << "# relay-config etcd cache {\n";
  ASSERT_EQ(0, ::mkfifo((dir.path() + "/fifo").c_str(), 0600));
  struct Case {
    const char* name;
    bool missing;
    const char* message;
  } cases[] = {
      {"absent", true, "cannot open"},
      {"plain.yaml", false, "is not a relay-config etcd cache file"},
      {"broken", false, "is not a relay-config etcd cache file"},
      {"fifo", false, "is not a regular file"},  // not waiting for a writer
      {"", false, "is not a regular file"},      // the directory
  };
  for (const Case& c : cases) {
    CachedValue read;
    bool missing = false;
    std::string error;
    EXPECT_FALSE(readCache(dir.path() + "/" + c.name, &read, &missing, &error))
        << c.name;
    EXPECT_EQ(c.missing, missing) << c.name;
    EXPECT_NE(std::string::npos, error.find(c.message))
        << c.name << ": " << error;
  }
}

TEST_F(EtcdCacheTest, AFailedWriteLeavesTheOldFile) {
  std::string error;
  ASSERT_TRUE(writeCache(path, {"/k", 1, "t", "old: 1\n"}, &error));
  // A directory at PATH.tmp makes the open in writeCache fail, so the write stops before PATH is
  // touched.
  ASSERT_TRUE(std::filesystem::create_directory(path + ".tmp"));
  EXPECT_FALSE(writeCache(path, {"/k", 2, "t", "new: 2\n"}, &error));
  EXPECT_NE(std::string::npos, error.find("cannot create")) << error;
  CachedValue read;
  bool missing = false;
  ASSERT_TRUE(readCache(path, &read, &missing, &error)) << error;
  EXPECT_EQ(1, read.revision);
  EXPECT_EQ("old: 1\n", read.text);
}

// A process killed in the middle of writing (by the kernel, for exceeding
// its file size limit) leaves the old cache whole.
TEST_F(EtcdCacheTest, ACrashWhileWritingLeavesTheOldFileWhole) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  std::string error;
  const std::string old = "host_name: old\n";
  ASSERT_TRUE(writeCache(path, {"/k", 7, "t", old}, &error)) << error;
  // 1 MiB, far above the 64 KiB file size limit the child sets, so the child gets SIGXFSZ while
  // writing the temporary.
  const std::string big(1 << 20, '#');
  const auto writeBeyondTheLimit = [this, &big] {
    struct rlimit limit = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string ignored;
    writeCache(path, {"/k", 8, "t", big}, &ignored);
    // Reached only if the write was not cut off; exit status 0 then fails the KilledBySignal
    // expectation.
    std::_Exit(0);
  };
  EXPECT_EXIT(writeBeyondTheLimit(), ::testing::KilledBySignal(SIGXFSZ), "");
  CachedValue read;
  bool missing = false;
  ASSERT_TRUE(readCache(path, &read, &missing, &error)) << error;
  EXPECT_EQ(7, read.revision);
  EXPECT_EQ(old, read.text);
  // The half-written file is overwritten by the next write.
  ASSERT_TRUE(writeCache(path, {"/k", 9, "t", "host_name: new\n"}, &error));
  // The new value comes through even though the killed child left PATH.tmp behind, because O_TRUNC
  // overwrites it.
  ASSERT_TRUE(readCache(path, &read, &missing, &error)) << error;
  EXPECT_EQ(9, read.revision);
}

}  // namespace
}  // namespace internal
}  // namespace relay
}  // namespace oxbow
