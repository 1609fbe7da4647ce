/*
 * Tests the log's formatters by comparing whole output strings for a fixed time, and the loggers
 * by catching what reaches a sink or a real file descriptor. Lines from live loggers carry the
 * current time, so those tests cut the stamp off before comparing. Many tests write through the
 * process-wide logger, whose sink and level the fixture puts back after each test. The concurrency
 * tests share one pair of helpers: one runs the writer threads, the other takes the gathered text
 * apart and counts whole, repeated and broken lines. Descriptor tests redirect standard error or
 * output and must restore it before they finish.
 */
#include "log/log.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/capture.h"

namespace tf::log {
namespace {

using ::testing::ElementsAre;

// 2024-03-05T07:08:09Z.
constexpr std::int64_t kSeconds = 1709622489;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The instant is kSeconds plus `nanos_after`; the offset changes how it is shown, not which
// instant it is. For example At(5'000'000, -12600) is 07:08:09.005 in UTC and is written as
// 03:38:09.005-03:30.
Time At(std::int64_t nanos_after, std::int32_t offset_seconds = 0) {
  return Time{kSeconds * kNanosPerSecond + nanos_after, offset_seconds};
}

// "YYYY/MM/DD HH:MM:SS " in front of the rest of a line.
const std::regex kStampPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The line without its date and time, or "<no stamp>" when they are missing.
std::string WithoutStamp(const std::string& line) {
  // The stamp must stand at the very start of the line. A line with a journald priority in front
  // gives "<no stamp>", so callers cut off the three characters of "<7>" first.
  std::smatch m;
  if (!std::regex_search(line, m, kStampPrefix)) return "<no stamp>";
  return line.substr(static_cast<std::size_t>(m.length(0)));
}

// Default() lives as long as the process, so a sink or level left behind by one test would reach
// the next. Journald priorities are not reset here: a test that turns them on has to turn them off
// itself.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetSink(nullptr);
    SetMinLevel(Level::kDebug);
  }
};

// The expected values are mostly raw literals, so R"("tab\there")" means a backslash and a t
// between real quote characters, while the input "tab\there" holds one tab byte.
TEST(FormatTextTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"word", "word"},
      {"localhost:8080", "localhost:8080"},
      {"len(args)", "len(args)"},
      {"connection refused", R"("connection refused")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"bell\a", R"("bell\a")"},
      // A backslash or DEL alone is bare; once quoted, both are escaped.
      {R"(C:\dir)", R"(C:\dir)"},
      {"del\x7f", "del\x7f"},
      {"del\x7f and \\", R"("del\x7f and \\")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xc3", R"("\xc3")"},
      // Unicode spaces other than ' ' are quoted and, being non-printable,
      // escaped; a real U+FFFD is quoted but printable.
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"ideographic\u3000space", R"("ideographic\u3000space")"},
      {"repl\ufffd", "\"repl\ufffd\""},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"caf\u00e9", "caf\u00e9"},
      {"\u65e5\u672c", "\u65e5\u672c"},
      {"emoji\U0001f600", "emoji\U0001f600"},
      {"quoted\U0001f600 emoji", "\"quoted\U0001f600 emoji\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormatText(c.in), c.want);
  }
}

