/*
 * Checks the log by what reaches its outputs: the file tests read the log file back, the console
 * tests compare text captured from standard output. Stamps change from run to run, so helpers
 * match them by shape and cut them off, leaving the rest for exact comparison. The file tests
 * share a fixture that makes a directory, opens loggers on one path in it and resets the
 * process-wide service logger afterwards. The last test redirects descriptor 1 itself, to a pipe
 * and then to a file, because the log writes to the two in different ways.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace txg::log {
namespace {

namespace fs = std::filesystem;

// 20 characters with the trailing space, so cutting this length off a line leaves text that starts
// at the "[". The console shape has no such space, since a "|" follows its 19 characters.
constexpr std::string_view kServiceStamp = "9999/99/99 99:99:99 ";
constexpr std::string_view kConsoleStamp = "9999-99-99 99:99:99";

// Whether `text` starts with `shape`, where a '9' stands for any digit.
bool HasShape(std::string_view text, std::string_view shape) {
  // Keeps text[i] in range below. Longer text passes, as this is a prefix test; a caller that
  // wants an exact match compares the sizes too.
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The lines of `content` with their service stamps taken off; a line without
// a valid stamp is kept whole behind "NO STAMP: ". Text after the last
// newline shows up as "UNTERMINATED: ...".
std::vector<std::string> Unstamped(std::string_view content) {
  std::vector<std::string> out;
  while (!content.empty()) {
    // For example "A\nB" gives "NO STAMP: A" and then "UNTERMINATED: B", while empty content gives
    // no entries. A message with a newline inside would show its second line as unstamped.
    size_t nl = content.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back("UNTERMINATED: " + std::string(content));
      break;
    }
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl + 1);
    out.push_back(HasShape(line, kServiceStamp) ? std::string(line.substr(kServiceStamp.size()))
                                                : "NO STAMP: " + std::string(line));
  }
  return out;
}
using Lines = std::vector<std::string>;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("txg_log_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "service.log").string();
  }
  void TearDown() override {
    // A logger once set stays alive, so without this later service lines would go on into the
    // deleted file. The Stdout test that expects ServiceLogger() on standard output depends on it
    // too.
    SetServiceLogger(DefaultLogger());
    fs::remove_all(dir_);
  }

  std::shared_ptr<Logger> Open(std::string_view level) {
    auto logger = New(path_, level);
    EXPECT_TRUE(logger.ok()) << logger.error();
    // The expectation above has already recorded the failure; the fallback just spares the test a
    // dereference of a missing logger.
    return logger.ok() ? *logger : DefaultLogger();
  }
  std::string Content() const {
    // Works while a logger still has the file open, because log lines go out by write(2) with no
    // buffer in the process. A file that does not exist reads as empty.
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LogFile, LineHasStampLevelBaseNameLineAndMessage) {
  auto logger = Open("DEBUG");
  logger->Write(kError, "/opt/txgleaner/src/service/httphandler.cpp", 42, "check signature err");
  SetServiceLogger(logger);
  // The macro records its own __LINE__, so the MLOG_DEBUG call has to stay on the line right after
  // this one.
  int line = __LINE__ + 1;
  MLOG_DEBUG("InitDriver error.driver name:{}", "DOGE");

  EXPECT_EQ(Unstamped(Content()), (Lines{"[ERROR] httphandler.cpp:42 check signature err",
                                         "[DEBUG] log_test.cpp:" + std::to_string(line) +
                                             " InitDriver error.driver name:DOGE"}));
}

// As logrotate does it: rename the file, then Reopen creates a new one for
// the lines that follow. A path that cannot be opened keeps the old file.
TEST_F(LogFile, ReopenFollowsARename) {
  auto logger = Open("DEBUG");
  logger->Write(kError, "a.cpp", 1, "before");
  const std::string rotated = path_ + ".1";
  fs::rename(path_, rotated);
  // The open descriptor follows the file, not its name, so this line lands in the renamed file.
  logger->Write(kError, "a.cpp", 2, "between");
  ASSERT_TRUE(logger->Reopen().ok());
  logger->Write(kError, "a.cpp", 3, "after");
  EXPECT_EQ(Unstamped(Content()), (Lines{"[ERROR] a.cpp:3 after"}));
  std::ifstream old(rotated);
  std::stringstream ss;
  ss << old.rdbuf();
  EXPECT_EQ(Unstamped(ss.str()), (Lines{"[ERROR] a.cpp:1 before", "[ERROR] a.cpp:2 between"}));

  fs::remove(path_);
  // Opening a directory for writing fails even for root, which a test based on permission bits
  // could not count on. Reopen returns before it swaps descriptors.
  fs::create_directory(path_);  // the path is now a directory
  Status failed = logger->Reopen();
  EXPECT_FALSE(failed.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the system's
  // error text after it is left open.
  EXPECT_EQ(failed.message().rfind("open " + path_ + ": ", 0), 0u) << failed.message();
  logger->Write(kError, "a.cpp", 4, "still written");
  EXPECT_TRUE(DefaultLogger()->Reopen().ok());  // standard output: nothing to do
}

TEST_F(LogFile, LevelNamesMatchOnlyExactly) {
  struct Case {
    std::string name;
    Level level;
    // A line passes when its number is at most the logger's. With kError = 1 and kDebug = 4, FATAL
    // (0) stops both, INFO (3) passes the error alone and DEBUG (4) passes both.
    bool error_written, debug_written;
  } cases[] = {
      {"FATAL", kFatal, false, false}, {"ERROR", kError, true, false},
      {"WARN", kWarn, true, false},    {"INFO", kInfo, true, false},
      {"DEBUG", kDebug, true, true},   {"", kDebug, true, true},
      {"debug", kDebug, true, true},   {"error", kDebug, true, true},
      {"INFO ", kDebug, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level name \"" + c.name + "\"");
    EXPECT_EQ(LevelFromName(c.name), c.level);
    // Files are opened for appending, so lines left by the previous case would otherwise satisfy
    // the searches below.
    fs::remove(path_);
    {
      auto logger = Open(c.name);
      logger->Write(kError, "a.cpp", 1, "an error");
      logger->Write(kDebug, "a.cpp", 2, "a detail");
      EXPECT_EQ(logger->Enabled(kError), c.error_written);
      EXPECT_EQ(logger->Enabled(kDebug), c.debug_written);
    }
    std::string content = Content();
    EXPECT_EQ(content.find("[ERROR] a.cpp:1 an error\n") != std::string::npos, c.error_written)
        << content;
    EXPECT_EQ(content.find("[DEBUG] a.cpp:2 a detail\n") != std::string::npos, c.debug_written)
        << content;
  }
}

TEST_F(LogFile, NewFileHasMode644AndReopeningAppends) {
  // Under a mask of 022 a requested 0666 would also end up as 0644, and a wrong mode would go
  // unnoticed. The mask belongs to the whole process, so it is put back as soon as the file
  // exists.
  mode_t old_mask = ::umask(0);  // so the mode seen is the one asked for
  {
    auto first = Open("DEBUG");
    first->Write(kError, "a.cpp", 1, "first run");
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // st_mode also carries the file type; 07777 keeps just the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  {
    auto second = Open("DEBUG");
    second->Write(kError, "a.cpp", 2, "second run");
  }
  EXPECT_EQ(Unstamped(Content()),
            (Lines{"[ERROR] a.cpp:1 first run", "[ERROR] a.cpp:2 second run"}));
}

TEST_F(LogFile, BaseNameAndTrailingNewline) {
  struct Case {
    // `tail` is what must follow "[ERROR] ". The name search stops before index 0, so "/c.cpp"
    // stays whole; in "a/b/" it finds the slash at index 3 and takes the text from 4 on, which is
    // empty.
    std::string file, message, tail;
  } cases[] = {
      {"/a/b/c.cpp", "m", "c.cpp:7 m\n"},
      {"c.cpp", "m", "c.cpp:7 m\n"},
      {"/c.cpp", "m", "/c.cpp:7 m\n"},  // a leading "/" alone is not a separator
      {"a/b/", "m", ":7 m\n"},
      {"", "m", "???:7 m\n"},
      {"c.cpp", "ends with newline\n", "c.cpp:7 ends with newline\n"},
      {"c.cpp", "", "c.cpp:7 \n"},
      {"c.cpp", "two\nlines", "c.cpp:7 two\nlines\n"},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    { Open("DEBUG")->Write(kError, c.file, 7, c.message); }
    std::string content = Content();
    std::string want = "[ERROR] " + c.tail;
    // The sizes are unsigned: with shorter content the subtraction below would wrap and substr
    // would throw.
    ASSERT_GE(content.size(), want.size()) << c.file;
    EXPECT_EQ(content.substr(content.size() - want.size()), want) << c.file;
    // "[ERROR] " contains no '9', so that part of the shape is compared literally.
    EXPECT_TRUE(HasShape(content, std::string(kServiceStamp) + "[ERROR] ")) << content;
  }
}

TEST_F(LogFile, ConcurrentLinesNeverInterleave) {
  auto logger = Open("DEBUG");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it; `logger` may be a reference since the
    // threads are joined before it goes.
    threads.emplace_back([&logger, t] {
      std::string body(300, static_cast<char>('a' + t));
      // The thread number is passed as the line number, so a line names the thread whose letter
      // must fill its body.
      for (int i = 0; i < 200; ++i) logger->Write(kDebug, "w.cpp", t, body);
    });
  }
  for (auto& th : threads) th.join();

  Lines lines = Unstamped(Content());
  EXPECT_EQ(lines.size(), 8u * 200u);
  for (const auto& line : lines) {
    // "[DEBUG] w.cpp:<t> " and 300 copies of the thread's letter.
    const std::string head = "[DEBUG] w.cpp:";
    // The size test comes first, so the indexing after it stays in range. A digit '3' calls for
    // 300 times 'd', and a single letter from another thread makes the line fail.
    bool whole = line.size() == head.size() + 2 + 300 && line.compare(0, head.size(), head) == 0 &&
                 line[head.size()] >= '0' && line[head.size()] <= '7' &&
                 line[head.size() + 1] == ' ' &&
                 line.substr(head.size() + 2) ==
                     std::string(300, static_cast<char>('a' + line[head.size()] - '0'));
    ASSERT_TRUE(whole) << line.substr(0, 80);
  }
}

TEST_F(LogFile, OpenFailureIsReported) {
  // O_CREAT makes the file but not its parent directory, so the open fails.
  auto logger = New((dir_ / "missing" / "x.log").string(), "DEBUG");
  ASSERT_FALSE(logger.ok());
  EXPECT_EQ(logger.error(),
            "open " + (dir_ / "missing" / "x.log").string() + ": no such file or directory");
}

TEST(Stdout, EmptyPathAndDefaultLoggerWriteToStdout) {
  auto info = New("", "INFO");
  ASSERT_TRUE(info.ok());
  ::testing::internal::CaptureStdout();
  (*info)->Write(kError, "x/y.cpp", 3, "to stdout");
  (*info)->Write(kDebug, "x/y.cpp", 4, "filtered");
  DefaultLogger()->Write(kDebug, "x/y.cpp", 5, "fallback detail");
  ServiceLogger().Write(kDebug, "x/y.cpp", 6, "service before set");
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(Unstamped(out), (Lines{"[ERROR] y.cpp:3 to stdout", "[DEBUG] y.cpp:5 fallback detail",
                                   "[DEBUG] y.cpp:6 service before set"}));
}

TEST(Stdout, ConsoleLineHasSixBarSeparatedFields) {
  ::testing::internal::CaptureStdout();
  int line = __LINE__ + 1;
  LOG("DEBUG", "Blockheigt:{} Hash:{}", 812345, "00000000000000000002a7c4");
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  std::vector<std::string> fields;
  // The final newline is cut off, or it would end up in the sixth field.
  std::istringstream in(out.substr(0, out.size() - 1));
  for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
  // Must stop the test on a mismatch, as the checks below index up to fields[5].
  ASSERT_EQ(fields.size(), 6u) << out;
  EXPECT_TRUE(fields[0].size() == kConsoleStamp.size() && HasShape(fields[0], kConsoleStamp))
      << fields[0];
  EXPECT_EQ(fields[1], "DEBUG");
  EXPECT_EQ(fields[2], "lite package");
  EXPECT_EQ(fields[3], "log_test.cpp");
  EXPECT_EQ(fields[4], std::to_string(line));
  EXPECT_EQ(fields[5], "Blockheigt:812345 Hash:00000000000000000002a7c4");
}

TEST(Stdout, ConsoleLinesAreConsoleLinesWrittenAtOnce) {
  ::testing::internal::CaptureStdout();
  Console("DEBUG", "a/b.cpp", 7, "one");
  Console("DEBUG", "a/b.cpp", 7, "two");
  std::string each = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  ConsoleLines("DEBUG", "a/b.cpp", 7, {"one", "two"});
  // An empty list must write nothing, not even a newline; the count of 2 below covers this.
  ConsoleLines("DEBUG", "a/b.cpp", 7, {});
  std::string together = ::testing::internal::GetCapturedStdout();
  // The same lines but for the time stamps, which lead every line.
  auto unstamped = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // The two captures may fall in different seconds, so the stamps are cut off by length and the
    // rest is compared.
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(kConsoleStamp.size()));
    return lines;
  };
  EXPECT_EQ(unstamped(together), unstamped(each));
  EXPECT_EQ(unstamped(together).size(), 2u);
}

TEST(Stdout, PrintWritesTheLineAndANewline) {
  ::testing::internal::CaptureStdout();
  Print("bitcoin goleveldb : ./data/bitcoindb");
  Print("");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bitcoin goleveldb : ./data/bitcoindb\n\n");
}

// Held lines stay out of standard output until shown in their turn, console
// lines stamped then; an inner capture hands its lines to the outer one.
TEST(Stdout, CapturesHoldLinesBackAndNest) {
  // `outer` takes "1", `inner` takes "2", then "3" goes to `outer` again once `b` has ended.
  // WriteConsole(inner) runs under `a` and appends "2" to `outer`, hence the order 1, 3, 2.
  HeldLines outer, inner;
  ::testing::internal::CaptureStdout();
  {
    ConsoleCapture a(outer);
    Print("1");
    {
      ConsoleCapture b(inner);
      Console("DEBUG", "x.cpp", 7, "2");
    }
    Print("3");
    WriteConsole(inner);
  }
  Print("4");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "4\n");
  ::testing::internal::CaptureStdout();
  WriteConsole(outer);
  const std::string shown = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(shown.substr(0, 4), "1\n3\n");
  EXPECT_TRUE(shown.ends_with("|DEBUG|lite package|x.cpp|7|2\n")) << shown;
  // The middle of the text holds an unknown stamp, so the start, the end and the number of
  // newlines together pin the three lines.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 3);
}

// A batch shows nothing until written, then its lines in their order as
// Print and LOG show them, with the writer's place; written again it is
// empty. Inside a capture its lines are held like any others.
TEST(Stdout, BatchShowsItsLinesWhenWritten) {
  ::testing::internal::CaptureStdout();
  ConsoleBatch batch;
  batch.Print("1");
  const int place = __LINE__ + 1;
  // The default source_location argument is evaluated at the call, so it gives this line and not
  // one in the header.
  batch.Log("ERROR", "2");
  batch.Print("3");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  batch.Write();
  // Write empties the batch, so this adds nothing; otherwise six newlines would be counted below.
  batch.Write();
  const std::string shown = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(shown.starts_with("1\n")) << shown;
  EXPECT_TRUE(shown.ends_with(fmt::format("|ERROR|lite package|log_test.cpp|{}|2\n3\n", place)))
      << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 3);

  HeldLines held;
  ::testing::internal::CaptureStdout();
  {
    ConsoleCapture capture(held);
    batch.Print("4");
    batch.Write();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  WriteConsole(held);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "4\n");
}

// Standard output sent to a pipe drained by a reader, or to a regular file:
// what `fn` writes there.
std::string WrittenToStdout(bool pipe, const std::function<void()>& fn) {
  // Text still buffered by stdio would otherwise be flushed into the redirected output and mix
  // with what `fn` writes.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  std::string out;
  if (pipe) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // Has to drain the pipe while `fn` runs: a pipe holds a limited amount, and writers would
    // block for good once it is full. `out` belongs to this thread until the join.
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    });
    fn();
    ::dup2(saved, STDOUT_FILENO);  // the pipe's last writer closed: the reader ends
    reader.join();
    ::close(fds[0]);
  } else {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
    // X's.
    char path[] = "/tmp/log_test_stdout_XXXXXX";
    const int fd = ::mkstemp(path);
    ::dup2(fd, STDOUT_FILENO);
    fn();
    ::dup2(saved, STDOUT_FILENO);
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    // Descriptor 1 was a duplicate of `fd` and shared its offset, which the writes left at the
    // end; without the seek back to 0 nothing would be read.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fd);
    ::unlink(path);
  }
  ::close(saved);
  return out;
}

// Batches written at once by many threads, small ones (one write the kernel
// keeps whole) among ones larger than a pipe keeps whole, come out each whole
// and in its order, to a pipe as to a file.
TEST(Stdout, ConcurrentBatchesComeOutWhole) {
  // Batch 0 of a thread is 3 lines of 3007 bytes, 9021 in all, more than a Linux pipe's PIPE_BUF
  // of 4096, so it takes the lock alone. Batch 1 is 81 bytes and shares the lock. To a file
  // neither takes it.
  for (bool pipe : {true, false}) {
    constexpr int kThreads = 8;
    constexpr int kBatches = 100;
    const std::string out = WrittenToStdout(pipe, [] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
          for (int b = 0; b < kBatches; ++b) {
            // Every fourth batch is three lines of 3000 bytes.
            const size_t width = b % 4 == 0 ? 3000 : 20;
            ConsoleBatch batch;
            for (int l = 0; l < 3; ++l)
              batch.Print(fmt::format("{} {} {} {}", t, b, l, std::string(width, 'a' + t)));
            batch.Write();
          }
        });
      }
      for (auto& th : threads) th.join();
    });
    std::istringstream in(out);
    // The batch number due next from each thread. A thread writes its batches one after another,
    // so its own order is fixed, while the threads may mix in any order.
    std::vector<int> next_batch(kThreads, 0);
    int batches = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      int t = -1, b = -1, l = -1;
      std::string body;
      fields >> t >> b >> l >> body;
      // Must come before `t` is used as an index. A line read here has to open a batch (l == 0),
      // since the loop below consumes the other two.
      ASSERT_TRUE(t >= 0 && t < kThreads && l == 0) << pipe << " " << line.substr(0, 40);
      ASSERT_EQ(b, next_batch[t]++) << pipe;
      const std::string want_body(b % 4 == 0 ? 3000 : 20, 'a' + t);
      ASSERT_EQ(body, want_body) << pipe;
      for (int rest = 1; rest < 3; ++rest) {
        ASSERT_TRUE(std::getline(in, line)) << pipe;
        ASSERT_EQ(line, fmt::format("{} {} {} {}", t, b, rest, want_body)) << pipe;
      }
      ++batches;
    }
    // Catches batches missing at a thread's end, which the order check cannot notice: 8 * 100 =
    // 800 are due.
    EXPECT_EQ(batches, kThreads * kBatches) << pipe;
  }
}

}  // namespace
}  // namespace txg::log
