/*
 * Tests the logger's record format, per-channel thresholds, sinks, terminating level and thread
 * collectors, along with how the assertion handler logs. The logger and the assertion handler are
 * process-wide, so each test resets thresholds, uses a LogCapture or restores what it changed.
 * Most tests log through the two macros and then inspect the records or texts a LogCapture
 * gathered.
 */
#include "platform/common/logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/assertion.h"
#include "platform/common/log_capture.h"

namespace oxbow {
namespace {

// Copies of the handler's C-string arguments, so they can still be checked after the call returns.
struct AssertionCall {
  std::string file;
  int line;
  std::string function;
  std::string text;
};

// Installs a handler that records its calls and returns false; restores the
// previous handler when it goes.
class RecordingAssertionHandler {
 public:
  // The handler returns false, which the tests rely on so that the terminating-level check in
  // OXBOW_LOG raises no SIGTRAP.
  RecordingAssertionHandler() {
    previous_ =
        setAssertionHandler([this](const char* file, int line,
                                   const char* function, const char* text) {
          calls_.push_back({file, line, function, text});
          return false;
        });
  }
  // Puts the earlier handler back, so later tests run with it.
  ~RecordingAssertionHandler() { setAssertionHandler(previous_); }
  const std::vector<AssertionCall>& calls() const { return calls_; }

