// The console lines of one block of a pass. The stages that work on the
// block write into it on their own threads (its hash look-up, fetch,
// decoding and parse), ahead of the block's turn; the pass shows it when it
// reaches the block, so that the lines of blocks worked on side by side come
// out in block order. A line is stamped when it is shown.
#pragma once

#include <cstddef>
#include <vector>

#include "log/log.h"

namespace txg::collector {

class BlockLines {
 public:
  // The lines of tasks run side by side for the block, one share each, to
  // be added to the block's lines in task order.
  class Shares {
   public:
    explicit Shares(size_t count) : held_(count) {}
    // Runs task `i`, its console lines going to its share.
    template <class Task>
    decltype(auto) Capture(size_t i, Task&& task) {
      log::ConsoleCapture capture(held_[i]);
      return task();
    }

   private:
    friend class BlockLines;
    std::vector<log::HeldLines> held_;
  };

  // Runs `step` with this thread's console lines going to the block's head:
  // the lines of its hash look-up, then the pass's line naming the block.
  template <class Step>
  decltype(auto) Head(Step&& step) {
    log::ConsoleCapture capture(head_);
    return step();
  }
  // Runs `step` with this thread's console lines going to the block's body,
  // shown after the head: the lines of its fetch, decoding and parse.
  template <class Step>
  decltype(auto) Body(Step&& step) {
    log::ConsoleCapture capture(body_);
    return step();
  }
  // Adds the lines of the first `count` tasks of `shares` to the body.
  void AddToBody(const Shares& shares, size_t count);

  // Writes the head and then the body with one write, and empties both.
  void Show();

 private:
  log::HeldLines head_, body_;
};

}  // namespace txg::collector