// Each case goes through FormatLine whole, so the order of the attributes, the single spaces
// between them and the closing line feed are checked together with the values.
TEST(FormatLineTest, WritesEachAttributeKind) {
  struct Case {
    std::string name;
    Level level;
    std::string message;
    std::vector<Attr> attrs;
    std::string want;
  };
  // The attributes also exercise the constructors of Attr: "8080" must pick the const char* one,
  // because without it the pointer would convert to bool and be logged as true. The lowest 64-bit
  // integer is spelled as -9223372036854775807 - 1, as its magnitude alone does not fit a signed
  // 64-bit literal. In the time cases 123'987'654 ns is cut, not rounded, to .123, and 5'000'000
  // ns is padded to .005.
  const Case cases[] = {
      {"start-up",
       Level::kInfo,
       "Listening on localhost",
       {{"port", "8080"}},
       "2024/03/05 07:08:09 INFO Listening on localhost port=8080\n"},
      {"no attributes",
       Level::kDebug,
       "DB does not have cached response. Requesting server.",
       {},
       "2024/03/05 07:08:09 DEBUG DB does not have cached response. "
       "Requesting server.\n"},
      {"text and boolean",
       Level::kDebug,
       "GetTickets handler",
       {{"whmcs", "acme"}, {"nocache", true}, {"other", false}},
       "2024/03/05 07:08:09 DEBUG GetTickets handler whmcs=acme "
       "nocache=true other=false\n"},
      {"empty and spaced text",
       Level::kError,
       "Upstream server error",
       {{"message", ""}, {"error", "dial tcp: connection refused"}},
       "2024/03/05 07:08:09 ERROR Upstream server error message=\"\" "
       "error=\"dial tcp: connection refused\"\n"},
      {"integers",
       Level::kInfo,
       "Cleared cached responses",
       {{"rowsAffected", std::int64_t{3}},
        {"len(args)", -7},
        {"big", std::int64_t{-9223372036854775807 - 1}}},
       "2024/03/05 07:08:09 INFO Cleared cached responses rowsAffected=3 "
       "len(args)=-7 big=-9223372036854775808\n"},
      {"time in UTC, sub-millisecond digits dropped",
       Level::kInfo,
       "DB has cached response.",
       {{"lastupdated", At(123'987'654)}},
       "2024/03/05 07:08:09 INFO DB has cached response. "
       "lastupdated=2024-03-05T07:08:09.123Z\n"},
      {"time keeps its own zone",
       Level::kInfo,
       "DB has cached response.",
       {{"lastupdated", At(5'000'000, -(3 * 3600 + 30 * 60))}},
       "2024/03/05 07:08:09 INFO DB has cached response. "
       "lastupdated=2024-03-05T03:38:09.005-03:30\n"},
      {"bytes of an HTML page",
       Level::kError,
       "Failed to read response",
       {{"body", Bytes{"<html>\n<p>hi</p>\n</html>"}}, {"err", "EOF"}},
       "2024/03/05 07:08:09 ERROR Failed to read response "
       "body=\"<html>\\n<p>hi</p>\\n</html>\" err=EOF\n"},
      {"bytes always quoted",
       Level::kError,
       "m",
       {{"body", Bytes{"ok"}},
        {"empty", Bytes{}},
        {"raw", Bytes{"\xff\"\\\x7f"}}},
       "2024/03/05 07:08:09 ERROR m body=\"ok\" empty=\"\" "
       "raw=\"\\xff\\\"\\\\\\x7f\"\n"},
      {"keys are quoted like text",
       Level::kWarn,
       "m",
       {{"a key", "v"}, {"", "v"}},
       "2024/03/05 07:08:09 WARN m \"a key\"=v \"\"=v\n"},
      {"message is never quoted",
       Level::kWarn,
       "a \"quoted\" message = \xff",
       {},
       "2024/03/05 07:08:09 WARN a \"quoted\" message = \xff\n"},
      {"message ending in a line feed",
       Level::kInfo,
       "done\n",
       {},
       "2024/03/05 07:08:09 INFO done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(At(0), c.level, c.message, c.attrs), c.want);
  }
}

// The sum adds 16:21:51 to 07:08:09, which gives 23:30:00 on 5 March in UTC. With the offset of
// 7200 seconds the stamp must read 01:30:00 on 6 March, so the date has to be worked out after the
// offset is applied, not before.
TEST(FormatLineTest, StampIsInTheTimesOwnZone) {
  // 23:30 in UTC is already the next day two hours east.
  const Time t{(kSeconds + 16 * 3600 + 21 * 60 + 51) * kNanosPerSecond,
               2 * 3600};
  EXPECT_EQ(FormatLine(t, Level::kInfo, "m", {}),
            "2024/03/06 01:30:00 INFO m\n");
}

// A text of several lines gets one stamp, in front of its first line, and the lines after it stay
// as they are. Empty text still gives a whole line: the stamp, its trailing space and a line feed.
TEST(FormatPlainLineTest, KeepsInnerLineFeeds) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Server stopped. reason = listen tcp: address already in use",
       "2024/03/05 07:08:09 Server stopped. reason = listen tcp: address "
       "already in use\n"},
      {".env not found\nerror: open .env: no such file\ncwd: /srv",
       "2024/03/05 07:08:09 .env not found\nerror: open .env: no such "
       "file\ncwd: /srv\n"},
      {"ends in one\n", "2024/03/05 07:08:09 ends in one\n"},
      {"", "2024/03/05 07:08:09 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatPlainLine(At(0), c.text), c.want);
  }
}