 private:
  std::vector<AssertionCall> calls_;
  AssertionHandler previous_;
};

TEST(LoggingTest, LevelLettersAndRecordFormat) {
  const char* letters = "DIWEF";
  for (int level = 0; level < 5; ++level) {
    EXPECT_EQ(letters[level], levelLetter(level));
  }
  EXPECT_EQ('?', levelLetter(-1));
  EXPECT_EQ('?', levelLetter(5));

  struct Case {
    LogRecord record;
    const char* formatted;
  } cases[] = {
      {{2, "relay_yaml", "/src/relay/yaml_config.cc", "void f()", 123,
        "Key 'x' unknown in top-level."},
       "W relay_yaml yaml_config.cc:123] Key 'x' unknown in top-level."},
      {{0, "c", "plain.cc", "", 1, "two\nlines"}, "D c plain.cc:1] two\nlines"},
      {{9, "c", "dir/", "", 0, ""}, "? c :0] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formatted);
    EXPECT_EQ(c.formatted, formatLogRecord(c.record));
  }
}

TEST(LoggingTest, DefaultThresholdIsOne) {
  resetLogThresholds();
  // Level 0 (debug) is below the default threshold of 1.
  EXPECT_FALSE(isLoggerEnabled(0, "any"));
  EXPECT_TRUE(isLoggerEnabled(1, "any"));
  EXPECT_TRUE(isLoggerEnabled(4, "any"));
}

TEST(LoggingTest, PerChannelThresholds) {
  LogCapture capture;  // default threshold 0
  setLogThreshold("quiet", 3);
  // A negative threshold lets negative levels through, as at level -1 below.
  setLogThreshold("loud", -5);
  EXPECT_FALSE(isLoggerEnabled(2, "quiet"));
  EXPECT_TRUE(isLoggerEnabled(3, "quiet"));
  EXPECT_TRUE(isLoggerEnabled(0, "other"));
  EXPECT_TRUE(isLoggerEnabled(-1, "loud"));

  OXBOW_LOG(2, "quiet", "dropped %d", 1);
  OXBOW_LOG_STREAM(2, "quiet") << "dropped too";
  OXBOW_LOG(3, "quiet", "kept %d", 1);
  OXBOW_LOG_STREAM(0, "other") << "kept " << 2;
  // The two messages below the "quiet" threshold never reach the capture.
  EXPECT_EQ((std::vector<std::string>{"kept 1", "kept 2"}), capture.texts());

  setDefaultLogThreshold(2);
  EXPECT_FALSE(isLoggerEnabled(1, "other"));
  EXPECT_FALSE(isLoggerEnabled(2, "quiet"));  // its own threshold stays

  resetLogThresholds();
  // After the reset "quiet" has no entry of its own, so it falls back to the default of 1.
  EXPECT_TRUE(isLoggerEnabled(2, "quiet"));
  EXPECT_FALSE(isLoggerEnabled(0, "other"));
}

TEST(LoggingTest, DisabledStreamDoesNotEvaluateItsOperands) {
  LogCapture capture;
  setDefaultLogThreshold(2);
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  // The stream form puts the << chain in the else branch, and the printf form formats only inside
  // the enabled check, so neither calls count().
  OXBOW_LOG_STREAM(1, "c") << count();
  OXBOW_LOG(1, "c", "%d", count());
  EXPECT_EQ(0, evaluated);
  EXPECT_TRUE(capture.records().empty());
}

TEST(LoggingTest, CaptureSeesOneRecordPerMessage) {
  LogCapture capture;
  // The line of the next statement, which the first record must carry.
  int line = __LINE__ + 1;
  OXBOW_LOG(2, "relay_yaml", "first\nsecond %s", "line");
  OXBOW_LOG_STREAM(3, "relay_configuration") << "a\n" << 7;
  std::vector<LogRecord> records = capture.records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(2, records[0].level);
  EXPECT_EQ("relay_yaml", records[0].channel);
  EXPECT_EQ(__FILE__, records[0].file);
  // The function field holds __PRETTY_FUNCTION__, and gtest puts a test's code in TestBody.
  EXPECT_NE(std::string::npos, records[0].function.find("TestBody"));
  EXPECT_EQ(line, records[0].line);
  EXPECT_EQ("first\nsecond line", records[0].text);
  EXPECT_EQ(3, records[1].level);
  EXPECT_EQ("relay_configuration", records[1].channel);
  EXPECT_EQ(line + 1, records[1].line);
  EXPECT_EQ("a\n7", records[1].text);
}

TEST(LoggingTest, LongMessagesAreKeptWhole) {
  LogCapture capture;
  std::string long_text(100000, 'q');
  // A 100000-character argument checks that formatting keeps the whole message.
  OXBOW_LOG(2, "c", "<%s>", long_text.c_str());
  EXPECT_EQ((std::vector<std::string>{"<" + long_text + ">"}),
            capture.texts("c"));
}

TEST(LoggingTest, DefaultSinkWritesOneLinePerMessageOnStderr) {
  resetLogThresholds();
  // Passing an empty sink restores the stderr writer; the previous sink is restored before any
  // expectation can fail.
  LogSink previous = setLogSink(nullptr);
  testing::internal::CaptureStderr();
  int line = __LINE__ + 1;
  OXBOW_LOG(2, "chan", "a\nb");
  OXBOW_LOG(0, "chan", "below the threshold");
  std::string written = testing::internal::GetCapturedStderr();
  setLogSink(previous);
  // The inner newline is written as it is, one newline ends the message, and the level-0 line is
  // absent.
  EXPECT_EQ("W chan logging_test.cc:" + std::to_string(line) + "] a\nb\n",
            written);
}

TEST(LoggingTest, SetLogSinkReturnsThePreviousSink) {
  std::vector<std::string> first;
  LogSink original =
      setLogSink([&first](const LogRecord& r) { first.push_back(r.text); });
  // Putting the original back hands out the lambda installed above, which calling it directly
  // proves.
  LogSink mine = setLogSink(original);
  ASSERT_TRUE(mine);
  mine(LogRecord{2, "c", "f", "g", 1, "direct"});
  EXPECT_EQ((std::vector<std::string>{"direct"}), first);
}

TEST(LoggingTest, TerminatingLevelRaisesAnAssertionInThePrintfFormOnly) {
  LogCapture capture;
  RecordingAssertionHandler handler;
  EXPECT_FALSE(loggerMustBreak(4, "c"));  // none by default
  setTerminatingLogLevel(2);
  EXPECT_FALSE(loggerMustBreak(1, "c"));
  EXPECT_TRUE(loggerMustBreak(2, "c"));

  OXBOW_LOG(1, "c", "below");
  EXPECT_TRUE(handler.calls().empty());
  int line = __LINE__ + 1;
  OXBOW_LOG(2, "c", "at the level");
  // The stream form has no terminating check, so the handler still has exactly one call.
  OXBOW_LOG_STREAM(3, "c") << "stream form";
  ASSERT_EQ(1u, handler.calls().size());
  const AssertionCall& call = handler.calls()[0];
  EXPECT_EQ(__FILE__, call.file);
  EXPECT_EQ(line, call.line);
  EXPECT_NE(std::string::npos, call.function.find("TestBody"));
  EXPECT_EQ("Assertion failed: Reached terminating log level. Terminating\n",
            call.text);
  // The message itself is logged before the check.
  EXPECT_EQ((std::vector<std::string>{"below", "at the level", "stream form"}),
            capture.texts("c"));

  // Clears the terminating level so later tests do not trip it.
  setTerminatingLogLevel(std::nullopt);
  EXPECT_FALSE(loggerMustBreak(4, "c"));
}

TEST(LoggingTest, ConcurrentMessagesStayWhole) {
  LogCapture capture;
  // Four threads each log 200 messages, alternating the printf and stream forms on each message.
  constexpr int kThreads = 4, kMessages = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kMessages; ++i) {
        if (i % 2) {
          OXBOW_LOG(2, "mt", "thread %d message %d", t, i);
        } else {
          OXBOW_LOG_STREAM(2, "mt") << "thread " << t << " message " << i;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> texts = capture.texts("mt");
  ASSERT_EQ(static_cast<size_t>(kThreads * kMessages), texts.size());
  std::vector<int> next(kThreads, 0);
  for (const std::string& text : texts) {
    int t = -1, i = -1;
    ASSERT_EQ(2, std::sscanf(text.c_str(), "thread %d message %d", &t, &i))
        << text;
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    // next[t] tracks the index each thread should log next, so any reordering within one thread
    // fails here.
    EXPECT_EQ(next[t]++, i) << text;  // each thread's messages in order
  }
}

TEST(ThreadLogCollectorTest, CollectsThisThreadsLinesWhateverTheThreshold) {
  LogCapture capture;
  // At level 2, "quiet" now reaches collectors only.
  setLogThreshold("quiet", 3);  // level 2 on "quiet" does not reach the sink
  {
    ThreadLogCollector outer(ThreadLogCollector::Mode::kPassOn);
    OXBOW_LOG(2, "loud", "one %d", 1);
    {
      ThreadLogCollector inner(ThreadLogCollector::Mode::kDivert);
      OXBOW_LOG_STREAM(2, "quiet") << "two";
      OXBOW_LOG(2, "loud", "three");
      // Another thread's line passes both by.
      std::thread([] { OXBOW_LOG(2, "loud", "elsewhere"); }).join();
      // The inner collector sees only what was logged after it was made.
      ASSERT_EQ(2u, inner.records().size());
      EXPECT_EQ("two", inner.records()[0].text);
      EXPECT_EQ("quiet", inner.records()[0].channel);
      EXPECT_EQ(2, inner.records()[0].level);
      EXPECT_EQ("three", inner.records()[1].text);
    }
    std::vector<std::string> texts;
    for (const LogRecord& r : outer.records()) texts.push_back(r.text);
    // The outer collector also got the records the inner one diverted.
    EXPECT_EQ((std::vector<std::string>{"one 1", "two", "three"}), texts);
  }
  // The sink got what the thresholds let through and no collector diverted.
  EXPECT_EQ((std::vector<std::string>{"one 1", "elsewhere"}), capture.texts());
  OXBOW_LOG(2, "quiet", "after");
  // Once the collectors are gone, isLoggerEnabled() drops the "quiet" level-2 line again.
  EXPECT_EQ(2u, capture.texts().size());
}

TEST(AssertionTest, DefaultHandlerLogsThePlaceAndDoesNotTrap) {
  LogCapture capture;
  EXPECT_FALSE(handleAssertion("src/x.cc", 7, "void f(int)",
                               "Assertion failed: success"));
  std::vector<LogRecord> records = capture.records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(3, records[0].level);
  EXPECT_EQ("assert", records[0].channel);
  EXPECT_EQ("src/x.cc", records[0].file);
  EXPECT_EQ(7, records[0].line);
  // The default handler logs at level 3 on "assert" as "file:line: function: text".
  EXPECT_EQ("src/x.cc:7: void f(int): Assertion failed: success",
            records[0].text);
}

TEST(AssertionTest, TerminatingLevelWithTheDefaultHandlerDoesNotLoop) {
  LogCapture capture;
  // With every level terminating, the default handler's own level-3 record could set off another
  // check; exactly two records show that it did not.
  setTerminatingLogLevel(0);
  OXBOW_LOG(2, "c", "message");
  std::vector<LogRecord> records = capture.records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("message", records[0].text);
  EXPECT_EQ("assert", records[1].channel);
  // The trailing newline of the terminating text is not logged twice.
  std::string expected_end =
      "Assertion failed: Reached terminating log level. Terminating";
  const std::string& text = records[1].text;
  ASSERT_GE(text.size(), expected_end.size());
  // Only the text's end is compared, so any prefix the handler adds does not matter.
  EXPECT_EQ(expected_end, text.substr(text.size() - expected_end.size()));
}

TEST(AssertionTest, MacroPassesTheConditionTextAndInstallRestores) {
  RecordingAssertionHandler handler;
  int calls_after_true = 0;
  OXBOW_ASSERT(1 + 1 == 2);
  calls_after_true = static_cast<int>(handler.calls().size());
  int line = __LINE__ + 1;
  OXBOW_ASSERT(1 + 1 == 3);
  // A true condition reaches no handler.
  EXPECT_EQ(0, calls_after_true);
  ASSERT_EQ(1u, handler.calls().size());
  EXPECT_EQ("Assertion failed: 1 + 1 == 3", handler.calls()[0].text);
  EXPECT_EQ(line, handler.calls()[0].line);
  EXPECT_EQ(__FILE__, handler.calls()[0].file);

  // An empty handler restores the default, which returns false.
  AssertionHandler mine = setAssertionHandler(nullptr);
  // The return value is the recording handler that was replaced, so it is not empty.
  EXPECT_TRUE(mine);
  LogCapture capture;
  EXPECT_FALSE(handleAssertion("f.cc", 1, "g", "Assertion failed: x"));
  EXPECT_EQ((std::vector<std::string>{"f.cc:1: g: Assertion failed: x"}),
            capture.texts("assert"));
  setAssertionHandler(mine);  // so that the fixture restores cleanly
}

}  // namespace
}  // namespace oxbow
