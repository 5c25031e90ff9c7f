/*
 * Renders the settings as a markdown table, one row per entry of kCoinSettings in array order.
 */
#include "config/settings.h"

namespace txg::config {

std::string DefaultText(const Setting& setting) {
  // The flag is tested first because flag settings also hold number 0 and no text, and would
  // otherwise print as 0.
  if (setting.is_flag) return setting.flag ? "true" : "false";
  if (!setting.text.empty()) return "\"" + std::string(setting.text) + "\"";
  return std::to_string(setting.number);
}

std::string CoinSettingsTable() {
  std::string table = "| Setting | Default | Meaning |\n|---|---|---|\n";
  for (const Setting* s : kCoinSettings) {
    table += "| `[" + std::string(s->table) + "] " + std::string(s->key) + "` | `" +
             DefaultText(*s) + "` | " + std::string(s->meaning) + " |\n";
  }
  return table;
}

}  // namespace txg::config
