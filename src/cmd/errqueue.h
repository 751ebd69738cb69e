#pragma once
// The serve action's error queue: listener tasks report the error that ended
// them, the main thread waits for the first report or for a termination signal.
// Reporting never blocks: when the queue is full, later reports are dropped
// (only the first one decides how the process ends).

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace tindrel::cmd {

class ErrorQueue {
 public:
  explicit ErrorQueue(size_t capacity) : capacity_(capacity) {}

  // Safe from any thread; never blocks. Returns false when the report was dropped.
  bool Put(Error err);
  // Marks the termination signal; safe from any thread.
  void Signal();

  struct Event {
    std::optional<Error> err;  // empty: a termination signal arrived
  };
  // Blocks until an error or a signal is there; errors first.
  Event Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t capacity_;
  std::deque<Error> errs_;  // Guarded by mu_.
  bool signaled_ = false;   // Guarded by mu_.
};

}  // namespace tindrel::cmd
