// ConnectionTable: admission and the order in which connections give way.

#include "platform/http/connection_table.h"

#include <iterator>

namespace oxbow {
namespace relay {

namespace {

// Which connections give way first (lowest); -1 for never.
int rank(Phase phase) {
  switch (phase) {
    case Phase::kClosing:
      return 0;
    case Phase::kReading:
      return 1;
    case Phase::kIdle:
      return 2;
    case Phase::kFresh:
      return 3;
    case Phase::kWaiting:
    case Phase::kWriting:
      return 4;
    case Phase::kRunning:
      break;
  }
  return -1;
}

}  // namespace

ConnectionTable::Admission ConnectionTable::admit(
    const std::shared_ptr<HttpConnection>& connection,
    std::shared_ptr<HttpConnection>* victim, Slot* slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  Admission admission = Admission::kAdmitted;
  if (entries_.size() - evicted_ >= capacity_) {
    Entry* chosen = chooseVictim();
    if (!chosen) return Admission::kRefused;
    *victim = markEvicted(chosen);
    admission = Admission::kInPlaceOfAnother;
  }
  entries_.push_back(Entry{connection, Phase::kFresh, Clock::now(), false});
  *slot = std::prev(entries_.end());
  return admission;
}

bool ConnectionTable::canAdmit() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size() - evicted_ < capacity_ || chooseVictim() != nullptr;
}

void ConnectionTable::setPhase(Slot slot, Phase phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot->phase == phase) return;
  slot->phase = phase;
  slot->since = Clock::now();
}

void ConnectionTable::remove(Slot slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot->evicted) --evicted_;
  entries_.erase(slot);
  if (entries_.empty()) emptied_.notify_all();
}

std::shared_ptr<HttpConnection> ConnectionTable::evict(bool* found) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* chosen = chooseVictim();
  *found = chosen != nullptr;
  return chosen ? markEvicted(chosen) : nullptr;
}

ConnectionTable::Entry* ConnectionTable::chooseVictim() {
  Entry* chosen = nullptr;
  for (Entry& entry : entries_) {
    const int entryRank = rank(entry.phase);
    if (entry.evicted || entryRank < 0) continue;
    const int chosenRank = chosen ? rank(chosen->phase) : 0;
    if (!chosen || entryRank < chosenRank ||
        (entryRank == chosenRank && entry.since < chosen->since)) {
      chosen = &entry;
    }
  }
  return chosen;
}

std::shared_ptr<HttpConnection> ConnectionTable::markEvicted(Entry* entry) {
  entry->evicted = true;
  ++evicted_;
  return entry->connection.lock();  // null: it is being destroyed already
}

std::vector<std::shared_ptr<HttpConnection>> ConnectionTable::all() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<HttpConnection>> connections;
  for (const Entry& entry : entries_) {
    if (auto connection = entry.connection.lock()) {
      connections.push_back(std::move(connection));
    }
  }
  return connections;
}

bool ConnectionTable::awaitEmpty(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return emptied_.wait_until(lock, deadline,
                             [this] { return entries_.empty(); });
}

}  // namespace relay
}  // namespace oxbow
