#include "log/log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/text.h"

namespace txg::log {
namespace {

constexpr std::string_view kLevelNames[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};

// Writes all of `data` to `fd`; one write(2) unless the kernel takes less.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // failed writes to a log output are not reported
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Standard output is written by the console and by a service log without a
// file, by many threads; a text goes out whole, never split by another's.
// The kernel keeps one write(2) whole where standard output is a regular
// file (the writes to one open file are serialized, at its offset or at its
// end with O_APPEND) and, up to PIPE_BUF bytes, where it is a pipe: such
// writes need no lock of this process. A larger write to a pipe, or one to
// anything else (a terminal), takes the lock alone, and the small writes to
// a pipe share it so that none lands in the middle of a large one. What
// standard output is, is asked at each write: it may be redirected.
void WriteStdout(std::string_view text) {
  static std::shared_mutex stdout_mutex;
  struct stat st {};
  const bool known = ::fstat(STDOUT_FILENO, &st) == 0;
  if (known && S_ISREG(st.st_mode)) return WriteAll(STDOUT_FILENO, text);
  if (known && S_ISFIFO(st.st_mode) && text.size() <= PIPE_BUF) {
    std::shared_lock<std::shared_mutex> lock(stdout_mutex);
    return WriteAll(STDOUT_FILENO, text);
  }
  std::lock_guard<std::shared_mutex> lock(stdout_mutex);
  WriteAll(STDOUT_FILENO, text);
}

// "YYYY/MM/DD HH:MM:SS" or "YYYY-MM-DD HH:MM:SS" in local time.
std::string LocalStamp(char date_sep) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}{}{:02d}{}{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, date_sep,
                     tm.tm_mon + 1, date_sep, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Base name for service log lines: a "/" in the first position is kept.
std::string_view ServiceBaseName(std::string_view file) {
  if (file.empty()) return "???";
  for (size_t i = file.size() - 1; i > 0; --i) {
    if (file[i] == '/') return file.substr(i + 1);
  }
  return file;
}

std::string_view ConsoleBaseName(std::string_view file) {
  size_t slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

// The log file opened for appending, created with mode 644.
Result<int> OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error(text::ErrnoText("open", path, errno));
  return fd;
}

class LineLogger final : public Logger {
 public:
  // `owned_fd` is closed on destruction; -1 writes to stdout. `path` is the
  // file's, for Reopen.
  LineLogger(int owned_fd, Level level, std::string path = {})
      : fd_(owned_fd), level_(level), path_(std::move(path)) {}
  ~LineLogger() override {
    if (fd_ >= 0) ::close(fd_);
  }
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;

  bool Enabled(Level level) const override { return level <= level_; }

  void Write(Level level, std::string_view file, int line, std::string_view message) override {
    if (!Enabled(level) || level < kFatal) return;
    std::string text = LocalStamp('/');
    text += fmt::format(" [{}] {}:{} ", kLevelNames[level], ServiceBaseName(file), line);
    text += message;
    if (text.back() != '\n') text += '\n';
    if (path_.empty()) return WriteStdout(text);
    std::lock_guard<std::mutex> lock(write_mutex_);
    WriteAll(fd_, text);
  }

  Status Reopen() override {
    if (path_.empty()) return Status::Ok();
    auto fd = OpenLogFile(path_);
    if (!fd.ok()) return fd.status();
    int old;
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      old = fd_;
      fd_ = *fd;
    }
    ::close(old);
    return Status::Ok();
  }

 private:
  int fd_;  // guarded by write_mutex_ for a file
  const Level level_;
  const std::string path_;
  std::mutex write_mutex_;  // one whole line at a time
};

// The current service logger, read without a lock; every logger ever set is
// kept alive so that a reference from ServiceLogger() never dangles.
std::atomic<Logger*> current_logger{nullptr};
std::mutex set_mutex;
std::vector<std::shared_ptr<Logger>>& KeptLoggers() {
  static auto* kept = new std::vector<std::shared_ptr<Logger>>();  // never destroyed
  return *kept;
}

}  // namespace

