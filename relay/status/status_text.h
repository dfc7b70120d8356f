// StatusText: the status document's fast writer (internal to the library).
//
// Writes the few YAML forms that the status document uses straight into a
// string, in exactly the layout of a YAML::Emitter set to double-quoted
// strings: block maps and sequences indented by two, flow maps and
// sequences inside them, double-quoted strings, plain numbers, booleans and
// nulls, and comments after a node.  It covers only the plain case: a
// string longer than kMaxString or holding a byte outside printable ASCII
// (0x20-0x7E) makes the writer fail, and the caller writes the document
// again through YAML::Emitter, which decides such strings.  Only the
// sequences of calls the document makes are supported: a map or sequence
// is opened at the top, as the value of a block map's key or as an item of
// a block sequence; a flow group holds only scalars.
//
// StatusEmitter takes the same calls and makes them on a YAML::Emitter: the
// layout StatusText reproduces, and the writer for documents it does not
// cover or that go into a caller's emitter.
//
// Ownership: a writer appends to a string or emitter that the caller owns
// and keeps alive.  Thread-safety: one writer per thread.

#ifndef RELAY_STATUS_TEXT_H_
#define RELAY_STATUS_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace YAML {
class Emitter;
}

namespace oxbow {
namespace relay {

class StatusText {
 public:
  // The longest string written here; yaml-cpp lays out longer keys in
  // another form.
  static constexpr size_t kMaxString = 1000;

  // Clears *out and writes into it.
  explicit StatusText(std::string* out);

  // False once a string was outside what this writer covers; *out is then
  // unfinished and every later call does nothing.
  bool good() const { return good_; }

  void beginMap();
  void beginFlowMap();
  void endMap();
  void beginSeq();
  void beginFlowSeq();
  void endSeq();
  // The key of the next entry of the innermost map; its value follows.
  void key(std::string_view text);
  void key(int64_t number);
  // Scalars: a double-quoted string, a plain number, true/false, "~".
  void string(std::string_view text);
  void number(int64_t number);
  void boolean(bool value);
  void null();
  // "  # text" after what was written last; `text` as for strings.
  void comment(std::string_view text);
  // Ends the current line, if anything is on it.
  void newline();

 private:
  enum class Kind : uint8_t { kBlockMap, kBlockSeq, kFlowMap, kFlowSeq };
  struct Group {
    Kind kind;
    size_t indent;  // column of the group's keys or "- " marks
    size_t count;   // entries or items so far
  };

  // Places the next node (a value, an item or a group) in the innermost
  // group; a key places itself.
  void startNode();
  void startKey();
  void startScalar();
  void startBlockEntry(Group& group);
  void openGroup(Kind kind, char opener);
  // Closes the innermost group; an empty block group is written as `empty`.
  void closeGroup(const char* empty, char closer);
  bool isFlowTop() const;
  // The indent of a block group opened at the cursor.
  size_t childIndent() const;
  void plain(std::string_view text);
  void appendEscaped(std::string_view text);
  void appendNumber(int64_t number);
  // Whether this writer covers `text`; if not, the writer fails.
  bool covered(std::string_view text);

  std::string* out_;
  std::vector<Group> groups_;
  bool good_ = true;
  // A key was written and its value is next.
  bool valueNext_ = false;
  // The cursor is right after "- ": a block map opened there puts its first
  // key on the same line.
  bool afterDash_ = false;
};

class StatusEmitter {
 public:
  // Writes at the emitter's position, in its settings.
  explicit StatusEmitter(YAML::Emitter* out) : out_(out) {}

  void beginMap();
  void beginFlowMap();
  void endMap();
  void beginSeq();
  void beginFlowSeq();
  void endSeq();
  void key(std::string_view text);
  void key(int64_t number);
  void string(std::string_view text);
  void number(int64_t number);
  void boolean(bool value);
  void null();
  void comment(std::string_view text);
  void newline();

 protected:
  // The emitter, with the Value marker written first when a key's value
  // starts here (after any comment on the key).
  YAML::Emitter* start();

  YAML::Emitter* const out_;

 private:
  bool valueNext_ = false;
};

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_STATUS_TEXT_H_
