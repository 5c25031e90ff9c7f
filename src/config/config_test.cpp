/*
 * Checks the command line parser and the TOML configuration loader through their public functions,
 * with texts written inline. The command line cases are a table of argument lists run through one
 * loop, each expecting either parsed values or part of an error text. The file cases share a
 * fixture that writes each text to a new file in a temporary directory, because the loader takes a
 * path and not a string. Loaded records are mostly compared by their one-line dump, so what the
 * dump leaves out, such as the signature key, is compared by field. The last tests use a small
 * record with its own schema to run the decoder apart from the service's configuration.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace txg::config {
namespace {

namespace fs = std::filesystem;

TEST(CommandLine, OptionListText) {
  EXPECT_EQ(OptionList(),
            "  -f string\n    \tconfigfile (default \"./txgleaner.toml\")\n"
            "  -version\n    \tprint the name and version and exit\n");
}

// Parsing stops at the first argument that is not an option, so in "-f a run -x" the undefined -x
// is never reached and gives no error. A repeated option keeps its last value: "-version=T
// -version=0" ends as false.
TEST(CommandLine, OptionRules) {
  struct Case {
    std::vector<const char*> args;
    std::optional<std::string> path;  // nullopt: an error
    // Looked for anywhere in the error. The parser reports a name with one dash however many were
    // typed, so "--config=b" is expected as "-config"; syntax errors quote the argument whole, as
    // "---f".
    std::string error_part;
    bool version = false;
  } cases[] = {
      {{}, "./txgleaner.toml", ""},
      {{"-f", "a.toml"}, "a.toml", ""},
      {{"-f=a.toml"}, "a.toml", ""},
      {{"--f", "a.toml"}, "a.toml", ""},
      {{"--f=a.toml"}, "a.toml", ""},
      {{"-f="}, "", ""},
      {{"-f", "-x"}, "-x", ""},  // the next argument is the value, whatever it is
      {{"-f", "a", "-f", "b"}, "b", ""},
      {{"--", "-f", "a"}, "./txgleaner.toml", ""},
      {{"run", "-f", "a"}, "./txgleaner.toml", ""},
      {{"-f", "a", "run", "-x"}, "a", ""},
      {{"-"}, "./txgleaner.toml", ""},
      {{"-x"}, std::nullopt, "-x"},
      {{"-f", "a", "--config=b"}, std::nullopt, "-config"},
      {{"-h"}, std::nullopt, "flag provided but not defined: -h"},
      {{"-help"}, std::nullopt, "flag provided but not defined: -help"},
      {{"-f"}, std::nullopt, "-f"},
      {{"--f"}, std::nullopt, "-f"},
      {{"---f"}, std::nullopt, "---f"},
      {{"-=a"}, std::nullopt, "-=a"},
      // -version is a boolean: it never takes the next argument as its value.
      {{"-version"}, "./txgleaner.toml", "", true},
      {{"--version", "-f", "a"}, "a", "", true},
      {{"-version", "false"}, "./txgleaner.toml", "", true},
      {{"-version=false"}, "./txgleaner.toml", "", false},
      {{"-version=T", "-version=0"}, "./txgleaner.toml", "", false},
      {{"-version=1"}, "./txgleaner.toml", "", true},
      {{"-version=yes"}, std::nullopt, "invalid boolean value \"yes\" for -version"},
      {{"-version", "-x"}, std::nullopt, "-x"},
      {{"-v"}, std::nullopt, "flag provided but not defined: -v"},
  };
  for (const auto& c : cases) {
    // The parser starts at index 1, so a program name has to fill index 0. No null pointer ends
    // the list; the count passed with it is the only bound.
    std::vector<const char*> argv = {"txgleaner"};
    std::string shown;
    for (const char* a : c.args) {
      argv.push_back(a);
      shown += std::string(" ") + a;
    }
    auto got = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    if (c.path) {
      // An assertion and not an expectation, since the lines below read the value, which a failed
      // result does not have. It ends the whole test, so later cases do not run.
      ASSERT_TRUE(got.ok()) << shown << ": " << got.error();
      EXPECT_EQ(got->config_path, *c.path) << shown;
      EXPECT_EQ(got->version, c.version) << shown;
    } else {
      ASSERT_FALSE(got.ok()) << shown;
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << shown << ": " << got.error();
    }
  }
}

class TomlFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    // Tests within one process use the same path in turn, which works because each removes it when
    // it ends.
    dir_ = fs::temp_directory_path() / ("txg_config_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& text) {
    std::string path = (dir_ / ("f" + std::to_string(next_++) + ".toml")).string();
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the caller gets the path to read.
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir_;
  // Numbers the files of one test, so a second Write does not overwrite the first. Each test has
  // its own fixture object and starts again from 0.
  int next_ = 0;
};

// The exactly spelled file that other tests compare with or extend. Text appended to it must open
// with a table header, or its keys would land in [CoinType].
const char* const kCanonical = R"(Title = "collector"
[log]
Loglevel = "DEBUG"
Logpath = "./collect.log"
[db]
DbPath = "./data"
[httpserver]
HttpBindAddr = ":8080"
SignatureKey = "k3y-0f-sixteen!!"
[CoinType]
Type = ["BTC", "LTC"]
)";

TEST_F(TomlFiles, CanonicalFileLoadsAndDumpsWithoutTheKey) {
  auto c = LoadServiceConfig(Write(kCanonical));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->HttpServer.SignatureKey, "k3y-0f-sixteen!!");
  std::string dump = DumpServiceConfig(*c);
  EXPECT_EQ(dump,
            "{Title:collector Log:{Loglevel:DEBUG Logpath:./collect.log} DB:{DbPath:./data} "
            "HttpServer:{HttpBindAddr::8080} CoinType:{Type:[BTC LTC]}}");
  EXPECT_EQ(dump.find("k3y"), std::string::npos);
  EXPECT_EQ(c->HttpServer.SignatureMaxAge, 0);  // absent: off
}

TEST_F(TomlFiles, SignatureMaxAgeIsSecondsNotNegative) {
  auto c = LoadServiceConfig(Write("[httpserver]\nSignatureMaxAge = 300\n"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->HttpServer.SignatureMaxAge, 300);
  EXPECT_EQ(DumpServiceConfig(*c).find("300"), std::string::npos);  // the printed line is unchanged
  auto negative = LoadServiceConfig(Write("[httpserver]\nSignatureMaxAge = -1\n"));
  ASSERT_FALSE(negative.ok());
  EXPECT_NE(negative.error().find("httpserver.SignatureMaxAge"), std::string::npos)
      << negative.error();
}

// The operators' table is read, and the dump stays what it is without it.
TEST_F(TomlFiles, AdminTableIsReadButNotDumped) {
  auto plain = LoadServiceConfig(Write(kCanonical));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->Admin.BindAddr, "");
  // Both names differ in case from the schema's "admin" and "BindAddr", so this also takes the
  // case-folded path for the table and for the key.
  auto with_admin = LoadServiceConfig(
      Write(std::string(kCanonical) + "[Admin]\nbindaddr = \"127.0.0.1:8081\"\n"));
  ASSERT_TRUE(with_admin.ok()) << with_admin.error();
  EXPECT_EQ(with_admin->Admin.BindAddr, "127.0.0.1:8081");
  EXPECT_EQ(DumpServiceConfig(*with_admin), DumpServiceConfig(*plain));
  auto wrong = LoadServiceConfig(Write(std::string(kCanonical) + "[admin]\nBindAddr = 8081\n"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("admin.BindAddr"), std::string::npos) << wrong.error();
}

TEST_F(TomlFiles, NamesMatchIgnoringCase) {
  // The second text also reaches its tables through an inline table and a dotted key. Those two
  // lines stand before the first header because a key after a header belongs to that header's
  // table.
  const char* spellings[] = {
      R"(title = "collector"
[LOG]
loglevel = "DEBUG"
LOGPATH = "./collect.log"
[DB]
dbpath = "./data"
[HttpServer]
httpbindaddr = ":8080"
signaturekey = "k3y-0f-sixteen!!"
[cointype]
type = ["BTC", "LTC"]
)",
      R"(TITLE = "collector"
log = { LogLevel = "DEBUG", logPath = "./collect.log" }
db.DBPATH = "./data"
[HTTPSERVER]
HttpBindAddr = ":8080"
SignatureKEY = "k3y-0f-sixteen!!"
[COINTYPE]
TYPE = ["BTC", "LTC"]
)",
  };
  auto canonical = LoadServiceConfig(Write(kCanonical));
  ASSERT_TRUE(canonical.ok()) << canonical.error();
  for (const char* text : spellings) {
    auto c = LoadServiceConfig(Write(text));
    ASSERT_TRUE(c.ok()) << c.error() << "\n" << text;
    EXPECT_EQ(DumpServiceConfig(*c), DumpServiceConfig(*canonical)) << text;
    // The dump leaves the key out, so equal dumps say nothing about it.
    EXPECT_EQ(c->HttpServer.SignatureKey, canonical->HttpServer.SignatureKey) << text;
  }
}

// All three keys match the one field. The two folded matches are applied first and the exact one
// last, so INFO replaces whichever of ERROR and WARN was stored, wherever the exact key stands in
// the file.
TEST_F(TomlFiles, ExactNameWinsOverCaseFoldedOne) {
  auto c = LoadServiceConfig(
      Write("[log]\nloglevel = \"ERROR\"\nLoglevel = \"INFO\"\nlOGLEVEL = \"WARN\"\n"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Log.Loglevel, "INFO");
}

TEST_F(TomlFiles, UnknownTablesAndKeysAreIgnored) {
  // A key without a field is skipped before its kind is looked at, so numbers, mixed arrays and
  // arrays of tables pass here under unknown names.
  auto c = LoadServiceConfig(Write(R"(Title = "t"
Owner = 42
Extra = [1, 2.5, true]
[log]
Loglevel = "INFO"
Rotate = { every = 3 }
[unknown]
x = 1
[[servers]]
name = "a"
[CoinType]
Type = []
Other = "BCC"
)"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Title, "t");
  EXPECT_EQ(c->Log.Loglevel, "INFO");
  EXPECT_TRUE(c->CoinType.Type.empty());
}

// The path in the error is built from the names as the file spells them, hence "cointype.type" for
// the lower-case text. A bad array element is reported under the array's key, without its index.
TEST_F(TomlFiles, WrongKindFailsAndNamesTheKey) {
  struct Case {
    std::string text, key;
  } cases[] = {
      {"Title = 5\n", "Title"},
      {"[Title]\na = \"b\"\n", "Title"},  // a table for a text
      {"[CoinType]\nType = \"BTC\"\n", "CoinType.Type"},
      {"[cointype]\ntype = \"BTC\"\n", "cointype.type"},
      {"[CoinType]\nType = [\"BTC\", 1]\n", "CoinType.Type"},
      {"[log]\nLoglevel = 4\n", "log.Loglevel"},
      {"[httpserver]\nSignatureKey = true\n", "httpserver.SignatureKey"},
      {"[httpserver]\nSignatureMaxAge = \"300\"\n", "httpserver.SignatureMaxAge"},
      {"[db]\nDbPath = 1979-05-27\n", "db.DbPath"},
      {"log = \"DEBUG\"\n", "log"},  // a text for a table
      {"[[log]]\nLoglevel = \"DEBUG\"\n", "log"},
      {"[log]\nloglevel = \"INFO\"\nLoglevel = 1\n",
       "log.Loglevel"},  // a bad value is not hidden by a good one
  };
  for (const auto& c : cases) {
    auto got = LoadServiceConfig(Write(c.text));
    ASSERT_FALSE(got.ok()) << c.text;
    // The quotes are part of the search, so "log" does not pass on an error about "log.Loglevel".
    EXPECT_NE(got.error().find("\"" + c.key + "\""), std::string::npos) << c.text << got.error();
  }
}

TEST_F(TomlFiles, UnreadableOrInvalidFiles) {
  std::string missing = (dir_ / "x.toml").string();
  auto got = LoadServiceConfig(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "open " + missing + ": no such file or directory");

  // A directory can be opened for reading but not read, so this reaches the failure after the
  // open. Only a non-empty text is required.
  auto directory = LoadServiceConfig(dir_.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_FALSE(directory.error().empty());

  // The last two texts break rules of TOML itself: a key defined twice, and a string that is not
  // valid UTF-8.
  for (const char* text :
       {"Title = \n", "[log\n", "Title = \"a\"\nTitle = \"b\"\n", "x = \"\xff\"\n"}) {
    auto bad = LoadServiceConfig(Write(text));
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_NE(bad.error().find("line"), std::string::npos) << bad.error();
  }
}

TEST(Dump, EmptyRecordAndEmptyElements) {
  ServiceConfig c;
  EXPECT_EQ(DumpServiceConfig(c),
            "{Title: Log:{Loglevel: Logpath:} DB:{DbPath:} HttpServer:{HttpBindAddr:} "
            "CoinType:{Type:[]}}");
  c.HttpServer.SignatureKey = "never-shown";
  // The separator goes before every element but the first, so an empty first element shows as a
  // space right after the bracket: "[ BTC]".
  c.CoinType.Type = {"", "BTC"};
  std::string dump = DumpServiceConfig(c);
  EXPECT_EQ(dump.rfind("{Title: Log:", 0), 0u);
  EXPECT_NE(dump.find("CoinType:{Type:[ BTC]}"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("never-shown"), std::string::npos);
}

// A record shaped like a coin configuration file.
struct CoinFile {
  std::string Title;
  std::string Rpcuser = "quorvex";
  std::string Rpchost = "localhost";
  int64_t Rpcport = 8332;
  int64_t Blockinterval = 0;
  std::vector<std::string> Peers;

  // The schema holds pointers to this object's members, so the object must stay in place and alive
  // until decoding is done.
  TomlTable Schema() {
    return TomlTable{{
        {"Title", &Title},
        {"rpc", TomlTable{{{"Rpcuser", &Rpcuser}, {"Rpchost", &Rpchost}, {"Rpcport", &Rpcport}}}},
        {"sleeptime", TomlTable{{{"Blockinterval", &Blockinterval}}}},
        {"net", TomlTable{{{"peers", TomlTable{{{"List", &Peers}}}}}}},
    }};
  }
};

// A target is written only when its key is present, so defaults set beforehand survive: Rpcport
// goes from 8332 to 18332 while Rpcuser and Rpchost keep their values.
TEST_F(TomlFiles, DecodeFillsNestedTargetsAndKeepsAbsentOnes) {
  CoinFile f;
  Status s = DecodeTomlFile(Write(R"(title = "btc"
[RPC]
rpcport = 18332
[sleeptime]
BlockInterval = 5
[net.Peers]
list = ["a", "b"]
)"),
                            f.Schema());
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(f.Title, "btc");
  EXPECT_EQ(f.Rpcport, 18332);
  EXPECT_EQ(f.Rpcuser, "quorvex");
  EXPECT_EQ(f.Rpchost, "localhost");
  EXPECT_EQ(f.Blockinterval, 5);
  EXPECT_EQ(f.Peers, (std::vector<std::string>{"a", "b"}));
}

TEST_F(TomlFiles, DecodeRejectsWrongKinds) {
  const char* texts[] = {
      "[rpc]\nRpcport = \"8332\"\n",         // a text for an integer
      "[rpc]\nRpcport = 8332.0\n",           // a float for an integer
      "[rpc]\nRpchost = 5\n",                // an integer for a text
      "[Title]\nx = 1\n",                    // a table for a text
      "[sleeptime]\nBlockinterval = [1]\n",  // an array for an integer
      "rpc = 3\n",                           // a scalar for a table
      "[net]\npeers = \"a\"\n",              // a text for a nested table
  };
  for (const char* text : texts) {
    // A new record for each text, so no case starts from values an earlier one left.
    CoinFile f;
    Status s = DecodeTomlFile(Write(text), f.Schema());
    EXPECT_FALSE(s.ok()) << text;
    EXPECT_FALSE(s.message().empty()) << text;
  }
}

// A value that is not TOML is reported by line, but on a secret key's line
// the parser's words, which quote what it saw, are left out.
TEST_F(TomlFiles, ParseErrorsQuoteNoSecret) {
  struct Case {
    // Each bad value puts a T where the parser stops, which makes 'T' the mark of a quoted
    // character. In the multi-line case the failure is one line below the key's name, so the
    // search has to go back to the line where the string opened.
    const char* text;
    bool secret;
  } cases[] = {
      {"[httpserver]\nSignatureKey = TOPSECRET\n", true},
      {"[rpc]\n  \"rpcpassword\" = Tsecret\n", true},
      {"[walletinfo]\nWalletKey=Tsecret\n", true},
      {"[httpserver]\n'SignatureKey' = TOPSECRET\n", true},
      {"[x]\nhttpserver.SignatureKey = TOPSECRET\n", true},
      {"[x]\nhttpserver = { SignatureKey = TOPSECRET }\n", true},
      {"[x]\nSignatureKey = \"\"\"first\nsecond\\uTTTT\"\"\"\n", true},
      {"[rpc]\nRpchost = Tlocal\n", false},
  };
  for (const auto& c : cases) {
    CoinFile f;
    // Parsing fails before the schema is used, so it does not matter that this record has no
    // httpserver or walletinfo table.
    Status s = DecodeTomlFile(Write(c.text), f.Schema());
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.message().rfind("toml: line ", 0), 0u) << s.message();
    // Checked in both directions: the Rpchost case must show 'T', which proves that the mark would
    // appear if a secret were quoted.
    EXPECT_EQ(s.message().find("'T'") == std::string::npos, c.secret) << s.message();
  }
}

}  // namespace
}  // namespace txg::config
