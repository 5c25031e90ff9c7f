// The code points that quoting writes as they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace txg::text {

struct CodePointRange {
  uint32_t first, last;
};

// Sorted, disjoint, inclusive ranges: categories L, M, N, P and S, and U+0020.
extern const CodePointRange kPrintable[];
extern const size_t kPrintableCount;

}  // namespace txg::text