// The line feed that ends the text must not start another line: "\n\n" is two empty lines and gets
// two priorities, not three. std::nullopt stands for a line without a level and gets the same
// "<3>" as kError.
TEST(JournalTest, PrioritiesPrefixEveryLine) {
  struct Case {
    std::optional<Level> level;
    std::string lines;
    std::string want;
  } cases[] = {
      {Level::kDebug, "a\n", "<7>a\n"},
      {Level::kInfo, "a\n", "<6>a\n"},
      {Level::kWarn, "a\n", "<4>a\n"},
      {Level::kError, "a\n", "<3>a\n"},
      // Plain and fatal lines, which may hold several.
      {std::nullopt, "a\nerror: b\ncwd: /srv\n",
       "<3>a\n<3>error: b\n<3>cwd: /srv\n"},
      {std::nullopt, "\n\n", "<3>\n<3>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(PrefixLines(JournalPriority(c.level), c.lines), c.want);
  }
}

// The file is unlinked as soon as it is open, so nothing is left in /tmp if an assertion ends the
// test early. The descriptor keeps the file alive, and fstat still gives its device and inode.
TEST(JournalTest, NamesStreamComparesDeviceAndInode) {
  char name[] = "/tmp/log_test_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const auto dev = static_cast<unsigned long long>(st.st_dev);
  const auto ino = static_cast<unsigned long long>(st.st_ino);
  // Both numbers must match and fill their whole part: a missing half, a trailing "x" or a leading
  // minus sign makes the name malformed. The case of 23 nines is too large for 64 bits and must be
  // refused rather than wrapped or clamped.
  struct Case {
    std::string stream;
    bool want;
  } cases[] = {
      {fmt::format("{}:{}", dev, ino), true},
      {fmt::format("{}:{}", dev, ino + 1), false},
      {fmt::format("{}:{}", dev + 1, ino), false},
      {fmt::format("{}", dev), false},
      {fmt::format("{}:", dev), false},
      {fmt::format(":{}", ino), false},
      {fmt::format("{}:{}x", dev, ino), false},
      {fmt::format("-{}:{}", dev, ino), false},
      {"99999999999999999999999:1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(NamesStream(c.stream.c_str(), fd), c.want);
  }
  EXPECT_FALSE(NamesStream(nullptr, fd));
  ::close(fd);
}

// The switch applies to lines logged while it is on, so the first and last of the five lines must
// start directly with their stamp. In the three between them the priority is part of what the sink
// receives, and substr(3) takes it off before the stamp is looked for.
TEST_F(LogTest, JournalPrioritiesOnlyWhenSet) {
  ScopedCapture capture;
  Info("before");
  Default().SetJournalPriorities(true);
  Debug("d");
  Warn("w", {{"k", 1}});
  Plain("plain");
  Default().SetJournalPriorities(false);
  Error("after");
  // An ASSERT rather than an EXPECT, because the lines below index the vector and must not run
  // when it is shorter.
  ASSERT_EQ(capture.lines().size(), 5u);
  EXPECT_EQ(WithoutStamp(capture.lines()[0]), "INFO before\n");
  EXPECT_EQ(capture.lines()[1].substr(0, 3), "<7>");
  EXPECT_EQ(WithoutStamp(capture.lines()[1].substr(3)), "DEBUG d\n");
  EXPECT_EQ(capture.lines()[2].substr(0, 3), "<4>");
  EXPECT_EQ(WithoutStamp(capture.lines()[2].substr(3)), "WARN w k=1\n");
  EXPECT_EQ(capture.lines()[3].substr(0, 3), "<3>");
  EXPECT_EQ(WithoutStamp(capture.lines()[3].substr(3)), "plain\n");
  EXPECT_EQ(WithoutStamp(capture.lines()[4]), "ERROR after\n");
}

// With the minimum at kWarn the first two calls leave nothing behind, and kWarn itself passes,
// which shows that the bound is inclusive. Lowering the level again lets "d2" through without
// bringing back what was dropped.
TEST_F(LogTest, WritesAtOrAboveMinimumLevelToSink) {
  ScopedCapture capture;
  SetMinLevel(Level::kWarn);
  Debug("d", {{"k", 1}});
  Info("i");
  Warn("w", {{"k", "two words"}});
  Error("e", {{"error", "boom"}});
  SetMinLevel(Level::kDebug);
  Debug("d2");
  Plain("plain text");

  std::vector<std::string> rest;
  for (const std::string& line : capture.lines())
    rest.push_back(WithoutStamp(line));
  EXPECT_THAT(rest,
              ElementsAre("WARN w k=\"two words\"\n", "ERROR e error=boom\n",
                          "DEBUG d2\n", "plain text\n"));
}

// Redirects standard error to a temporary file for the lifetime of the
// object, so the default writer can be checked on its real descriptor.
class CapturedStderr {
 public:
  // `target` may be another descriptor, such as STDOUT_FILENO. The original is duplicated before
  // dup2 replaces it, since otherwise there would be nothing to go back to. A constructor cannot
  // use ASSERT, so failures show in ok(), which callers check first.
  explicit CapturedStderr(int target = STDERR_FILENO) : target_(target) {
    char name[] = "/tmp/log_test_XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(target_);
    ::dup2(fd_, target_);
  }
  ~CapturedStderr() {
    Restore();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && saved_ >= 0; }

  // What was written so far, the capture going on.
  std::string Peek() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    // After dup2, fd_ and the target share one file offset, the one at which the log writes next.
    // pread takes its own position and leaves that offset alone; rewinding and reading here could
    // make later lines overwrite earlier ones.
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Restores standard error and gives what was written to it.
  std::string Take() {
    // The target has to be restored before the rewind below: it shares its offset with fd_, and
    // from here on it no longer refers to this file, so moving the offset cannot misplace a later
    // line.
    Restore();
    std::string out;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  // Take() and the destructor both come here, so the second call must do nothing. saved_ is -1
  // once the original descriptor is back, and also when dup failed and there is nothing to
  // restore.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }
  const int target_;
  int fd_ = -1;
  int saved_ = -1;
};

// ExpectWholeLines relies on these values: thread numbers must stay a single digit for its length
// check, and kLinesEach must be a multiple of 10 for its counts to be exact.
constexpr int kThreads = 8;
constexpr int kLinesEach = 200;

// Several threads log levelled and plain lines at once. The filler is long
// enough that a line written in pieces would show it.
// With `grouped`, each thread writes its lines in groups of seven.
void RunConcurrentWriters(const std::string& filler, bool grouped = false) {
  // The destructor of the vector joins the threads, so all lines are written and `filler` is no
  // longer referred to when this function returns.
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler, grouped] {
      std::optional<Group> group;
      for (int i = 0; i < kLinesEach; ++i) {
        // emplace destroys the previous group before it makes the next, so the old lines are
        // written first and the groups never nest. With 200 lines the last group starts at i = 196
        // and holds four, which go out when the thread's function ends.
        if (grouped && i % 7 == 0) group.emplace();
        if (i % 10 == 0) {
          Plain("plain " + std::to_string(t) + " " + filler);
        } else {
          Info("event", {{"thread", t}, {"i", i}, {"fill", filler}});
        }
      }
    });
  }
}

