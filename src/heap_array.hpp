// Storage for a program built without exceptions and without operator new.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "contract.hpp"

// A growable array of trivially copyable elements in malloc'd storage.
// Growing reports running out of memory as false and keeps the contents.
template <typename T>
class heap_array {
  static_assert(std::is_trivially_copyable_v<T>, "moved by realloc");

 public:
  heap_array() = default;
  heap_array(const heap_array&) = delete;
  heap_array& operator=(const heap_array&) = delete;
  ~heap_array() { std::free(data_); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The last element; the array holds one.
  T& back() noexcept {
    DIRTREE_EXPECT(size_ > 0);
    return data_[size_ - 1];
  }
  const T& back() const noexcept {
    DIRTREE_EXPECT(size_ > 0);
    return data_[size_ - 1];
  }

  // Room for at least `n` elements; growth doubles, so filling the array
  // costs a constant number of copies per element.
  [[nodiscard]] bool reserve(std::size_t n) noexcept {
    if (n <= capacity_) return true;
    std::size_t wanted = std::max(n, 2 * capacity_);
    if (wanted > SIZE_MAX / sizeof(T)) return false;
    void* grown = std::realloc(data_, wanted * sizeof(T));
    if (grown == nullptr) return false;
    data_ = static_cast<T*>(grown);
    capacity_ = wanted;
    return true;
  }

  [[nodiscard]] bool push_back(const T& value) noexcept {
    if (!reserve(size_ + 1)) return false;
    data_[size_++] = value;
    return true;
  }

  // Drops the last element; the array holds one.
  void pop_back() noexcept {
    DIRTREE_EXPECT(size_ > 0);
    --size_;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
