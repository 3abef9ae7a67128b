#include "runner/own_clone/child_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

namespace {

// The child's code before exec needs little: a few frames and one sigaction
// record.
constexpr size_t kUsable = 32 * 1024;
// The report's room at the top of the mapping, above the stack; its size keeps
// the stack's top aligned.
constexpr size_t kReportRoom = 64;
static_assert(sizeof(ExecReport) <= kReportRoom);

size_t guardSize() {
  return static_cast<size_t>(getpagesize());
}

size_t mappedSize() {
  return guardSize() + kUsable;
}

}  // namespace

StackSpares::~StackSpares() {
  for (void* base : bases_) munmap(base, mappedSize());
}

Result<ChildStack> StackSpares::take() {
  if (bases_.empty()) return ChildStack::map(this);
  void* base = bases_.back();
  bases_.pop_back();
  return success(ChildStack(base, this));
}

void StackSpares::giveBack(void* base) {
  if (bases_.size() < kept_) {
    bases_.push_back(base);
  } else {
    munmap(base, mappedSize());
  }
}

Result<ChildStack> ChildStack::map(StackSpares* home) {
  constexpr int kAnonymous = MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK;
  // An anonymous mapping takes -1 for its descriptor.
  // cppcheck-suppress invalidFunctionArg
  void* base = mmap(nullptr, mappedSize(), PROT_READ | PROT_WRITE, kAnonymous, -1, 0);
  if (base == MAP_FAILED) return failure<ChildStack>(Error{describeErrno(errno)});
  // An overflow faults in the guard page instead of writing over a neighbour.
  if (mprotect(base, guardSize(), PROT_NONE) != 0) {
    int err = errno;
    munmap(base, mappedSize());
    return failure<ChildStack>(Error{describeErrno(err)});
  }
  return success(ChildStack(base, home));
}

ChildStack& ChildStack::operator=(ChildStack&& other) noexcept {
  if (this != &other) {
    giveBack();
    base_ = other.base_;
    home_ = other.home_;
    other.base_ = nullptr;
  }
  return *this;
}

char* ChildStack::top() const {
  return static_cast<char*>(base_) + mappedSize() - kReportRoom;
}

ExecReport& ChildStack::report() const {
  return *reinterpret_cast<ExecReport*>(top());
}

unsigned long ChildStack::usableBytes() {
  return kUsable - kReportRoom;
}

void ChildStack::giveBack() {
  if (base_ == nullptr) return;
  if (home_ != nullptr) {
    home_->giveBack(base_);
  } else {
    munmap(base_, mappedSize());
  }
  base_ = nullptr;
}