// Checks that `out` holds exactly the lines RunConcurrentWriters writes, each
// whole and once.
void ExpectWholeLines(const std::string& out, const std::string& filler) {
  // One flag for each thread and index, so that a line written twice is told from two different
  // lines.
  std::vector<std::vector<bool>> seen(kThreads,
                                      std::vector<bool>(kLinesEach, false));
  int plain = 0;
  int broken = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    // Text after the last line feed is still taken as a line, so a cut-off tail is examined rather
    // than skipped.
    if (end == std::string::npos) end = out.size();
    const std::string rest = WithoutStamp(out.substr(pos, end - pos));
    pos = end + 1;
    int t = -1;
    int i = -1;
    const std::string head = "INFO event thread=";
    // sscanf only finds the two numbers; the line is then rebuilt from them and compared in full,
    // which catches a damaged filler or extra text. The ranges are checked before `seen` is
    // indexed. A line that was already seen fails the condition and ends up counted as broken.
    if (rest.starts_with(head) &&
        std::sscanf(rest.c_str() + head.size(), "%d i=%d", &t, &i) == 2 &&
        t >= 0 && t < kThreads && i >= 0 && i < kLinesEach &&
        rest == head + std::to_string(t) + " i=" + std::to_string(i) +
                    " fill=" + filler &&
        !seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)]) {
      seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)] = true;
    } else if (rest.starts_with("plain ") && rest.ends_with(" " + filler) &&
               rest.size() == 6 + 1 + 1 + filler.size()) {
      ++plain;
    } else {
      ++broken;
    }
  }
  EXPECT_EQ(broken, 0);
  // Each thread writes a plain line when i is a multiple of 10: 8 * 200 / 10 = 160 plain lines,
  // which leaves 1440 events for the check below.
  EXPECT_EQ(plain, kThreads * kLinesEach / 10);
  int events = 0;
  for (const auto& per_thread : seen) {
    for (bool s : per_thread) events += s ? 1 : 0;
  }
  EXPECT_EQ(events, kThreads * kLinesEach * 9 / 10);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveOnStderr) {
  const std::string filler(3000, 'x');
  for (bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "in groups" : "line by line");
    CapturedStderr captured;
    ASSERT_TRUE(captured.ok());
    RunConcurrentWriters(filler, grouped);
    ExpectWholeLines(captured.Take(), filler);
  }
}

