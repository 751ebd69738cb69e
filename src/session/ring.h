#pragma once
// A bounded list that drops its oldest element when full, in constant time.
// Once full, new elements reuse the storage of the ones they replace, so a
// record with a string member keeps its capacity and appends stop allocating.
// Not synchronised: the owning session's lock guards it.

#include <cassert>
#include <cstddef>
#include <vector>

namespace tindrel::session {

template <class T>
class Ring {
 public:
  explicit Ring(size_t capacity) : capacity_(capacity) { assert(capacity > 0); }

  // The slot for a new newest element. When the ring is full this is the
  // oldest element's slot, still holding its old value: the caller overwrites
  // every member.
  T& Append() {
    if (items_.size() < capacity_) {
      return items_.emplace_back();
    }
    T& slot = items_[head_];
    head_ = (head_ + 1) % capacity_;
    return slot;
  }

  size_t Size() const { return items_.size(); }

  // A copy of the elements, oldest first.
  std::vector<T> Copy() const {
    std::vector<T> out;
    out.reserve(items_.size());
    out.insert(out.end(), items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end());
    out.insert(out.end(), items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    return out;
  }

 private:
  size_t capacity_;
  std::vector<T> items_;
  size_t head_ = 0;  // index of the oldest element once the ring is full
};

}  // namespace tindrel::session
