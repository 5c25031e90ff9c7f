// Where a component writes its diagnostic lines. Its owner gives it one, as
// a LevelDB database is given its info log, so that no library decides on
// its own where its words go.
#pragma once

#include <functional>
#include <string_view>

namespace txg {

// Receives one line, without its newline. An empty sink means the console.
using LineSink = std::function<void(std::string_view line)>;

}  // namespace txg