// A group holds its thread's lines back until it closes or is flushed, then
// gives them in order; a nested group joins the outer one; other threads'
// lines are not held.
TEST_F(LogTest, GroupsWriteTheirLinesTogether) {
  ScopedCapture capture;
  // Reads the capture afresh at each call, so the same check can be made before the flush, after
  // it and once the groups are closed.
  const auto lines = [&capture] {
    std::vector<std::string> rest;
    for (const std::string& line : capture.lines()) {
      rest.push_back(WithoutStamp(line));
    }
    return rest;
  };
  {
    Group outer;
    Info("one");
    {
      // Closing the inner group must not write anything: its line stays with the outer one,
      // between "one" and "three".
      Group inner;
      Plain("two");
    }
    // The thread is joined at once, so its line has surely been logged by the next check. It
    // reaches the sink ahead of "one", which was logged earlier but is still held.
    std::jthread([] { Info("elsewhere"); }).join();
    EXPECT_THAT(lines(), ElementsAre("INFO elsewhere\n"));
    Info("three");
    outer.Flush();
    EXPECT_THAT(lines(), ElementsAre("INFO elsewhere\n", "INFO one\n", "two\n",
                                     "INFO three\n"));
    // The outer group is still open, but after Flush() it no longer gathers, so this line must
    // arrive immediately.
    Info("four");
    EXPECT_EQ(lines().back(), "INFO four\n");
  }
  // Closing the groups adds nothing: the flushed lines must not be written a second time.
  EXPECT_EQ(lines().size(), 5u);
}

