// The two kinds of log lines: the service log of the service core (levelled,
// to a file or standard output) and the coin drivers' console LOG lines.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/sink.h"

namespace txg::log {

// Level numbers: a line is written when its level is at most the logger's.
enum Level : int { kFatal = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4 };

// Level of a configured name, matched exactly ("FATAL".."DEBUG"); any other
// name, an empty one included, gives kDebug.
Level LevelFromName(std::string_view name);

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes "<date> <time> [LEVEL] <base name of file>:<line> <message>" as one
  // whole line when `level` is enabled.
  virtual void Write(Level level, std::string_view file, int line, std::string_view message) = 0;
  virtual bool Enabled(Level level) const = 0;
  // A file log opens its path again and writes there from now on (after a
  // rotation renamed the file); on failure it keeps writing where it did and
  // returns the error. Nothing to do for other logs.
  virtual Status Reopen() { return Status::Ok(); }
};

// Opens the log: a file appended to (created with mode 644), or standard
// output when `path` is empty. On failure returns the error; the caller falls
// back to DefaultLogger().
Result<std::shared_ptr<Logger>> New(const std::string& path, std::string_view level_name);

// Standard output at level DEBUG.
std::shared_ptr<Logger> DefaultLogger();

// The process-wide service log; DefaultLogger() until SetServiceLogger.
// Every logger set stays alive until the process ends, so threads still
// running at the end can never write to one that has gone.
void SetServiceLogger(std::shared_ptr<Logger> logger);
Logger& ServiceLogger();

// A driver console line: "<YYYY-MM-DD HH:MM:SS>|<level>|lite package|<base
// name of file>|<line>|<message>\n", written with one write to stdout.
void Console(std::string_view level, std::string_view file, int line, std::string_view message);

// Several console lines of one level and place, written with one write, as
// Console writes each (each line gets its own time stamp).
void ConsoleLines(std::string_view level, std::string_view file, int line,
                  const std::vector<std::string>& messages);

// A plain console line: `line` and a newline, written with one write to
// stdout so that lines of concurrent tasks never interleave.
void Print(std::string_view line);

// Writes `line` to `sink`, or as a plain console line (Print) when the sink
// is empty.
void Report(const LineSink& sink, std::string_view line);

// Console lines held back by a capture, to be shown in their turn. Console
// lines are stamped when shown, so that the stamps follow the lines' order.
class HeldLines {
 public:
  bool empty() const { return lines_.empty(); }

 private:
  friend class ConsoleCapture;
  friend class ConsoleBatch;
  friend void WriteConsole(const HeldLines& held);
  friend void Hold(std::string_view, std::string_view, int, std::string_view);
  struct Line {
    std::string level;  // empty for a plain line
    std::string file;
    int line = 0;
    std::string message;
  };
  std::vector<Line> lines_;
};

// While a capture lives, the console lines of its thread (Console,
// ConsoleLines, Print, WriteConsole) are held in `into` instead of being
// written, so that work done ahead of its turn can show its lines in turn.
// Captures nest: the previous one is restored when this one ends.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(HeldLines& into);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

 private:
  HeldLines* previous_;
};

// Shows held lines: written with one write, or held by the thread's own
// capture.
void WriteConsole(const HeldLines& held);

// Console lines that their writer gathers by hand and shows together, for
// work that prints several: they go out in one write, never split. Lines
// are stamped when shown, as held lines are.
class ConsoleBatch {
 public:
  // A LOG line of `level` from the caller's place.
  void Log(std::string_view level, std::string message,
           std::source_location where = std::source_location::current());
  // A plain line, as Print writes it.
  void Print(std::string line);
  // Shows the lines gathered so far (as WriteConsole shows held lines) and
  // empties the batch.
  void Write();

 private:
  HeldLines lines_;
};

}  // namespace txg::log

// Service log lines; the arguments are an fmt format and its values.
#define MLOG_ERROR(...) MLOG_AT(::txg::log::kError, __VA_ARGS__)
#define MLOG_DEBUG(...) MLOG_AT(::txg::log::kDebug, __VA_ARGS__)
#define MLOG_AT(level, ...)                                                      \
  do {                                                                           \
    auto& mlog_logger_ = ::txg::log::ServiceLogger();                            \
    if (mlog_logger_.Enabled(level))                                             \
      mlog_logger_.Write(level, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)

// The drivers' console log: LOG("ERROR", "WalletInfo error:{}", text).
#define LOG(level, ...) ::txg::log::Console(level, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
