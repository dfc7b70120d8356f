// ConnectionTable: the open connections of an HttpServer, and which one
// gives way when a new client comes and the table is full.
//
// Each connection is entered with what it is doing (its Phase) and since
// when.  The one that gives way is, first, one closing already; then the
// one whose request has been arriving the longest (a header or body
// dribbled in); then the one idle the longest between two requests; then
// the one accepted the longest ago that has sent nothing yet; then the one
// whose answer began the longest ago, waiting for a shared answer or being
// written.  One whose handler is queued or runs never gives way.  So a
// client that connects and sends its request at once is never closed for
// clients that keep a header open.  Internal to libhttp_server_lib;
// thread-safe.

#ifndef PLATFORM_HTTP_CONNECTION_TABLE_H_
#define PLATFORM_HTTP_CONNECTION_TABLE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <vector>

#include "platform/common/mutex.h"

namespace oxbow {
namespace relay {

class HttpConnection;

// What a connection is doing.
enum class Phase {
  kFresh,    // accepted; nothing received yet
  kIdle,     // between two requests
  kReading,  // a request has begun to arrive
  kRunning,  // its handler is queued or runs
  kWaiting,  // joined a shared answer that another request's handler writes
  kWriting,  // an answer is being sent
  kClosing,  // after its last answer
};

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::weak_ptr<HttpConnection> connection;
    Phase phase = Phase::kFresh;
    Clock::time_point since;
    bool evicted = false;  // chosen to give way; still open for a moment
  };
  // Stays valid while the entry moves between phases.
  using Slot = std::list<Entry>::iterator;

  enum class Admission { kAdmitted, kInPlaceOfAnother, kRefused };

  explicit ConnectionTable(size_t capacity) : capacity_(capacity) {}

  // Enters `connection` as fresh and sets *slot to its entry.  When the
  // table is full, first chooses the one that gives way, which *victim
  // returns (null when it is being destroyed already); kRefused, nothing
  // entered, when none can.
  Admission admit(const std::shared_ptr<HttpConnection>& connection,
                  std::shared_ptr<HttpConnection>* victim, Slot* slot)
      EXCLUDES(mutex_);
  // True when a new connection can be admitted: there is room, or one can
  // give way.
  bool canAdmit();
  // Records what the connection in `slot` does now.
  void setPhase(Slot slot, Phase phase);
  // Forgets `slot`; called by its connection as it is destroyed.
  void remove(Slot slot);
  // Chooses a connection to close, as for a new client, and returns it
  // (null when it is being destroyed already); *found false when none can be.
  std::shared_ptr<HttpConnection> evict(bool* found);
  std::vector<std::shared_ptr<HttpConnection>> all();
  // Waits until no connection is left; false at `deadline` when some are.
  bool awaitEmpty(Clock::time_point deadline);

 private:
  static constexpr size_t kPhases = static_cast<size_t>(Phase::kClosing) + 1;

  // The entry that gives way (the first of its phase's list), or null when
  // every one runs a handler.
  Entry* chooseVictim() REQUIRES(mutex_);
  // Moves `entry` to evicted_ and returns its connection.
  std::shared_ptr<HttpConnection> markEvicted(Entry* entry) REQUIRES(mutex_);
  // Connections that have not been chosen to give way.
  size_t openLocked() const REQUIRES(mutex_);
  std::list<Entry>& listOf(Phase phase) REQUIRES(mutex_);

  const size_t capacity_;
  Mutex mutex_;
  CondVar emptied_;
  // Per phase, in the order the entries entered it (the oldest first).
  std::array<std::list<Entry>, kPhases> byPhase_ GUARDED_BY(mutex_);
  // Chosen to give way; still open for a moment.
  std::list<Entry> evicted_ GUARDED_BY(mutex_);
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_HTTP_CONNECTION_TABLE_H_