// A logger of its own has its own level and sink; the process's logger
// sees none of its lines. A group keeps the order of lines logged to
// different loggers, each logger getting its own.
TEST_F(LogTest, LoggersOfTheirOwnKeepToThemselves) {
  ScopedCapture process;
  // Declared before its capture and before the group below, so it is destroyed after both; a group
  // must not outlive a logger whose lines it gathers.
  Logger own(nullptr, Level::kInfo);
  EXPECT_EQ(own.min_level(), Level::kInfo);
  ScopedCapture captured(own);
  own.Debug("hidden");
  own.Info("own", {{"k", 1}});
  Info("process");
  {
    Group group;
    own.Warn("grouped own");
    Warn("grouped process");
    own.Plain("own again");
    // Only "own k=1", logged before the group opened, has arrived so far.
    EXPECT_EQ(captured.lines().size(), 1u);
  }
  std::vector<std::string> own_lines;
  for (const std::string& line : captured.lines()) {
    own_lines.push_back(WithoutStamp(line));
  }
  std::vector<std::string> process_lines;
  for (const std::string& line : process.lines()) {
    process_lines.push_back(WithoutStamp(line));
  }
  EXPECT_THAT(own_lines, ElementsAre("INFO own k=1\n", "WARN grouped own\n",
                                     "own again\n"));
  EXPECT_THAT(process_lines,
              ElementsAre("INFO process\n", "WARN grouped process\n"));
}

// Lines for standard output are gathered too, and what must wait for the
// lines (a reply) runs once they are written; without a group, at once.
TEST_F(LogTest, GroupsHoldOutputLinesAndWhatWaitsForThem) {
  // The sink and the callbacks made by `note` append to this one list, so it shows the order
  // between written lines and what waited for them.
  std::vector<std::string> events;
  std::mutex mu;
  SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    events.push_back(WithoutStamp(std::string(line)));
  });
  auto note = [&](std::string what) {
    // `what` is copied because the parameter is gone once `note` returns, while the callback may
    // run as late as the closing of the group. `mu` and `events` outlive the group and are taken
    // by reference.
    return [&, what] {
      std::lock_guard lock(mu);
      events.push_back(what);
    };
  };
  CapturedStderr out(STDOUT_FILENO);
  ASSERT_TRUE(out.ok());
  AfterWritten(note("at once"));
  EXPECT_THAT(events, ElementsAre("at once"));
  {
    Group group;
    Info("one");
    WriteOut("GET /a 304\n");
    AfterWritten(note("reply a"));
    WriteOut("GET /b 304\n");
    AfterWritten(note("reply b"));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(out.Peek(), "");
  }
  // Both replies come after the log line and in the order they were registered. The access lines
  // are not in this list, as WriteOut does not go through the sink; they are checked in the file.
  EXPECT_THAT(events,
              ElementsAre("at once", "INFO one\n", "reply a", "reply b"));
  EXPECT_EQ(out.Take(), "GET /a 304\nGET /b 304\n");
  // The sink refers to `events` and `mu`, which are destroyed before TearDown runs, so it has to
  // be removed here.
  SetSink(nullptr);
}

