// Admission control: at most a fixed number of callers inside at once; the
// others wait in the order they came. Storage puts one in front of its
// report transactions, so that a burst of uploads does not become a burst of
// concurrent writers fighting over the same pages and WAL.
//
// Safe across threads. The Admission must outlive every Slot taken from it;
// a Slot is owned by the caller that entered and leaves when destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace util {

class Admission {
 public:
  // limit below 1 counts as 1.
  explicit Admission(size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Held while inside; leaving frees the place for the next in line.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : a_(o.a_) { o.a_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (a_) a_->leave();
    }

   private:
    friend class Admission;
    explicit Slot(Admission* a) : a_(a) {}
    Admission* a_;
  };

  // Waits until a place is free and every earlier caller has entered.
  [[nodiscard]] Slot enter();

  size_t limit() const { return limit_; }
  size_t inside() const;
  size_t waiting() const;

 private:
  void leave();

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextTicket_ = 0;  // handed to the next caller
  uint64_t head_ = 0;        // the ticket that enters next
  size_t inside_ = 0;
};

}  // namespace util
