#include "runner/own_clone/child_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

namespace {

// The report's room at the top of the mapping, above the stack; its size keeps
// the stack's top aligned.
constexpr size_t kReportRoom = 64;
static_assert(sizeof(ExecReport) <= kReportRoom);

size_t guardSize() {
  return static_cast<size_t>(getpagesize());
}

size_t mappedSize(size_t bytes) {
  return guardSize() + bytes;
}

}  // namespace

StackSpares::~StackSpares() {
  for (void* base : bases_) munmap(base, mappedSize(bytes_));
}

Result<ChildStack> StackSpares::take() {
  if (bases_.empty()) return ChildStack::map(this, bytes_);
  void* base = bases_.back();
  bases_.pop_back();
  return success(ChildStack(base, this, bytes_));
}

void StackSpares::giveBack(void* base) {
  if (bases_.size() < kept_) {
    bases_.push_back(base);
  } else {
    munmap(base, mappedSize(bytes_));
  }
}

Result<ChildStack> ChildStack::map(StackSpares* home, size_t bytes) {
  constexpr int kAnonymous = MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK;
  // An anonymous mapping takes -1 for its descriptor.
  // cppcheck-suppress invalidFunctionArg
  void* base = mmap(nullptr, mappedSize(bytes), PROT_READ | PROT_WRITE, kAnonymous, -1, 0);
  if (base == MAP_FAILED) return failure<ChildStack>(Error{describeErrno(errno)});
  // An overflow faults in the guard page instead of writing over a neighbour.
  if (mprotect(base, guardSize(), PROT_NONE) != 0) {
    int err = errno;
    munmap(base, mappedSize(bytes));
    return failure<ChildStack>(Error{describeErrno(err)});
  }
  return success(ChildStack(base, home, bytes));
}

ChildStack& ChildStack::operator=(ChildStack&& other) noexcept {
  if (this != &other) {
    giveBack();
    base_ = other.base_;
    home_ = other.home_;
    bytes_ = other.bytes_;
    other.base_ = nullptr;
  }
  return *this;
}

char* ChildStack::top() const {
  return static_cast<char*>(base_) + mappedSize(bytes_) - kReportRoom;
}

ExecReport& ChildStack::report() const {
  return *reinterpret_cast<ExecReport*>(top());
}

unsigned long ChildStack::usableBytes() const {
  return bytes_ - kReportRoom;
}

void ChildStack::giveBack() {
  if (base_ == nullptr) return;
  if (home_ != nullptr) {
    home_->giveBack(base_);
  } else {
    munmap(base_, mappedSize(bytes_));
  }
  base_ = nullptr;
}