// Several threads write output lines in groups larger than PIPE_BUF to one
// pipe: a group goes out in writes of whole lines that the pipe keeps
// whole, so no line is ever cut by another thread's.
TEST_F(LogTest, GroupedOutputLinesStayWholeInAPipe) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Keeps the real standard output. After the two calls below, descriptor 1 is the only write end
  // of the pipe, which is what lets the reader see the end of the data later.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  ::close(pipe_fds[1]);
  std::string got;
  // The reader has to run alongside the writers: together they write over a megabyte, more than a
  // pipe holds by default, and they would block for good if nobody emptied it. `got` belongs to
  // this thread until it is joined.
  std::jthread reader([&] {
    char buf[1000];  // small reads keep the pipe full
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  const std::string filler(900, 'z');
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, &filler] {
        // A line is about 907 bytes, so a group of nine is about 8160. With a PIPE_BUF of 4096, as
        // on Linux, four whole lines (3628 bytes) fit into one write and a fifth does not, so each
        // group needs several writes, between which other threads may write.
        for (int g = 0; g < 20; ++g) {
          Group group;
          for (int i = 0; i < 9; ++i) {
            WriteOut(fmt::format("{} {} {} {}\n", t, g, i, filler));
          }
        }
      });
    }
  }
  ::dup2(saved, STDOUT_FILENO);  // the pipe's last writer goes: EOF
  ::close(saved);
  // Only after the join may `got` be read here without a lock. The join returns because restoring
  // standard output closed the last write end and ended the reader's loop.
  reader.join();
  ::close(pipe_fds[0]);
  std::size_t lines = 0;
  std::size_t broken = 0;
  for (std::size_t pos = 0; pos < got.size();) {
    std::size_t end = got.find('\n', pos);
    if (end == std::string::npos) end = got.size();
    const std::string_view line(got.data() + pos, end - pos);
    int t = -1, g = -1, i = -1, used = 0;
    // %n stores how many characters were read so far and does not count towards the result, hence
    // 3. The blank before it skips the space after the third number, so for "0 12 3 zzz" `used` is
    // 7, where the filler starts.
    if (std::sscanf(std::string(line).c_str(), "%d %d %d %n", &t, &g, &i,
                    &used) == 3 &&
        line.substr(static_cast<std::size_t>(used)) == filler) {
      ++lines;
    } else {
      ++broken;
    }
    pos = end + 1;
  }
  EXPECT_EQ(broken, 0u);
  EXPECT_EQ(lines, std::size_t{kThreads} * 20 * 9);
}

TEST_F(LogTest, ConcurrentWritersCallTheSinkOneAtATime) {
  const std::string filler(300, 'y');
  // No lock of its own: the log promises one call at a time, one line each.
  // The yield widens the window in which an overlapping call would be seen.
  std::string out;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int calls_without_one_line = 0;
  SetSink([&](std::string_view line) {
    // fetch_add gives the value before the addition, so anything but 0 means that another call has
    // not yet left the sink.
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::this_thread::yield();
    // The first line feed must also be the last character. This counts both a call that carries
    // two lines and one whose line feed is missing.
    if (line.find('\n') != line.size() - 1) ++calls_without_one_line;
    out += line;
    inside.fetch_sub(1);
  });
  RunConcurrentWriters(filler);
  // Removes the sink while the locals it refers to still exist. The writer threads were joined
  // above, so reading the plain variables below needs no lock.
  SetSink(nullptr);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(calls_without_one_line, 0);
  ExpectWholeLines(out, filler);
}

// _Exit sets the status without running further handlers; calling std::exit again from inside an
// atexit handler would be undefined.
void ExitWithTwo() { std::_Exit(2); }

TEST_F(LogTest, FatalExitsWithStatus1) {
  // The threadsafe style starts the test program anew for the child instead of going on from a
  // bare fork. The handler is registered in that child, so the parent's own exit status is not
  // touched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An atexit handler would turn the status into 2: Fatal must not run them.
  EXPECT_EXIT(
      {
        std::atexit(ExitWithTwo);
        Info("before");
        Fatal("first line\nerror: boom\ncwd: /srv");
      },
      ::testing::ExitedWithCode(1),
      "INFO before\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "first line\nerror: boom\ncwd: /srv\n$");
}

}  // namespace
}  // namespace tf::log
