/*
 * Regroups held console lines by writing them again under a capture, which sends them into another
 * holder.
 */
#include "collector/block_lines.h"

namespace txg::collector {

void BlockLines::AddToBody(const Shares& shares, size_t count) {
  log::ConsoleCapture capture(body_);
  // With 3 shares, a count of 5 adds just those 3.
  for (size_t i = 0; i < count && i < shares.held_.size(); ++i) log::WriteConsole(shares.held_[i]);
}

void BlockLines::Show() {
  log::HeldLines all;
  {
    log::ConsoleCapture capture(all);
    log::WriteConsole(head_);
    log::WriteConsole(body_);
  }
  log::WriteConsole(all);
  head_ = {};
  body_ = {};
}

}  // namespace txg::collector
