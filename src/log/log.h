#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/time.h"

namespace tf::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// Raw bytes, always written quoted (the `body` of an upstream answer).
struct Bytes {
  std::string data;
};

using Value = std::variant<std::string, std::int64_t, bool, Time, Bytes>;

struct Attr {
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v)
      : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v)
      : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::int64_t v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Time v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Bytes v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
};

// Where whole lines go: called once per line (levelled, plain and fatal
// lines alike), under the log's lock, so a sink must not log itself.
using Sink = std::function<void(std::string_view line)>;

// Pure formatting, exposed for tests.
// "2024/03/05 07:08:09 INFO Listening on localhost port=8080\n"
std::string FormatLine(const Time& now, Level level, std::string_view message,
                       std::span<const Attr> attrs);
// "2024/03/05 07:08:09 text\n" (no line feed added when text ends in one).
std::string FormatPlainLine(const Time& now, std::string_view text);
// A key or text value as the log writes it: bare, or quoted and escaped.
std::string FormatText(std::string_view text);

// The priority journald reads and strips from the start of each line of a
// stream ("<3>"); plain and fatal lines are the server's own complaints and
// count as errors.
std::string_view JournalPriority(std::optional<Level> level);
// `lines` (one or more whole lines) with `priority` before each of them.
std::string PrefixLines(std::string_view priority, std::string_view lines);
// Whether `journal_stream` ("DEVICE:INODE", the form of JOURNAL_STREAM)
// names the file that `fd` is open on. False for nullptr or anything
// malformed.
bool NamesStream(const char* journal_stream, int fd);

// An application log: levelled lines at or above its minimum level, plain
// lines and the fatal line, each formatted whole and handed to its sink in
// one call, under the logger's lock, so lines never mix. Thread-safe. Made
// with no sink, it writes to standard error with one write(2) a line.
// REQUIRES: it outlives every Group that gathers its lines.
class Logger {
 public:
  explicit Logger(Sink sink = nullptr, Level min_level = Level::kDebug);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetMinLevel(Level level);
  Level min_level() const;
  // With `on`, every line gets its journald priority in front (see
  // JournalPriority); off at first.
  void SetJournalPriorities(bool on);
  // nullptr means standard error.
  void SetSink(Sink sink);
  // Installs `sink` (nullptr: standard error) and gives the one it replaces,
  // so that a caller can put it back. Once this returns, the old sink is
  // called no more.
  Sink ExchangeSink(Sink sink);

  void Write(Level level, std::string_view message,
             std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view m, std::initializer_list<Attr> a = {}) {
    Write(Level::kDebug, m, a);
  }
  void Info(std::string_view m, std::initializer_list<Attr> a = {}) {
    Write(Level::kInfo, m, a);
  }
  void Warn(std::string_view m, std::initializer_list<Attr> a = {}) {
    Write(Level::kWarn, m, a);
  }
  void Error(std::string_view m, std::initializer_list<Attr> a = {}) {
    Write(Level::kError, m, a);
  }
  // A plain line (date, time, text), without level or attributes.
  void Plain(std::string_view text);
  // Writes `text` as a plain line and exits the process with status 1 at
  // once; no line of this logger follows it.
  [[noreturn]] void Fatal(std::string_view text);

 private:
  friend class Group;
  void Emit(std::string line);
  // REQUIRES: mu_ held.
  void EmitLocked(std::string_view line);
  // Writes `lines` in order under one hold of the lock: one sink call each,
  // or for standard error one write(2) for them all.
  void EmitAll(std::span<const std::string> lines);

  std::mutex mu_;
  Sink sink_;  // guarded by mu_
  std::atomic<Level> min_level_;
  std::atomic<bool> journal_priorities_{false};
};

// The process's application log, on standard error until a sink is set.
// What has no logger of its own writes here (the shorthands below).
Logger& Default();

// Shorthands for Default().
inline void SetMinLevel(Level level) { Default().SetMinLevel(level); }
// For tests; nullptr restores standard error.
inline void SetSink(Sink sink) { Default().SetSink(std::move(sink)); }
inline void Write(Level level, std::string_view message,
                  std::initializer_list<Attr> attrs = {}) {
  Default().Write(level, message, attrs);
}
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) {
  Write(Level::kDebug, m, a);
}
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) {
  Write(Level::kInfo, m, a);
}
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) {
  Write(Level::kWarn, m, a);
}
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) {
  Write(Level::kError, m, a);
}

// A plain line (date, time, text) on the application log's stream, without
// level or attributes: the HTTP server's own complaints.
inline void Plain(std::string_view text) { Default().Plain(text); }

// Writes `line` whole to standard output, the access log's stream, with
// one write(2) unless a Group gathers it.
void WriteOut(std::string_view line);

// Runs `then` once the lines this thread has logged so far are written: at
// once, or when the Group gathering them is flushed. For what must not be
// seen before its log lines (a reply after its access line).
void AfterWritten(std::function<void()> then);

// Gathers the lines this thread logs (to any Logger, and with WriteOut) while
// it is open and writes them together, in order, when it closes or is
// flushed: one write(2) a stream instead of one a line, for lines that follow
// each other closely. Standard output gets them in writes of whole lines of at
// most PIPE_BUF bytes each, which other writers to a pipe cannot split. Nested
// groups join the outermost one. Not for lines between which the thread may
// wait long.
class Group {
 public:
  Group();
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  // Writes what this thread gathered, in this group or the one it joined;
  // lines after it are written one by one until the groups close.
  void Flush();

  struct Lines {
    // Each logger's lines, in the order logged.
    std::vector<std::pair<Logger*, std::string>> err;
    std::string out;                          // standard output
    std::vector<std::function<void()>> then;  // AfterWritten
  };

 private:
  Lines lines_;
};

// Default().Fatal(text): a plain line, then exit with status 1 at once.
[[noreturn]] inline void Fatal(std::string_view text) { Default().Fatal(text); }

}  // namespace tf::log
