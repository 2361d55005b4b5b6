#pragma once
// A double-ended queue in one circular array that grows by doubling and keeps its capacity
// when it empties. A queue whose length swings between zero and tens of thousands (the
// agent's buffers of transfer tasks) then costs no allocation per element once it has
// reached its largest size; std::list allocates a node per element and std::deque a block
// per few dozen, and both free them again as the queue drains, often on another thread.
// Thread safety: not thread-safe; a plain container.
#include <cassert>
#include <compare>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>

namespace tidemark::util {

template <typename T>
class RingDeque {
  template <bool Const>
  class Iter;

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  RingDeque() = default;
  RingDeque(const RingDeque&) = delete;
  RingDeque& operator=(const RingDeque&) = delete;
  RingDeque(RingDeque&& o) noexcept { swap(o); }
  RingDeque& operator=(RingDeque&& o) noexcept {
    RingDeque tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~RingDeque() { clear(); }

  void swap(RingDeque& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }

  T& operator[](size_t i) { return slots_[wrap(head_ + i)]; }
  const T& operator[](size_t i) const { return slots_[wrap(head_ + i)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T v) {
    if (size_ == cap_) grow();
    slots_[wrap(head_ + size_)] = std::move(v);
    ++size_;
  }
  void push_front(T v) {
    if (size_ == cap_) grow();
    head_ = wrap(head_ + cap_ - 1);
    slots_[head_] = std::move(v);
    ++size_;
  }
  // The slot is reset to a default value at once, so that what it held (a shared record)
  // is released now and not when the slot is next written.
  void pop_front() {
    assert(size_ > 0);
    slots_[head_] = T();
    head_ = wrap(head_ + 1);
    --size_;
  }
  void pop_back() {
    assert(size_ > 0);
    slots_[wrap(head_ + size_ - 1)] = T();
    --size_;
  }
  // Removes the first n elements (n <= size()).
  void erase_front(size_t n) {
    assert(n <= size_);
    for (size_t i = 0; i < n; ++i) pop_front();
  }
  // Removes every element; the capacity stays.
  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }
  // Capacity for at least n elements without growing again.
  void reserve(size_t n) {
    while (cap_ < n) grow();
  }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

 private:
  // Index arithmetic by mask: the capacity is zero or a power of two.
  size_t wrap(size_t i) const { return i & (cap_ - 1); }

  void grow() {
    const size_t cap = cap_ == 0 ? 16 : cap_ * 2;
    std::unique_ptr<T[]> slots(new T[cap]);
    for (size_t i = 0; i < size_; ++i) slots[i] = std::move(slots_[wrap(head_ + i)]);
    slots_ = std::move(slots);
    cap_ = cap;
    head_ = 0;
  }

  template <bool Const>
  class Iter {
    using Owner = std::conditional_t<Const, const RingDeque, RingDeque>;

   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const T&, T&>;
    using pointer = std::conditional_t<Const, const T*, T*>;

    Iter() = default;
    Iter(Owner* d, size_t i) : d_(d), i_(i) {}
    // A mutable iterator converts to a const one.
    template <bool C = Const, typename = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : d_(o.d_), i_(o.i_) {}

    reference operator*() const { return (*d_)[i_]; }
    pointer operator->() const { return &(*d_)[i_]; }
    reference operator[](difference_type n) const { return (*d_)[i_ + n]; }
    Iter& operator++() { ++i_; return *this; }
    Iter operator++(int) { Iter t = *this; ++i_; return t; }
    Iter& operator--() { --i_; return *this; }
    Iter operator--(int) { Iter t = *this; --i_; return t; }
    Iter& operator+=(difference_type n) { i_ += n; return *this; }
    Iter& operator-=(difference_type n) { i_ -= n; return *this; }
    friend Iter operator+(Iter a, difference_type n) { return a += n; }
    friend Iter operator+(difference_type n, Iter a) { return a += n; }
    friend Iter operator-(Iter a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }

   private:
    friend class Iter<!Const>;
    Owner* d_ = nullptr;
    size_t i_ = 0;
  };

  std::unique_ptr<T[]> slots_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace tidemark::util
