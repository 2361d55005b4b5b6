#pragma once
// The task manager's table of handed-out tasks, keyed by each task's TaskID.
//
// One flat array with linear probing: an entry is the task's pointer and the hash of its
// identifier, so a hand-out costs no node allocation (std::unordered_map allocated and, at the
// check pass, freed one per task), the identifier is hashed once when it goes in and never
// again when it leaves, and a look-up compares hashes before it compares ~70-character
// identifiers. Removal shifts the following entries of the run back (no tombstones), so the
// table never degrades however many tasks pass through it; it keeps its capacity.
// Thread safety: not thread-safe; the task manager holds its pool lock around every use.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/task.h"

namespace tidemark::dispatch {

// Moves the occupied slots of a probing table of `oldCap` slots into a fresh one of `cap` (a
// power of two), each at its hash's first free place.
template <typename Slot, typename Occupied>
std::unique_ptr<Slot[]> RehashSlots(std::unique_ptr<Slot[]> old, size_t oldCap, size_t cap, Occupied occupied) {
  auto fresh = std::make_unique<Slot[]>(cap);
  const size_t mask = cap - 1;
  for (size_t k = 0; k < oldCap; ++k) {
    if (!occupied(old[k])) continue;
    size_t i = old[k].hash & mask;
    while (occupied(fresh[i])) i = (i + 1) & mask;
    fresh[i] = std::move(old[k]);
  }
  return fresh;
}

class OnlineTable {
 public:
  OnlineTable() = default;
  OnlineTable(const OnlineTable&) = delete;
  OnlineTable& operator=(const OnlineTable&) = delete;

  static size_t Hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }

  // The task under `id`, or null.
  TransferTask* find(std::string_view id) const { return find(id, Hash(id)); }
  TransferTask* find(std::string_view id, size_t hash) const {
    if (size_ == 0) return nullptr;
    for (size_t i = hash & mask(); slots_[i].task; i = (i + 1) & mask()) {
      if (slots_[i].hash == hash && slots_[i].task->TaskID == id) return slots_[i].task.get();
    }
    return nullptr;
  }

  // Puts `t` under its TaskID; a record already there under the same identifier is
  // replaced. `t` must not be null.
  void put(TransferTaskPtr t) {
    const size_t hash = Hash(t->TaskID);
    put(std::move(t), hash);
  }
  // The same with the identifier's Hash already worked out.
  void put(TransferTaskPtr t, size_t hash) {
    if ((size_ + 1) * 2 > cap_) grow();
    size_t i = hash & mask();
    for (; slots_[i].task; i = (i + 1) & mask()) {
      if (slots_[i].hash == hash && slots_[i].task->TaskID == t->TaskID) {
        slots_[i].task = std::move(t);
        return;
      }
    }
    slots_[i].hash = hash;
    slots_[i].task = std::move(t);
    ++size_;
  }

  // Removes the task under `id`; false when there is none.
  bool erase(std::string_view id) { return erase(id, Hash(id)); }
  bool erase(std::string_view id, size_t hash) {
    if (size_ == 0) return false;
    for (size_t i = hash & mask(); slots_[i].task; i = (i + 1) & mask()) {
      if (slots_[i].hash == hash && slots_[i].task->TaskID == id) {
        removeAt(i);
        return true;
      }
    }
    return false;
  }

  // Calls keep(TransferTaskPtr&) once for every entry and removes those for which it answers
  // false (it may move the pointer out first). Every entry is seen exactly once: the walk
  // starts just after an empty slot, so the entries that a removal shifts back are always
  // ones not yet seen, and they land at or after the current slot.
  template <typename Keep>
  void sweep(Keep&& keep) {
    if (size_ == 0) return;
    size_t start = 0;
    while (slots_[start].task) ++start;  // the load stays at most one half: an empty slot exists
    size_t i = (start + 1) & mask();
    for (size_t walked = 1; walked < cap_;) {
      if (slots_[i].task && !keep(slots_[i].task)) {
        removeAt(i);  // the slot may now hold a later entry: look at it again
        continue;
      }
      i = (i + 1) & mask();
      ++walked;
    }
  }

