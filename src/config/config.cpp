#include "config/config.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string_view>

#include "core/text.h"

namespace txg::config {
namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error(text::ErrnoText("open", path, errno));
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Status::Error(text::ErrnoText("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string_view KindName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

Status WrongKind(const toml::node& node, const std::string& key, std::string_view expected) {
  return Status::Error("toml: line " + std::to_string(node.source().begin.line) + ": key \"" + key +
                       "\": expected " + std::string(expected) + ", found " +
                       std::string(KindName(node)));
}

Status DecodeTable(const toml::table& table, const TomlTable& schema, const std::string& prefix);

Status DecodeValue(const toml::node& node, const TomlField& field, const std::string& key) {
  struct Visitor {
    const toml::node& node;
    const std::string& key;
    Status operator()(std::string* target) const {
      const auto* s = node.as_string();
      if (!s) return WrongKind(node, key, "a string");
      *target = s->get();
      return Status::Ok();
    }
    Status operator()(int64_t* target) const {
      const auto* i = node.as_integer();
      if (!i) return WrongKind(node, key, "an integer");
      *target = i->get();
      return Status::Ok();
    }
    Status operator()(bool* target) const {
      const auto* b = node.as_boolean();
      if (!b) return WrongKind(node, key, "a boolean");
      *target = b->get();
      return Status::Ok();
    }
    Status operator()(std::vector<std::string>* target) const {
      const auto* array = node.as_array();
      if (!array) return WrongKind(node, key, "an array of strings");
      std::vector<std::string> items;
      items.reserve(array->size());
      for (const auto& item : *array) {
        const auto* s = item.as_string();
        if (!s) return WrongKind(item, key, "a string");
        items.push_back(s->get());
      }
      *target = std::move(items);
      return Status::Ok();
    }
    Status operator()(const TomlTable& sub) const {
      const auto* t = node.as_table();
      if (!t) return WrongKind(node, key, "a table");
      return DecodeTable(*t, sub, key);
    }
  };
  return std::visit(Visitor{node, key}, field.target);
}

// Every key is matched to the field of the same name, or else to the first
// field equal to it ignoring case. Case-folded matches are applied before
// exact ones so that an exactly named key wins when both are present; every
// matched value is checked, so a wrong kind fails whichever key it is under.
Status DecodeTable(const toml::table& table, const TomlTable& schema, const std::string& prefix) {
  struct Match {
    const toml::node* node;
    const TomlField* field;
    std::string key;
  };
  std::vector<Match> folded, exact;
  for (const auto& [key, node] : table) {
    std::string_view name = key.str();
    const TomlField* found = nullptr;
    bool is_exact = false;
    for (const auto& field : schema.fields) {
      if (field.name == name) {
        found = &field;
        is_exact = true;
        break;
      }
      if (!found && text::EqualFold(field.name, name)) found = &field;
    }
    if (!found) continue;
    std::string path = prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
    (is_exact ? exact : folded).push_back(Match{&node, found, std::move(path)});
  }
  for (const auto* matches : {&folded, &exact}) {
    for (const auto& m : *matches) {
      Status s = DecodeValue(*m.node, *m.field, m.key);
      if (!s.ok()) return s;
    }
  }
  return Status::Ok();
}

}  // namespace

std::string OptionList() {
  return std::string("  -f string\n    \tconfigfile (default \"") + kDefaultConfigPath +
         "\")\n  -version\n    \tprint the name and version and exit\n";
}

namespace {

// The texts a boolean option accepts: 1, t, T, true, TRUE, True and 0, f, F,
// false, FALSE, False; any other text is refused.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

// An option starts with one dash or two, alike ("-f", "--f"); options end at
// "--" or at the first argument that is not an option (a lone "-" included);
// a value is given as "-f=v" or as the next argument, whatever it looks
// like; a boolean takes its value only as "=v", and alone means true.
Result<CommandLine> ParseCommandLine(int argc, const char* const* argv) {
  CommandLine parsed;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      minuses = 2;
    }
    std::string_view name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Status::Error("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "version") {
      std::optional<bool> on = value ? ParseBool(*value) : true;
      if (!on) {
        return Status::Error("invalid boolean value \"" + std::string(*value) +
                             "\" for -version: parse error");
      }
      parsed.version = *on;
      continue;
    }
    // -h and -help are not options of the service either: like any other
    // undefined option they end it with the usage and status 2.
    if (name != "f") return Status::Error("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 >= argc) return Status::Error("flag needs an argument: -f");
      value = argv[++i] ? argv[i] : "";
    }
    parsed.config_path = std::string(*value);
  }
  return parsed;
}

namespace {

// Keys whose values are secrets: a parse error in their statement must not
// quote what it saw there.
constexpr std::string_view kSecretKeys[] = {"SignatureKey", "Rpcpassword", "Literpcpassword",
                                            "WalletKey"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the statement that failed to parse, up to the failing position,
// names a secret key: on its line in any key form (quoted, dotted, inline
// table), or on the line where a multi-line string it is inside began.
bool NamesSecret(std::string_view content, size_t line_number, size_t column) {
  size_t start = 0;
  for (size_t n = 1; n < line_number && start != std::string_view::npos; ++n) {
    start = content.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start == std::string_view::npos) return false;
  const size_t end = std::min({start + column, content.find('\n', start), content.size()});
  size_t from = start;
  for (std::string_view quotes : {std::string_view(R"(""")"), std::string_view("'''")}) {
    size_t count = 0, opened = 0;
    for (size_t at = content.find(quotes); at < start;
         at = content.find(quotes, at + quotes.size())) {
      if (++count % 2 == 1) opened = at;
    }
    if (count % 2 == 1) {
      const size_t line_break = content.rfind('\n', opened);
      from = std::min(from, line_break == std::string_view::npos ? 0 : line_break + 1);
    }
  }
  const std::string region = Lower(content.substr(from, end - from));
  for (std::string_view secret : kSecretKeys) {
    if (region.find(Lower(secret)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Status DecodeTomlFile(const std::string& path, const TomlTable& schema) {
  try {
    auto content = ReadWholeFile(path);
    if (!content.ok()) return content.status();
    toml::table doc;
    try {
      doc = toml::parse(*content, path);
    } catch (const toml::parse_error& e) {
      const auto& at = e.source().begin;
      const std::string what = NamesSecret(*content, at.line, at.column)
                                   ? "the value of a secret key is not valid TOML"
                                   : std::string(e.description());
      return Status::Error("toml: line " + std::to_string(at.line) + " (column " +
                           std::to_string(at.column) + "): " + what);
    }
    return DecodeTable(doc, schema, "");
  } catch (const std::exception& e) {
    return Status::Error(std::string("toml: ") + e.what());
  } catch (...) {
    return Status::Error("toml: unexpected failure reading " + path);
  }
}

Result<ServiceConfig> LoadServiceConfig(const std::string& path) {
  ServiceConfig c;
  TomlTable schema{{
      {"Title", &c.Title},
      {"log", TomlTable{{{"Loglevel", &c.Log.Loglevel}, {"Logpath", &c.Log.Logpath}}}},
      {"db", TomlTable{{{"DbPath", &c.DB.DbPath}}}},
      {"httpserver", TomlTable{{{"HttpBindAddr", &c.HttpServer.HttpBindAddr},
                                {"SignatureKey", &c.HttpServer.SignatureKey},
                                {"SignatureMaxAge", &c.HttpServer.SignatureMaxAge}}}},
      {"CoinType", TomlTable{{{"Type", &c.CoinType.Type}}}},
      {"admin", TomlTable{{{"BindAddr", &c.Admin.BindAddr}}}},
  }};
  Status s = DecodeTomlFile(path, schema);
  if (!s.ok()) return s;
  if (c.HttpServer.SignatureMaxAge < 0)
    return Status::Error(
        "httpserver.SignatureMaxAge: " + std::to_string(c.HttpServer.SignatureMaxAge) +
        " is negative; give the seconds a timestamp may be away from now, or 0");
  return c;
}

std::string DumpServiceConfig(const ServiceConfig& c) {
  std::string types;
  for (size_t i = 0; i < c.CoinType.Type.size(); ++i) {
    if (i > 0) types += ' ';
    types += c.CoinType.Type[i];
  }
  return "{Title:" + c.Title + " Log:{Loglevel:" + c.Log.Loglevel + " Logpath:" + c.Log.Logpath +
         "} DB:{DbPath:" + c.DB.DbPath + "} HttpServer:{HttpBindAddr:" + c.HttpServer.HttpBindAddr +
         "} CoinType:{Type:[" + types + "]}}";
}

}  // namespace txg::config
