// StatusText against the writer it stands in for: every form the status
// document uses, written once through StatusText and once through a
// YAML::Emitter set to double-quoted strings, must give the same bytes; and
// what StatusText does not cover must make it fail rather than differ.

#include "relay/status/status_text.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace oxbow {
namespace relay {
namespace {

// StatusEmitter on an emitter of its own, set as the status document's.
class EmitterWriter : public StatusEmitter {
 public:
  EmitterWriter() : StatusEmitter(&emitter_) {
    emitter_.SetStringFormat(YAML::DoubleQuoted);
  }
  std::string text() const {
    return std::string(emitter_.c_str(), emitter_.size());
  }
  bool good() const { return emitter_.good(); }

 private:
  YAML::Emitter emitter_;
};

// A document written by a sequence of calls on either writer.
struct Writes {
  std::function<void(StatusText&)> text;
  std::function<void(EmitterWriter&)> emitter;
};

template <typename F>
Writes both(F f) {
  return {[f](StatusText& w) { f(w); }, [f](EmitterWriter& w) { f(w); }};
}

// Every shape of the document, with `s` in every place a string goes.
std::vector<Writes> shapesWith(const std::string& s) {
  return {
      both([](auto& w) {
        w.beginMap();
        w.endMap();
      }),
      both([s](auto& w) {
        w.beginMap();
        w.key(s);
        w.string(s);
        w.key("n");
        w.number(-42);
        w.key("b");
        w.boolean(true);
        w.key("z");
        w.null();
        w.comment(s);
        w.newline();
        w.key("last");
        w.string(s);
        w.comment(s);
        w.endMap();
      }),
      both([s](auto& w) {  // a block map under a key, empty or not
        w.beginMap();
        w.key("empty");
        w.beginMap();
        w.endMap();
        w.newline();
        w.key("full");
        w.beginMap();
        w.key(0);
        w.comment(s);
        w.beginMap();
        w.key("address");
        w.string(s);
        w.endMap();
        w.key(s);
        w.beginFlowMap();
        w.key("target");
        w.string(s);
        w.key("timeout");
        w.string(s);
        w.endMap();
        w.key("gone");
        w.null();
        w.comment(s);
        w.endMap();
        w.newline();
        w.key("after");
        w.number(7);
        w.endMap();
      }),
      both([s](auto& w) {  // block sequences under a key, empty or not
        w.beginMap();
        w.key("empty");
        w.beginSeq();
        w.endSeq();
        w.newline();
        w.key("items");
        w.beginSeq();
        w.string(s);
        w.null();
        w.comment(s);
        w.beginMap();
        w.key("type");
        w.string(s);
        w.key("path");
        w.beginFlowSeq();
        w.endSeq();
        w.endMap();
        w.beginMap();
        w.key(s);
        w.number(5);
        w.key("path");
        w.beginFlowSeq();
        w.string(s);
        w.string("b");
        w.endSeq();
        w.endMap();
        w.string(s);
        w.endSeq();
        w.newline();
        w.key("last");
        w.string(s);
        w.endMap();
      }),
  };
}

void expectSameText(const std::string& s, const std::string& label) {
  std::vector<Writes> shapes = shapesWith(s);
  for (size_t i = 0; i < shapes.size(); ++i) {
    std::string text;
    StatusText writer(&text);
    shapes[i].text(writer);
    EmitterWriter reference;
    shapes[i].emitter(reference);
    ASSERT_TRUE(reference.good()) << label << ", shape " << i;
    EXPECT_TRUE(writer.good()) << label << ", shape " << i;
    EXPECT_EQ(reference.text(), text) << label << ", shape " << i;
  }
}

TEST(StatusTextTest, WritesWhatTheEmitterWrites) {
  const std::string kStrings[] = {
      "a",
      "",
      "\"",
      "\\",
      "a\"b\\c\"",
      "# x",
      "- x",
      "a: b",
      "'",
      "~",
      "null",
      "true",
      "123",
      " lead",
      "trail ",
      "{[x]}",
      "%x",
      "@x",
      "`x",
      "!x",
      "&x",
      "*x",
      "|",
      ">",
      "? x",
      "a #b",
      "10.0.0.1:80",
      "[::1]:22",
      "room[0-9]+",
      std::string(StatusText::kMaxString, 'x'),
      std::string(StatusText::kMaxString / 2, '"'),
  };
  for (const std::string& s : kStrings) expectSameText(s, "'" + s + "'");
}

// Random printable ASCII, short and long: a fixed seed, so that a failure
// repeats.
TEST(StatusTextTest, WritesWhatTheEmitterWritesForRandomText) {
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> printable(0x20, 0x7e);
  std::uniform_int_distribution<size_t> shortLength(0, 12);
  for (int round = 0; round < 300; ++round) {
    const size_t length = round % 30 == 0 ? StatusText::kMaxString - round / 30
                                          : shortLength(random);
    std::string s;
    for (size_t i = 0; i < length; ++i) s.push_back(printable(random));
    expectSameText(s, "round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

// Anything else fails the writer, wherever it appears, and nothing more is
// written after it.
TEST(StatusTextTest, FailsOnWhatItDoesNotCover) {
  const std::string kStrings[] = {
      "caf\xc3\xa9",
      "\xef\xbb\xbf",
      "\xff",
      "a\tb",
      "a\nb",
      "a\rb",
      std::string("a\0b", 3),
      "\x7f",
      "\x1b[1m",
      std::string(StatusText::kMaxString + 1, 'x'),
  };
  for (const std::string& s : kStrings) {
    std::vector<std::function<void(StatusText&)>> places = {
        [&](StatusText& w) { w.key(s); },
        [&](StatusText& w) {
          w.key("k");
          w.string(s);
        },
        [&](StatusText& w) {
          w.key("k");
          w.null();
          w.comment(s);
        },
    };
    for (size_t i = 0; i < places.size(); ++i) {
      std::string text;
      StatusText writer(&text);
      writer.beginMap();
      places[i](writer);
      EXPECT_FALSE(writer.good()) << "place " << i << ", '" << s << "'";
      const std::string written = text;
      writer.key("more");
      writer.number(1);
      writer.endMap();
      EXPECT_EQ(written, text) << "place " << i;
    }
  }
}

TEST(StatusTextTest, ClearsTheString) {
  std::string text = "left over";
  StatusText writer(&text);
  writer.beginMap();
  writer.key("a");
  writer.number(1);
  writer.endMap();
  EXPECT_EQ("\"a\": 1", text);
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
