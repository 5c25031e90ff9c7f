// The console lines of a synchronisation that differ between coins.
#pragma once

#include <string>

namespace txg::collector {

struct SyncConsoleTexts {
  // Label of the line when reading the height record fails.
  std::string db_get_label;
  // Line when a spent output is found neither in the block nor in the index.
  std::string vout_not_found_line;
  // The height-record read at the start of a pass prints the stored value
  // ("db.Get BACKUPBLOCKHEIGHT:").
  bool print_stored_height = true;
  // DEBUG "GetRawTransaction ok" after a block's fetch step.
  bool log_fetch_done = true;
  // Counts the input addresses a transaction indexes and logs them at its end.
  bool log_input_address_count = true;
};

}  // namespace txg::collector
