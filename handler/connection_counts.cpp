/*
 * Counts a connection in two steps: first in the atomic total, then in its user's entry under that
 * shard's lock, with the first step undone if the second refuses. A slot with a null `counts_`
 * holds no place, so one that was moved from gives nothing back.
 */
#include "handler/connection_counts.h"

#include <utility>

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), uid_(other.uid_) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::exchange(other.counts_, nullptr);
    uid_ = other.uid_;
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  release();
}

void ConnectionSlot::release() {
  if (counts_ != nullptr) std::exchange(counts_, nullptr)->release(uid_);
}

Result<ConnectionSlot> ConnectionCounts::admit(uid_t uid) {
  uint32_t open = open_.load(std::memory_order_relaxed);
  // A failed exchange reloads `open`, so the cap is tested against the fresh value before each new
  // try.
  do {
    if (open >= total_) return failure<ConnectionSlot>(Error{"too many connections"});
  } while (!open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));

  Shard& shard = shardFor(uid);
  {
    std::lock_guard<std::mutex> guard(shard.lock);
    uint32_t& count = shard.open[uid];
    if (count < perUser_) {
      ++count;
      return success(ConnectionSlot(this, uid));
    }
  }
  open_.fetch_sub(1, std::memory_order_relaxed);
  return failure<ConnectionSlot>(Error{"too many connections for this user"});
}

void ConnectionCounts::release(uid_t uid) {
  Shard& shard = shardFor(uid);
  {
    std::lock_guard<std::mutex> guard(shard.lock);
    // The entry is there as long as a slot of this user is out.
    auto found = shard.open.find(uid);
    if (--found->second == 0) shard.open.erase(found);
  }
  open_.fetch_sub(1, std::memory_order_relaxed);
}
