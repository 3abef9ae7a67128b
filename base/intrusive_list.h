#pragma once
// A doubly linked list through hooks inside its elements: linking and
// unlinking never allocate and cost O(1), so a list can be updated from
// destructors and under a lock without failing (the shared accounts, a
// mailbox's postings, an alarm's waiters). An element is in at most one list
// per hook at a time, so contains() tells whether it is in any list through
// that hook, which must then be this one.

template <class T>
struct ListHook {
  T* prev = nullptr;
  T* next = nullptr;
};

template <class T, ListHook<T> T::*Hook>
class IntrusiveList {
 public:
  bool empty() const { return first_ == nullptr; }
  T* front() const { return first_; }
  static T* next(const T& item) { return (item.*Hook).next; }
  bool contains(const T& item) const { return (item.*Hook).prev != nullptr || first_ == &item; }

  void pushBack(T& item) {
    ListHook<T>& hook = item.*Hook;
    hook.prev = last_;
    hook.next = nullptr;
    (last_ != nullptr ? (last_->*Hook).next : first_) = &item;
    last_ = &item;
  }

  // Does nothing for an item in no list.
  void remove(T& item) {
    if (!contains(item)) return;
    ListHook<T>& hook = item.*Hook;
    (hook.prev != nullptr ? (hook.prev->*Hook).next : first_) = hook.next;
    (hook.next != nullptr ? (hook.next->*Hook).prev : last_) = hook.prev;
    hook = ListHook<T>{};
  }

 private:
  T* first_ = nullptr;
  T* last_ = nullptr;
};
