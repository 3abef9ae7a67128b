#pragma once
// One loop's buffers for reading its connections' requests, used by each
// connection in turn: the decoder keeps only what the request needs, so a
// waiting connection holds no buffer. Made beside the loop; it outlives them.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>

// The most descriptors one message carries (the kernel's SCM_MAX_FD), so that
// a read never leaves some for the kernel to drop.
inline constexpr size_t kMaxPassedPerRead = 253;

class ReadBuffers {
 public:
  explicit ReadBuffers(size_t bytes)
      : bytes_(std::make_unique_for_overwrite<char[]>(bytes)), size_(bytes) {}

  std::span<char> bytes() { return {bytes_.get(), size_}; }
  // For the descriptors that come with the bytes.
  std::span<char> control() { return control_; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(kMaxPassedPerRead * sizeof(int))> control_;
};
