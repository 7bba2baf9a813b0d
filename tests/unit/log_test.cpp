/*
 * Tests the log's line format, time stamps and escaping helpers. logf writes a UTC stamp with
 * milliseconds and stdLogf a local one in whole seconds; both cut long lines and hand over a line
 * in a single write. LogCapture points the log at a socket that keeps those writes apart, so tests
 * can count them. The log descriptor and TZ belong to the whole process, so LogCapture sets the
 * log back to descriptor 2 and ScopedTimeZone restores the old zone when they go out of scope.
 */
#include "process/log.h"

#include <gtest/gtest.h>
#include <pagebridge/base/clock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace pb {
namespace {

// Milliseconds are cut, not rounded: 999999999 ns stays at .999 of the same second. Times before
// 1970 go down as well: -1 ns belongs to the last millisecond of 1969, where a division towards
// zero would give 1970.
TEST(LogTime, UtcWithMillisecondsCutOff) {
  struct Case {
    const char* name;
    int64_t wallNanos;
    const char* want;
  } cases[] = {
      {"epoch", 0, "1970-01-01T00:00:00.000Z"},
      {"example", 1741064767089999999, "2025-03-04T05:06:07.089Z"},
      {"just below a second", 999999999, "1970-01-01T00:00:00.999Z"},
      {"just below a millisecond", 1999999, "1970-01-01T00:00:00.001Z"},
      {"leap day", 1709251199999000000, "2024-02-29T23:59:59.999Z"},
      {"millennium", 946684800000000000, "2000-01-01T00:00:00.000Z"},
      {"before the epoch", -1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatLogTime(c.wallNanos), c.want);
  }
}

// Sets TZ for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied because a later setenv may change or free what getenv returned. had_
    // tells an unset TZ from an empty one, which the C library treats differently.
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // tzset has to follow either change, since the C library keeps its own record of the zone.
  ~ScopedTimeZone() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(LogTime, StandardLoggerUsesLocalTime) {
  // EST5 is a complete zone rule, five hours behind UTC and without summer time, so no zone files
  // are needed: 05:06:07 UTC becomes 00:06:07.
  ScopedTimeZone zone("EST5");
  EXPECT_EQ(formatStdLogTime(0), "1969/12/31 19:00:00");
  EXPECT_EQ(formatStdLogTime(1741064767), "2025/03/04 00:06:07");
}

// Captures log lines: each write call arrives as one datagram.
class LogCapture {
 public:
  LogCapture() {
    // SOCK_SEQPACKET keeps the borders between messages; over a stream or a pipe two writes could
    // arrive as one.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    setLogFd(fds_[0]);
  }
  ~LogCapture() {
    // Comes first, so that the log never points at a descriptor already closed.
    setLogFd(2);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The writes made so far, one string per write call.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    // 131072 bytes, far more than kMaxLogLine, because recv throws away the part of a message that
    // doesn't fit.
    std::string buf(1 << 17, '\0');
    for (;;) {
      // Without MSG_DONTWAIT the call after the last message would block. With it that call
      // returns -1, which ends the loop.
      ssize_t n = ::recv(fds_[1], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2];
};

TEST(Logf, OneTimestampedLinePerWrite) {
  LogCapture capture;
  const int64_t before = systemClock().wallNanos();
  logf("version %s, listening on 127.0.0.1:%d", "1.0", 9423);
  const int64_t after = systemClock().wallNanos();
  const std::string longText(5000, 'x');
  logf("%s", longText.c_str());

  std::vector<std::string> writes = capture.writes();
  ASSERT_EQ(writes.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(writes[0], m, std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (.*)\n)")))
      << writes[0];
  // The same fixed-width form sorts by time, so the stamp lies between the readings.
  EXPECT_LE(formatLogTime(before), m[1].str());
  EXPECT_GE(formatLogTime(after), m[1].str());
  EXPECT_EQ(m[2].str(), "version 1.0, listening on 127.0.0.1:9423");
  // A line longer than a pipe takes in one piece is cut to 4,096 bytes, "…" last.
  EXPECT_EQ(writes[1].size(), kMaxLogLine);
  // 25 is the 24-byte stamp plus a blank, and 4 is the three bytes of "…" plus the newline, which
  // leaves 4096 - 29 = 4067 bytes of text.
  EXPECT_EQ(writes[1].substr(25), longText.substr(0, kMaxLogLine - 25 - 4) + "\xE2\x80\xA6\n");
}

// The line that says the process ends is the last one, even while another
// threads are logging as fast as they can.
TEST(LogfAndExitDeathTest, ItsLineIsTheLastAReaderSees) {
  // EXPECT_EXIT runs the block in a child process, so its exit doesn't end the test program. The
  // pattern asks for a busy line just before the last one, which proves that the threads were
  // writing, and the $ behind the final newline lets nothing follow it.
  EXPECT_EXIT(
      {
        for (int i = 0; i < 4; ++i) {
          // These loops have no end, so the threads are detached instead of joined, and the exit
          // of the process stops them.
          std::thread([] {
            for (;;) logf("busy");
          }).detach();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        logfAndExit(3, "no readable heartbeat for %d s: exiting", 11);
      },
      ::testing::ExitedWithCode(3), "busy\n.*Z no readable heartbeat for 11 s: exiting\n$");
}

TEST(Logf, LongLinesAreCutAtACharacter) {
  // The message room after the 25-byte stamp and before "…" and the newline.
  const size_t room = kMaxLogLine - 25 - 4;
  // With the limit of 4096, a message of 4070 bytes still fits: 25 + 4070 + 1. One byte more and
  // it is cut to 4067, since "…" needs room too. Where é would take bytes 4067 and 4068 of the
  // message, it is dropped whole; where it takes 4066 and 4067, it stays.
  struct Case {
    const char* name;
    std::string message;
    std::string want;  // the line after its stamp
  } cases[] = {
      {"fits exactly", std::string(kMaxLogLine - 26, 'x'), std::string(kMaxLogLine - 26, 'x') + "\n"},
      {"one byte over", std::string(kMaxLogLine - 25, 'x'), std::string(room, 'x') + "\xE2\x80\xA6\n"},
      {"a character across the cut", std::string(room - 1, 'x') + "\xC3\xA9" + std::string(10, 'y'),
       std::string(room - 1, 'x') + "\xE2\x80\xA6\n"},
      {"a character ending at the cut", std::string(room - 2, 'x') + "\xC3\xA9" + std::string(10, 'y'),
       std::string(room - 2, 'x') + "\xC3\xA9\xE2\x80\xA6\n"},
      {"a megabyte", std::string(1 << 20, 'z'), std::string(room, 'z') + "\xE2\x80\xA6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    logf("%s", c.message.c_str());
    stdLogf("%s", c.message.c_str());
    std::vector<std::string> writes = capture.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].substr(25), c.want);
    // The standard logger's stamp is 20 bytes: five more for the message.
    EXPECT_LE(writes[1].size(), kMaxLogLine);
    // The newline must survive the cut, or the next line would run on from this one.
    EXPECT_EQ(writes[1].back(), '\n');
  }
}

TEST(ShortenForLog, KeepsWholeCharactersAndMarksTheCut) {
  struct Case {
    const char* name;
    std::string text;
    // Limits the bytes of text that are kept. The mark comes on top, so "abcd" with max 3 gives 6
    // bytes.
    size_t max;
    std::string want;
  } cases[] = {
      {"short", "abc", 3, "abc"},
      {"empty", "", 0, ""},
      {"cut", "abcd", 3, "abc\xE2\x80\xA6"},
      {"cut before a two-byte character", "ab\xC3\xA9", 3, "ab\xE2\x80\xA6"},
      {"cut before a four-byte character", "a\xF0\x9F\x98\x80", 4, "a\xE2\x80\xA6"},
      {"whole character kept", "a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80\xE2\x80\xA6"},
      {"nothing left", "\xC3\xA9", 1, "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A character that straddles max is dropped whole: "a" and a four-byte character need 5 bytes,
    // so max 4 leaves just the "a".
    EXPECT_EQ(shortenForLog(c.text, c.max), c.want);
  }
}

TEST(Logf, StandardLoggerLine) {
  LogCapture capture;
  stdLogf("http: Accept error: %s; retrying in %s", "too many open files", "5ms");
  std::vector<std::string> writes = capture.writes();
  ASSERT_EQ(writes.size(), 1u);
  // Checks the shape of the stamp alone, since its value depends on the machine's clock and zone.
  EXPECT_TRUE(std::regex_match(
      writes[0],
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: too many open files; retrying in 5ms\n)")))
      << writes[0];
}

TEST(Logf, Directives) {
  // The halves are exact in binary, so they are true ties and go to the even neighbour: 2.5 gives
  // 2 and not 3, while 10.51 is above the tie and gives 11.
  struct Case {
    const char* name;
    // Holds a whole call, because the arguments differ in type from case to case.
    std::function<void()> log;
    const char* want;
  } cases[] = {
      {"half rounds to even 0.5", [] { logf("%.0f", 0.5); }, "0"},
      {"half rounds to even 1.5", [] { logf("%.0f", 1.5); }, "2"},
      {"half rounds to even 2.5", [] { logf("%.0f", 2.5); }, "2"},
      {"half rounds to even 10.5", [] { logf("%.0f", 10.5); }, "10"},
      {"above half rounds up", [] { logf("%.0f", 10.51); }, "11"},
      {"zero padded", [] { logf("%06d", 42); }, "000042"},
      {"wider than six", [] { logf("%06d", 1234567); }, "1234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    c.log();
    std::vector<std::string> writes = capture.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].substr(25), std::string(c.want) + "\n");
  }
}

TEST(Quote, EscapesLikeTheLog) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "plain text /x", R"("plain text /x")"},
      {"quotes and backslashes", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"invalid bytes", "\xff\xc0\xaf\xe2\x82", R"("\xff\xc0\xaf\xe2\x82")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"printable non-ASCII kept", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"bidi override", "\xe2\x80\xae", R"("\u202e")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"non-character", "\xef\xbf\xbf", R"("\uffff")"},
      {"replacement character kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"supplementary private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"tag character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(EscapeControl, KeepsOneLineAndOrdinaryText) {
  // Milder than quote: no quotation marks are added, and existing ones and backslashes stay as
  // they are. A real newline and the two characters \n therefore look the same in the output,
  // which can't be turned back into the input. A no-break space is kept here, though quote escapes
  // it.
  struct Case {
    const char* name;
    // Some inputs are split into several literals because a hex escape takes in every hex digit
    // that follows: \x9b2 would be one escape.
    std::string in;
    // The last rows pin the borders of the escaped ranges: U+202A and U+2066 to U+2069's ends are
    // escaped, while U+202F, U+2065 and U+206A just outside are kept.
    const char* want;
  } cases[] = {
      {"ordinary", "set-zoom level=2 /a\\b \"q\"", "set-zoom level=2 /a\\b \"q\""},
      {"non-ASCII kept", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"forged line", "x\n2025-03-04T05:06:07.089Z fake", R"(x\n2025-03-04T05:06:07.089Z fake)"},
      {"carriage return and tab", "a\rb\tc", R"(a\rb\tc)"},
      {"other controls", std::string("\0\x1b[2J\x7f", 6), R"(\x00\x1b[2J\x7f)"},
      {"invalid bytes", "\xff\xc2", R"(\xff\xc2)"},
      {"C1 control sequence introducer",
       "\xc2\x9b"
       "2J",
       R"(\u009b2J)"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      {"bidi override and isolate",
       "\xe2\x80\xae"
       "x\xe2\x81\xa6",
       R"(\u202ex\u2066)"},
      {"next line (NEL)",
       "a\xc2\x85"
       "b",
       R"(a\u0085b)"},
      {"C1 range ends", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      {"bidi ranges, ends and neighbours", "\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xad\xe2\x80\xaf",
       "\\u2029\\u202a\\u202d\xe2\x80\xaf"},
      {"isolates, ends and neighbours", "\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa",
       "\xe2\x81\xa5\\u2066\\u2069\xe2\x81\xaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeControl(c.in), c.want);
  }
}

}  // namespace
}  // namespace pb
