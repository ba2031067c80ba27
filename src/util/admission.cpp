#include "util/admission.h"

namespace util {

Admission::Slot Admission::enter() {
  std::unique_lock l(mu_);
  const uint64_t ticket = nextTicket_++;
  cv_.wait(l, [&] { return ticket == head_ && inside_ < limit_; });
  head_++;
  inside_++;
  // The next in line may find a place free as well.
  if (head_ != nextTicket_ && inside_ < limit_) cv_.notify_all();
  return Slot(this);
}

void Admission::leave() {
  {
    std::lock_guard l(mu_);
    inside_--;
    if (head_ == nextTicket_) return;  // nobody waits
  }
  cv_.notify_all();
}

size_t Admission::inside() const {
  std::lock_guard l(mu_);
  return inside_;
}

size_t Admission::waiting() const {
  std::lock_guard l(mu_);
  return static_cast<size_t>(nextTicket_ - head_);
}

}  // namespace util
