// ConnectionTable: admission and the order in which connections give way.
//
// Each phase keeps its connections in a list of its own, in the order they
// entered it, so the oldest of a phase is the list's first; an entry moves
// between lists (splice keeps its slot valid) as its phase changes, and to
// evicted_ once it is chosen.  Admission is constant time, however full.

#include "platform/http/connection_table.h"

#include <iterator>

namespace oxbow {
namespace relay {
namespace {

// The phases whose connections give way, first to last; within a group,
// the one in its phase the longest.  A connection whose handler runs
// (kRunning) never does.
constexpr Phase kGiveWayOrder[][2] = {
    {Phase::kClosing, Phase::kClosing}, {Phase::kReading, Phase::kReading},
    {Phase::kIdle, Phase::kIdle},       {Phase::kFresh, Phase::kFresh},
    {Phase::kWaiting, Phase::kWriting},
};

}  // namespace

ConnectionTable::Admission ConnectionTable::admit(
    const std::shared_ptr<HttpConnection>& connection,
    std::shared_ptr<HttpConnection>* victim, Slot* slot) {
  MutexLock lock(&mutex_);
  Admission admission = Admission::kAdmitted;
  if (openLocked() >= capacity_) {
    Entry* chosen = chooseVictim();
    if (!chosen) return Admission::kRefused;
    *victim = markEvicted(chosen);
    admission = Admission::kInPlaceOfAnother;
  }
  std::list<Entry>& fresh = listOf(Phase::kFresh);
  fresh.push_back(Entry{connection, Phase::kFresh, Clock::now(), false});
  *slot = std::prev(fresh.end());
  return admission;
}

bool ConnectionTable::canAdmit() {
  MutexLock lock(&mutex_);
  return openLocked() < capacity_ || chooseVictim() != nullptr;
}

void ConnectionTable::setPhase(Slot slot, Phase phase) {
  MutexLock lock(&mutex_);
  if (slot->phase == phase) return;
  if (!slot->evicted) {
    std::list<Entry>& to = listOf(phase);
    to.splice(to.end(), listOf(slot->phase), slot);
  }
  slot->phase = phase;
  slot->since = Clock::now();
}

void ConnectionTable::remove(Slot slot) {
  MutexLock lock(&mutex_);
  (slot->evicted ? evicted_ : listOf(slot->phase)).erase(slot);
  if (openLocked() == 0 && evicted_.empty()) emptied_.notifyAll();
}

std::shared_ptr<HttpConnection> ConnectionTable::evict(bool* found) {
  MutexLock lock(&mutex_);
  Entry* chosen = chooseVictim();
  *found = chosen != nullptr;
  return chosen ? markEvicted(chosen) : nullptr;
}

ConnectionTable::Entry* ConnectionTable::chooseVictim() {
  for (const auto& group : kGiveWayOrder) {
    std::list<Entry>& first = listOf(group[0]);
    std::list<Entry>& second = listOf(group[1]);
    if (first.empty() && second.empty()) continue;
    if (second.empty()) return &first.front();
    if (first.empty()) return &second.front();
    return first.front().since <= second.front().since ? &first.front()
                                                       : &second.front();
  }
  return nullptr;
}

std::shared_ptr<HttpConnection> ConnectionTable::markEvicted(Entry* entry) {
  std::list<Entry>& from = listOf(entry->phase);
  // `entry` is the first of its list (see chooseVictim()).
  evicted_.splice(evicted_.end(), from, from.begin());
  entry->evicted = true;
  return entry->connection.lock();  // null: it is being destroyed already
}

std::vector<std::shared_ptr<HttpConnection>> ConnectionTable::all() {
  MutexLock lock(&mutex_);
  std::vector<std::shared_ptr<HttpConnection>> connections;
  auto collect = [&](const std::list<Entry>& entries) {
    for (const Entry& entry : entries) {
      if (auto connection = entry.connection.lock()) {
        connections.push_back(std::move(connection));
      }
    }
  };
  for (const auto& entries : byPhase_) collect(entries);
  collect(evicted_);
  return connections;
}

bool ConnectionTable::awaitEmpty(Clock::time_point deadline) {
  MutexLock lock(&mutex_);
  while (openLocked() != 0 || !evicted_.empty()) {
    if (!emptied_.waitUntil(&mutex_, deadline)) {
      return openLocked() == 0 && evicted_.empty();
    }
  }
  return true;
}

size_t ConnectionTable::openLocked() const {
  size_t open = 0;
  for (const auto& entries : byPhase_) open += entries.size();
  return open;
}

std::list<ConnectionTable::Entry>& ConnectionTable::listOf(Phase phase) {
  return byPhase_[static_cast<size_t>(phase)];
}

}  // namespace relay
}  // namespace oxbow
