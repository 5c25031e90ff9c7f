// The service's command line and configuration file, and the TOML field
// matching that the coin configuration files share.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace txg::config {

struct LogInfo {
  std::string Loglevel;
  std::string Logpath;
};
struct DatabaseInfo {
  std::string DbPath;
};
struct HttpServerInfo {
  std::string HttpBindAddr;
  std::string SignatureKey;  // never printed
  // Seconds a request's timestamp may be away from now; 0 (or absent): the
  // timestamp is not checked. Not part of the printed line.
  int64_t SignatureMaxAge = 0;
};
struct CoinTypeInfo {
  std::vector<std::string> Type;
};
// The operators' listener (health and metrics); empty: none.
struct AdminInfo {
  std::string BindAddr;
};
struct ServiceConfig {
  std::string Title;
  LogInfo Log;
  DatabaseInfo DB;
  HttpServerInfo HttpServer;
  CoinTypeInfo CoinType;
  AdminInfo Admin;  // not part of the start-up dump, which keeps its fields
};

inline constexpr const char* kDefaultConfigPath = "./txgleaner.toml";

// The option list written to standard error at every start: two lines per
// option, in name order.
std::string OptionList();

struct CommandLine {
  std::string config_path = kDefaultConfigPath;
  bool version = false;  // -version: print the name and version, then exit 0
};

// Parses the command line: -f value, -f=value, --f value, --f=value; the
// boolean -version (or -version=true/false). An error means usage and exit
// status 2; its text is the parser's reason.
Result<CommandLine> ParseCommandLine(int argc, const char* const* argv);

// Reads the service configuration. Tables and keys are matched exactly
// first, then ignoring case; unknown ones are ignored; a value of the wrong
// kind is an error.
Result<ServiceConfig> LoadServiceConfig(const std::string& path);

// One line, without the signature key and without the admin table:
// {Title:t Log:{Loglevel:DEBUG Logpath:./x.log} DB:{DbPath:./data}
//  HttpServer:{HttpBindAddr::8080} CoinType:{Type:[BTC LTC]}}
std::string DumpServiceConfig(const ServiceConfig& config);

// Schema-driven decoding of a TOML file into a record, by the same matching
// rules. A table field holds the fields of its sub-record.
struct TomlField;
struct TomlTable {
  std::vector<TomlField> fields;
};
struct TomlField {
  std::string name;  // the canonical (TOML) name
  std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*, TomlTable> target;
};

// Reads the file and fills the targets. Errors carry the reader's text.
Status DecodeTomlFile(const std::string& path, const TomlTable& schema);

}  // namespace txg::config
