#include "log/log.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/io.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace tf::log {
namespace {

// One lock for every writer of the application log's stream (levelled lines,
// plain lines and the fatal line), so lines never mix.
std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by WriteMutex(). Empty means standard error.
Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

std::atomic<Level> min_level{Level::kDebug};

const char* LevelWord(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "ERROR";
}

// A backslash and 0x7F stay bare on purpose: they are harmless in a line that
// is read by eye, and quoting them would only add noise.
bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == ' ' || byte == '=' || byte == '"' || byte < 0x20) {
        return true;
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeAt(text, i);
    // An invalid byte decodes as the replacement character, so one test
    // covers both it and a real U+FFFD.
    if (d.rune == utf8::kReplacement || utf8::IsSpace(d.rune) ||
        !utf8::IsPrint(d.rune)) {
      return true;
    }
    i += d.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    out += '"';
    AppendEscaped(out, text);
    out += '"';
  } else {
    out += text;
  }
}

void AppendValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format_int(v).str();
        } else if constexpr (std::is_same_v<T, Time>) {
          out += FormatRfc3339Millis(v);
        } else {
          static_assert(std::is_same_v<T, Bytes>);
          // Raw bytes are always quoted, so a reader sees where they end
          // even when they happen to look like a bare word.
          out += '"';
          AppendEscaped(out, v.data);
          out += '"';
        }
      },
      value);
}

void EndLine(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
}

// No stdio buffer in between: the whole line goes out in one write(2). A
// short write (a signal arriving while a pipe is full) is finished under the
// same lock rather than left half-way; any other failure is ignored, as the
// caller has nowhere better to report it.
void WriteToStderr(std::string_view line) { WriteAll(STDERR_FILENO, line); }

// REQUIRES: WriteMutex() held.
void EmitLocked(std::string_view line) {
  const Sink& sink = CurrentSink();
  if (sink) {
    sink(line);
  } else {
    WriteToStderr(line);
  }
}

// The lines of this thread's open Group, if any.
thread_local Group::Lines* gathered = nullptr;

void Emit(std::string line) {
  if (gathered != nullptr) {
    gathered->err.push_back(std::move(line));
    return;
  }
  std::lock_guard<std::mutex> lock(WriteMutex());
  EmitLocked(line);
}

}  // namespace

std::string FormatText(std::string_view text) {
  std::string out;
  AppendText(out, text);
  return out;
}

std::string FormatLine(const Time& now, Level level, std::string_view message,
                       std::span<const Attr> attrs) {
  std::string line;
  line.reserve(96 + message.size());
  AppendLogStamp(line, now);
  line += ' ';
  line += LevelWord(level);
  line += ' ';
  line += message;
  for (const Attr& attr : attrs) {
    line += ' ';
    AppendText(line, attr.key);
    line += '=';
    AppendValue(line, attr.value);
  }
  EndLine(line);
  return line;
}

std::string FormatPlainLine(const Time& now, std::string_view text) {
  std::string line;
  line.reserve(22 + text.size());
  AppendLogStamp(line, now);
  line += ' ';
  line += text;
  EndLine(line);
  return line;
}

void SetMinLevel(Level level) {
  min_level.store(level, std::memory_order_relaxed);
}

void SetSink(Sink sink) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  CurrentSink() = std::move(sink);
}

void Write(Level level, std::string_view message,
           std::initializer_list<Attr> attrs) {
  if (level < min_level.load(std::memory_order_relaxed)) return;
  Emit(FormatLine(Now(), level, message,
                  std::span<const Attr>(attrs.begin(), attrs.size())));
}

void Plain(std::string_view text) { Emit(FormatPlainLine(Now(), text)); }

void WriteOut(std::string_view line) {
  if (gathered != nullptr) {
    gathered->out += line;
    return;
  }
  // One write(2) a line keeps lines from different threads whole; a failed
  // write is dropped, as there is nowhere better to report it.
  WriteAll(STDOUT_FILENO, line);
}

void AfterWritten(std::function<void()> then) {
  if (gathered != nullptr) {
    gathered->then.push_back(std::move(then));
    return;
  }
  then();
}

Group::Group() {
  if (gathered == nullptr) gathered = &lines_;
}

Group::~Group() {
  if (gathered == &lines_) Flush();
}

void Group::Flush() {
  if (gathered == nullptr) return;
  Lines& lines = *std::exchange(gathered, nullptr);
  if (!lines.err.empty()) {
    std::lock_guard<std::mutex> lock(WriteMutex());
    if (CurrentSink() || lines.err.size() == 1) {
      for (const std::string& line : lines.err) EmitLocked(line);
    } else {
      std::string all;
      for (const std::string& line : lines.err) all += line;
      WriteToStderr(all);
    }
  }
  std::string_view out = lines.out;
  while (!out.empty()) {
    // As many whole lines as fit in PIPE_BUF; a longer line goes alone.
    std::size_t end = out.size();
    if (end > PIPE_BUF) {
      end = out.rfind('\n', PIPE_BUF - 1);
      if (end == std::string_view::npos) end = out.find('\n');
      end = end == std::string_view::npos ? out.size() : end + 1;
    }
    WriteAll(STDOUT_FILENO, out.substr(0, end));
    out.remove_prefix(end);
  }
  lines.err.clear();
  lines.out.clear();
  for (auto& then : std::exchange(lines.then, {})) then();
}

void Fatal(std::string_view text) {
  const std::string line = FormatPlainLine(Now(), text);
  // The lock stays held until the process is gone, so the fatal line is the
  // last one. _Exit runs no atexit handlers and no static destructors, which
  // could block on or race with threads that are still serving.
  WriteMutex().lock();
  EmitLocked(line);
  std::_Exit(1);
}

}  // namespace tf::log
