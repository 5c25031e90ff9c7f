// What the operating system says about this process, read on demand.
#pragma once

#include <cstdint>
#include <optional>

namespace txg::admin {

struct ProcessStats {
  std::optional<uint64_t> resident_bytes;  // resident set size
  std::optional<uint64_t> open_fds;        // open descriptors
  std::optional<uint64_t> max_fds;         // the soft descriptor limit
};

// Reads /proc/self and the descriptor limit; a figure that cannot be read
// stays unknown.
ProcessStats ReadProcessStats();

}  // namespace txg::admin
