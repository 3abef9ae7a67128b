#pragma once
// A doubly linked list through hooks inside its elements: linking and
// unlinking never allocate and cost O(1), so the shared accounts can be
// updated from destructors and under their lock without failing.

template <class T>
struct ListHook {
  T* prev = nullptr;
  T* next = nullptr;
  bool linked = false;
};

template <class T, ListHook<T> T::*Hook>
class IntrusiveList {
 public:
  bool empty() const { return first_ == nullptr; }
  T* front() const { return first_; }
  static T* next(const T& item) { return (item.*Hook).next; }

  void pushBack(T& item) {
    ListHook<T>& hook = item.*Hook;
    hook.prev = last_;
    hook.next = nullptr;
    hook.linked = true;
    (last_ != nullptr ? (last_->*Hook).next : first_) = &item;
    last_ = &item;
  }

  void remove(T& item) {
    ListHook<T>& hook = item.*Hook;
    if (!hook.linked) return;
    (hook.prev != nullptr ? (hook.prev->*Hook).next : first_) = hook.next;
    (hook.next != nullptr ? (hook.next->*Hook).prev : last_) = hook.prev;
    hook = ListHook<T>{};
  }

 private:
  T* first_ = nullptr;
  T* last_ = nullptr;
};
