#pragma once
// A fixed-capacity circular store. The tail index is the slot the next push
// writes; once every slot is filled, each push overwrites the slot that was
// written longest ago.
//
// Stored form (JSON): {"circularQueue": [element or null, ...], "tailIndex": number}.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VivodivuCoreInternal/Heartbeat.h"

class RingBufferError : public std::exception {
 public:
  enum class Kind { outOfBoundsPush };

  static RingBufferError outOfBoundsPush(std::int64_t pushIndex, std::int64_t endIndex) {
    return RingBufferError(Kind::outOfBoundsPush, pushIndex, endIndex);
  }

  Kind kind() const { return kind_; }
  std::int64_t pushIndex() const { return pushIndex_; }
  std::int64_t endIndex() const { return endIndex_; }
  // The text recorded in the diagnostic heartbeat; its pieces are joined as
  // they always have been (no space between "with" and "end").
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  friend bool operator==(const RingBufferError& a, const RingBufferError& b) {
    return a.kind_ == b.kind_ && a.pushIndex_ == b.pushIndex_ && a.endIndex_ == b.endIndex_;
  }

 private:
  RingBufferError(Kind kind, std::int64_t pushIndex, std::int64_t endIndex)
      : kind_(kind),
        pushIndex_(pushIndex),
        endIndex_(endIndex),
        description_("Out-of-bounds push at index " + std::to_string(pushIndex) + " to ring buffer with" +
                     "end index of " + std::to_string(endIndex) + ".") {}
  Kind kind_;
  std::int64_t pushIndex_;
  std::int64_t endIndex_;
  std::string description_;
};

template <class Element>
class RingBuffer {
 public:
  using Error = RingBufferError;
  using Slots = std::vector<std::optional<Element>>;

  // `capacity` empty slots (none for a capacity below 1), tail index 0.
  explicit RingBuffer(std::int64_t capacity) : circularQueue_(capacity > 0 ? static_cast<std::size_t>(capacity) : 0) {}
  // Slots and tail index as stored, taken as they are: a decoder checks them first.
  RingBuffer(Slots circularQueue, std::int64_t tailIndex)
      : circularQueue_(std::move(circularQueue)), tailIndex_(tailIndex) {}

  std::int64_t capacity() const { return static_cast<std::int64_t>(circularQueue_.size()); }
  std::int64_t tailIndex() const { return tailIndex_; }
  const Slots& circularQueue() const { return circularQueue_; }

  // Stores the element at the tail and answers what it overwrote. A buffer
  // without slots stores nothing. A tail index outside the slots throws
  // RingBufferError::outOfBoundsPush and changes nothing.
  std::optional<Element> push(Element element) {
    if (circularQueue_.empty()) return std::nullopt;
    if (tailIndex_ < 0 || tailIndex_ >= capacity()) throw Error::outOfBoundsPush(tailIndex_, capacity());
    auto& slot = circularQueue_[static_cast<std::size_t>(tailIndex_)];
    std::optional<Element> replaced = std::exchange(slot, std::move(element));
    ++tailIndex_;
    if (tailIndex_ == capacity()) tailIndex_ = 0;
    return replaced;
  }

  // Steps the tail back one slot and empties it, answering what it held. The
  // step wraps from the first slot to the last; a tail index that was outside
  // the slots also lands on the last slot, so no slot outside is ever read.
  std::optional<Element> pop() {
    if (circularQueue_.empty()) return std::nullopt;
    if (tailIndex_ <= 0 || tailIndex_ > capacity()) {
      tailIndex_ = capacity() - 1;
    } else {
      --tailIndex_;
    }
    auto& slot = circularQueue_[static_cast<std::size_t>(tailIndex_)];
    if (!slot) return std::nullopt;
    std::optional<Element> removed = std::move(slot);
    slot.reset();
    return removed;
  }

  // Iteration visits the filled slots in slot order (not oldest first).
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = const Element*;
    using reference = const Element&;

    const_iterator() = default;
    reference operator*() const { return **at_; }
    pointer operator->() const { return &**at_; }
    const_iterator& operator++() {
      ++at_;
      skipEmpty();
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++*this;
      return copy;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class RingBuffer;
    using Inner = typename Slots::const_iterator;
    const_iterator(Inner at, Inner end) : at_(at), end_(end) { skipEmpty(); }
    void skipEmpty() {
      while (at_ != end_ && !*at_) ++at_;
    }
    Inner at_{};
    Inner end_{};
  };
  const_iterator begin() const { return const_iterator(circularQueue_.begin(), circularQueue_.end()); }
  const_iterator end() const { return const_iterator(circularQueue_.end(), circularQueue_.end()); }

  friend bool operator==(const RingBuffer&, const RingBuffer&) = default;

 private:
  Slots circularQueue_;
  std::int64_t tailIndex_ = 0;
};