Level LevelFromName(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kLevelNames)); ++i) {
    if (name == kLevelNames[i]) return static_cast<Level>(i);
  }
  return kDebug;
}

Result<std::shared_ptr<Logger>> New(const std::string& path, std::string_view level_name) {
  Level level = LevelFromName(level_name);
  if (path.empty()) return std::shared_ptr<Logger>(std::make_shared<LineLogger>(-1, level));
  auto fd = OpenLogFile(path);
  if (!fd.ok()) return fd.status();
  return std::shared_ptr<Logger>(std::make_shared<LineLogger>(*fd, level, path));
}

std::shared_ptr<Logger> DefaultLogger() {
  static const auto* fallback =
      new std::shared_ptr<Logger>(std::make_shared<LineLogger>(-1, kDebug));
  return *fallback;
}

void SetServiceLogger(std::shared_ptr<Logger> logger) {
  if (!logger) logger = DefaultLogger();
  std::lock_guard<std::mutex> lock(set_mutex);
  KeptLoggers().push_back(logger);
  current_logger.store(logger.get(), std::memory_order_release);
}

Logger& ServiceLogger() {
  Logger* logger = current_logger.load(std::memory_order_acquire);
  return logger ? *logger : *DefaultLogger();
}

namespace {

// Appends one console line: "<stamp>|<level>|lite package|<file>|<line>|<message>\n".
void AppendConsoleLine(std::string& text, std::string_view level, std::string_view file, int line,
                       std::string_view message) {
  fmt::format_to(std::back_inserter(text), "{}|{}|lite package|{}|{}|{}\n", LocalStamp('-'), level,
                 ConsoleBaseName(file), line, message);
}

// Where this thread's console lines are held instead of being written, if set.
thread_local HeldLines* console_capture = nullptr;

}  // namespace

void Hold(std::string_view level, std::string_view file, int line, std::string_view message) {
  console_capture->lines_.push_back(
      {std::string(level), std::string(file), line, std::string(message)});
}

ConsoleCapture::ConsoleCapture(HeldLines& into) : previous_(console_capture) {
  console_capture = &into;
}
ConsoleCapture::~ConsoleCapture() {
  console_capture = previous_;
}

void WriteConsole(const HeldLines& held) {
  if (held.lines_.empty()) return;
  if (console_capture != nullptr) {
    auto& into = console_capture->lines_;
    into.insert(into.end(), held.lines_.begin(), held.lines_.end());
    return;
  }
  std::string text;
  for (const auto& l : held.lines_) {
    if (l.level.empty()) {
      text.append(l.message).push_back('\n');
    } else {
      AppendConsoleLine(text, l.level, l.file, l.line, l.message);
    }
  }
  WriteStdout(text);
}

void ConsoleBatch::Log(std::string_view level, std::string message, std::source_location where) {
  lines_.lines_.push_back(
      {std::string(level), where.file_name(), static_cast<int>(where.line()), std::move(message)});
}

void ConsoleBatch::Print(std::string line) {
  lines_.lines_.push_back({"", "", 0, std::move(line)});
}

void ConsoleBatch::Write() {
  WriteConsole(lines_);
  lines_.lines_.clear();
}

void Console(std::string_view level, std::string_view file, int line, std::string_view message) {
  if (console_capture != nullptr) return Hold(level, file, line, message);
  std::string text;
  AppendConsoleLine(text, level, file, line, message);
  WriteStdout(text);
}

void ConsoleLines(std::string_view level, std::string_view file, int line,
                  const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  if (console_capture != nullptr) {
    for (const std::string& message : messages) Hold(level, file, line, message);
    return;
  }
  std::string text;
  for (const std::string& message : messages) AppendConsoleLine(text, level, file, line, message);
  WriteStdout(text);
}

void Print(std::string_view line) {
  if (console_capture != nullptr) return Hold("", "", 0, line);
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  WriteStdout(text);
}

void Report(const LineSink& sink, std::string_view line) {
  if (sink) {
    sink(line);
  } else {
    Print(line);
  }
}

}  // namespace txg::log
