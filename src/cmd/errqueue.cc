/*
 * Put and Signal change state under mu_ and notify only after unlocking; Wait hands out queued
 * errors before it reports the signal.
 */
#include "cmd/errqueue.h"

namespace tindrel::cmd {

bool ErrorQueue::Put(Error err) {
  {
    std::lock_guard lock(mu_);
    if (errs_.size() >= capacity_) {
      return false;
    }
    errs_.push_back(std::move(err));
  }
  cv_.notify_all();
  return true;
}

void ErrorQueue::Signal() {
  {
    std::lock_guard lock(mu_);
    signaled_ = true;
  }
  cv_.notify_all();
}

ErrorQueue::Event ErrorQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !errs_.empty() || signaled_; });
  if (!errs_.empty()) {
    Error e = std::move(errs_.front());
    errs_.pop_front();
    return Event{std::move(e)};
  }
  // signaled_ is never cleared, so once the errors run out, each later Wait returns here at once.
  return Event{};
}

}  // namespace tindrel::cmd
