#pragma once
// Open connections counted per peer user id and in all, shared by every loop.
// admit() hands out a slot while both caps leave room; the slot gives itself
// back when it goes, so a connection holds it exactly as long as it is open.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/error.h"

class ConnectionCounts;

class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ~ConnectionSlot();

  uid_t uid() const { return uid_; }

 private:
  friend class ConnectionCounts;
  ConnectionSlot(ConnectionCounts* counts, uid_t uid) : counts_(counts), uid_(uid) {}
  void release();

  ConnectionCounts* counts_ = nullptr;
  uid_t uid_ = 0;
};

class ConnectionCounts {
 public:
  ConnectionCounts(uint32_t perUser, uint32_t total) : perUser_(perUser), total_(total) {}
  ConnectionCounts(const ConnectionCounts&) = delete;
  ConnectionCounts& operator=(const ConnectionCounts&) = delete;

  // A slot for one more connection of `uid`, or the refusal text for its
  // reply: "too many connections for this user" or "too many connections".
  Result<ConnectionSlot> admit(uid_t uid);

  uint32_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  friend class ConnectionSlot;
  // Users spread over a few locks, so loops serving different users rarely meet.
  struct alignas(64) Shard {
    std::mutex lock;
    std::unordered_map<uid_t, uint32_t> open;
  };
  Shard& shardFor(uid_t uid) { return shards_[uid % shards_.size()]; }
  void release(uid_t uid);

  const uint32_t perUser_;
  const uint32_t total_;
  std::atomic<uint32_t> open_{0};
  std::array<Shard, 16> shards_;
};
