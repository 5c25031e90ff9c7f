#include "config/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace txg::config {
namespace {

// The line that stands above the settings table in the documents.
constexpr std::string_view kMarker = "<!-- coin settings: build/src/config/print_settings -->";

// The table lines (those starting with '|') right after the marker line, or
// nullopt without a marker. The tests run from the repository's top level.
std::optional<std::string> TableAfterMarker(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::string line;
  while (std::getline(in, line) && line != kMarker) {
  }
  if (!in) return std::nullopt;
  std::string table;
  while (std::getline(in, line) && line.starts_with('|')) table += line + "\n";
  return table;
}

TEST(SettingsTest, DocumentsHoldTheTableOfTheCode) {
  const std::string expected = CoinSettingsTable();
  for (const std::string path : {"README.md", "docs/operations.md"}) {
    std::optional<std::string> table = TableAfterMarker(path);
    ASSERT_TRUE(table) << path << " has no line " << kMarker;
    EXPECT_EQ(*table, expected) << path
                                << ": replace the table below the marker with the output of "
                                   "build/src/config/print_settings";
  }
}

TEST(SettingsTest, EachSettingOnceWithOneKindOfDefault) {
  std::set<std::string> names;
  for (const Setting* s : kCoinSettings) {
    EXPECT_TRUE(names.insert(std::string(s->table) + "." + std::string(s->key)).second) << s->key;
    // A text setting has no number, a number setting a positive default
    // (0 or less in a file means "keep the default"), a flag neither.
    if (s->is_flag) {
      EXPECT_TRUE(s->text.empty() && s->number == 0) << s->key;
    } else {
      EXPECT_NE(s->text.empty(), s->number == 0) << s->key;
    }
    EXPECT_FALSE(s->meaning.empty()) << s->key;
    EXPECT_EQ(s->meaning.find('|'), std::string_view::npos) << s->key;  // one table cell
  }
}

TEST(SettingsTest, TableRows) {
  EXPECT_EQ(DefaultText(kFetchMode), "\"transaction\"");
  EXPECT_EQ(DefaultText(kWriteBufferMiB), "64");
  EXPECT_EQ(DefaultText(kOutputsEnabled), "true");
  EXPECT_EQ(MiB(kWriteBufferMiB), size_t{64} << 20);
  const std::string table = CoinSettingsTable();
  EXPECT_TRUE(
      table.starts_with("| Setting | Default | Meaning |\n|---|---|---|\n| `[db] "
                        "BlockCacheMiB` | `64` | "))
      << table;
  EXPECT_NE(table.find("| `[sync] Console` | `\"all\"` | "), std::string::npos) << table;
}

}  // namespace
}  // namespace txg::config