  // Every entry out; the capacity stays.
  void clear() {
    for (size_t i = 0; i < cap_; ++i) slots_[i].task.reset();
    size_ = 0;
  }

 private:
  struct Slot {
    size_t hash = 0;
    TransferTaskPtr task;  // null: empty
  };

  size_t mask() const { return cap_ - 1; }

  // Backward-shift deletion: entries after the hole move into it unless their home slot lies
  // cyclically in (hole, their position].
  void removeAt(size_t hole) {
    slots_[hole].task.reset();
    --size_;
    for (size_t j = (hole + 1) & mask(); slots_[j].task; j = (j + 1) & mask()) {
      const size_t home = slots_[j].hash & mask();
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = std::move(slots_[j]);
      slots_[j].task.reset();
      hole = j;
    }
  }

  void grow() {
    const size_t cap = cap_ == 0 ? 64 : cap_ * 2;
    slots_ = RehashSlots(std::move(slots_), cap_, cap, [](const Slot& s) { return s.task != nullptr; });
    cap_ = cap;
  }

  std::unique_ptr<Slot[]> slots_;
  size_t cap_ = 0;
  size_t size_ = 0;
};

// The identifiers of tasks that finished since the last check pass, without their records.
// A finished task used to stay in the online table until the check pass only so that a repeated
// or late report of it still finds it (and is answered as a no-op) and so that it still counts
// against the online limit; its ~1-2 KB record, credentials included, was held for up to ten
// seconds. Here only the identifier stays, in one character arena, and the record can go back to
// its pool at once. Emptied by the check pass; keeps its capacity.
// Thread safety: not thread-safe; the task manager holds its pool lock around every use.
class FinishedIds {
 public:
  FinishedIds() = default;
  FinishedIds(const FinishedIds&) = delete;
  FinishedIds& operator=(const FinishedIds&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  bool contains(std::string_view id) const { return contains(id, OnlineTable::Hash(id)); }
  bool contains(std::string_view id, size_t hash) const { return indexOf(id, hash) != kNone; }

  // Adds `id` (whose OnlineTable::Hash is `hash`), which must not be there yet: the task
  // manager adds an identifier only when it leaves the online table, and takes it out again
  // when a record under it goes back in.
  void add(std::string_view id) { add(id, OnlineTable::Hash(id)); }
  void add(std::string_view id, size_t hash) {
    if ((size_ + 1) * 2 > cap_) grow();
    size_t i = hash & mask();
    while (slots_[i].used) i = (i + 1) & mask();
    slots_[i] = Slot{hash, arena_.size(), id.size(), true};
    arena_.append(id);
    ++size_;
  }

  // Removes `id`; false when it is not there. Its characters stay in the arena until clear().
  bool erase(std::string_view id) { return erase(id, OnlineTable::Hash(id)); }
  bool erase(std::string_view id, size_t hash) {
    size_t hole = indexOf(id, hash);
    if (hole == kNone) return false;
    slots_[hole].used = false;
    --size_;
    for (size_t j = (hole + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
      const size_t home = slots_[j].hash & mask();
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      slots_[j].used = false;
      hole = j;
    }
    return true;
  }

  void clear() {
    if (size_ > 0) {
      for (size_t i = 0; i < cap_; ++i) slots_[i].used = false;
    }
    size_ = 0;
    arena_.clear();
  }

 private:
  static constexpr size_t kNone = ~size_t{0};
  struct Slot {
    size_t hash = 0;
    size_t offset = 0;
    size_t length = 0;
    bool used = false;
  };

  size_t mask() const { return cap_ - 1; }

  size_t indexOf(std::string_view id, size_t hash) const {
    if (size_ == 0) return kNone;
    for (size_t i = hash & mask(); slots_[i].used; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.hash == hash && std::string_view(arena_).substr(s.offset, s.length) == id) return i;
    }
    return kNone;
  }

  void grow() {
    const size_t cap = cap_ == 0 ? 64 : cap_ * 2;
    slots_ = RehashSlots(std::move(slots_), cap_, cap, [](const Slot& s) { return s.used; });
    cap_ = cap;
  }

  std::string arena_;
  std::unique_ptr<Slot[]> slots_;
  size_t cap_ = 0;
  size_t size_ = 0;
};

}  // namespace tidemark::dispatch
