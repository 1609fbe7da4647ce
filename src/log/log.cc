#include "log/log.h"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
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

// The lines of this thread's open Group, if any.
thread_local Group::Lines* gathered = nullptr;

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

std::string_view JournalPriority(std::optional<Level> level) {
  if (!level) return "<3>";
  switch (*level) {
    case Level::kDebug:
      return "<7>";
    case Level::kInfo:
      return "<6>";
    case Level::kWarn:
      return "<4>";
    case Level::kError:
      return "<3>";
  }
  return "<3>";
}

std::string PrefixLines(std::string_view priority, std::string_view lines) {
  std::string out;
  out.reserve(lines.size() + priority.size());
  // journald takes each line feed as the end of a record, so a line that
  // holds several (a fatal message naming a path below) needs one per line.
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::size_t size =
        end == std::string_view::npos ? lines.size() : end + 1;
    out += priority;
    out += lines.substr(0, size);
    lines.remove_prefix(size);
  }
  return out;
}

bool NamesStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view text = journal_stream;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto number = [](std::string_view digits, unsigned long long& value) {
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    return !digits.empty() && ec == std::errc() && ptr == end;
  };
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!number(text.substr(0, colon), device) ||
      !number(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

Logger::Logger(Sink sink, Level min_level_at_start)
    : sink_(std::move(sink)), min_level_(min_level_at_start) {}

void Logger::SetMinLevel(Level level) {
  min_level_.store(level, std::memory_order_relaxed);
}

Level Logger::min_level() const {
  return min_level_.load(std::memory_order_relaxed);
}

void Logger::SetJournalPriorities(bool on) {
  journal_priorities_.store(on, std::memory_order_relaxed);
}

void Logger::SetSink(Sink sink) { (void)ExchangeSink(std::move(sink)); }

Sink Logger::ExchangeSink(Sink sink) {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(sink_, std::move(sink));
}

void Logger::Write(Level level, std::string_view message,
                   std::initializer_list<Attr> attrs) {
  if (level < min_level()) return;
  std::string line =
      FormatLine(Now(), level, message,
                 std::span<const Attr>(attrs.begin(), attrs.size()));
  if (journal_priorities_.load(std::memory_order_relaxed)) {
    line = PrefixLines(JournalPriority(level), line);
  }
  Emit(std::move(line));
}

void Logger::Plain(std::string_view text) {
  std::string line = FormatPlainLine(Now(), text);
  if (journal_priorities_.load(std::memory_order_relaxed)) {
    line = PrefixLines(JournalPriority(std::nullopt), line);
  }
  Emit(std::move(line));
}

void Logger::Fatal(std::string_view text) {
  std::string line = FormatPlainLine(Now(), text);
  if (journal_priorities_.load(std::memory_order_relaxed)) {
    line = PrefixLines(JournalPriority(std::nullopt), line);
  }
  // The lock stays held until the process is gone, so the fatal line is the
  // last one. _Exit runs no atexit handlers and no static destructors, which
  // could block on or race with threads that are still serving.
  mu_.lock();
  EmitLocked(line);
  std::_Exit(1);
}

void Logger::Emit(std::string line) {
  if (gathered != nullptr) {
    gathered->err.emplace_back(this, std::move(line));
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  EmitLocked(line);
}

void Logger::EmitLocked(std::string_view line) {
  if (sink_) {
    sink_(line);
  } else {
    WriteToStderr(line);
  }
}

void Logger::EmitAll(std::span<const std::string> lines) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sink_ || lines.size() == 1) {
    for (const std::string& line : lines) EmitLocked(line);
  } else {
    std::string all;
    for (const std::string& line : lines) all += line;
    WriteToStderr(all);
  }
}

Logger& Default() {
  // Never destroyed: threads still serving may log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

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
  // Each run of lines to one logger is written under one hold of its lock.
  std::vector<std::string> run;
  for (std::size_t i = 0; i < lines.err.size();) {
    Logger* logger = lines.err[i].first;
    for (; i < lines.err.size() && lines.err[i].first == logger; ++i) {
      run.push_back(std::move(lines.err[i].second));
    }
    logger->EmitAll(run);
    run.clear();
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

}  // namespace tf::log
