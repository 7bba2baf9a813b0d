/*
 * Checks the way from a heartbeat file to an age in seconds: decodeHeartbeat turns JSON text into
 * a record, heartbeatAge subtracts its milliseconds from a clock reading in nanoseconds, and
 * heartbeatAgeSeconds and readHeartbeat cover both steps for heartbeat.json in a given folder.
 * Those two give -1 when the file is missing or cannot be read, and readHeartbeat adds the reason
 * if a file exists. A ManualClock fixes the wall time, so the expected ages are constants. The
 * files, folders and FIFOs are real and live in temporary directories.
 */
#include "exchange/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/helper_process.h"

namespace pb {
namespace {

using pb::testing::TempDir;
using pb::testing::writeFile;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The key matches without regard to case, and the value must be written as a plain integer that
// fits int64_t. A null or absent key is accepted and changes nothing. With several matching keys
// the last integer wins, and keys inside nested objects do not count.
TEST(DecodeHeartbeat, FollowsTheDecodingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // Also checked when decoding fails. A wrong type does not stop the decoding: "x" followed by 9
    // reports an error yet stores 9. Text that is not valid JSON stores nothing: {"ts_ms":1}x
    // leaves 0, although the integer comes before the stray letter.
    int64_t want;  // TimeMs afterwards, starting from 0
  } cases[] = {
      {"plain", R"({"ts_ms":1700000000123})", true, 1700000000123},
      {"white space around", " {\r\n\t\"ts_ms\" : 5 }\n", true, 5},
      {"zero", R"({"ts_ms":0})", true, 0},
      {"minus zero", R"({"ts_ms":-0})", true, 0},
      {"negative", R"({"ts_ms":-1})", true, -1},
      {"int64 max", R"({"ts_ms":9223372036854775807})", true, kMax},
      {"int64 min", R"({"ts_ms":-9223372036854775808})", true, kMin},
      {"one past max", R"({"ts_ms":9223372036854775808})", false, 0},
      {"one past min", R"({"ts_ms":-9223372036854775809})", false, 0},
      {"null", R"({"ts_ms":null})", true, 0},
      {"missing", R"({"other":1})", true, 0},
      {"empty object", "{}", true, 0},
      {"top-level null", "null", true, 0},
      {"text holding digits", R"({"ts_ms":"1700000000123"})", false, 0},
      {"fraction", R"({"ts_ms":1700000000123.0})", false, 0},
      {"exponent", R"({"ts_ms":17e11})", false, 0},
      {"true", R"({"ts_ms":true})", false, 0},
      {"false", R"({"ts_ms":false})", false, 0},
      {"object", R"({"ts_ms":{"v":1}})", false, 0},
      {"array", R"({"ts_ms":[1]})", false, 0},
      {"capitals", R"({"TS_MS":7})", true, 7},
      {"mixed case", R"({"Ts_mS":7})", true, 7},
      {"escaped name", R"({"ts\u005fms":7})", true, 7},
      {"escaped capital", R"({"\u0054s_ms":7})", true, 7},
      {"long s folds to s", "{\"t\xC5\xBF_m\xC5\xBF\":7}", true, 7},
      {"escaped long s", R"({"ts_m\u017F":7})", true, 7},
      {"Kelvin sign is no letter of the key", "{\"ts_m\xE2\x84\xAA\":7}", true, 0},
      {"dotless i is no letter of the key", "{\"ts_m\xC4\xB1\":7}", true, 0},
      {"fullwidth s does not fold", "{\"ts_m\xEF\xBD\x93\":7}", true, 0},
      {"prefix of the key", R"({"ts_m":7})", true, 0},
      {"key with a tail", R"({"ts_ms ":7})", true, 0},
      {"key with NUL", R"({"ts_ms\u0000":7})", true, 0},
      {"invalid UTF-8 in the key", "{\"ts_ms\xFF\":7}", true, 0},
      {"duplicates: last integer wins", R"({"ts_ms":1,"TS_MS":2,"ts_ms":3})", true, 3},
      {"null after an integer keeps it", R"({"ts_ms":5,"ts_ms":null})", true, 5},
      {"integer after null", R"({"ts_ms":null,"ts_ms":6})", true, 6},
      {"error then integer: error, value kept", R"({"ts_ms":"x","ts_ms":9})", false, 9},
      {"integer then error", R"({"ts_ms":9,"ts_ms":1.5})", false, 9},
      {"nested objects in other members", R"({"a":{"ts_ms":1},"ts_ms":4,"b":[{"ts_ms":2}]})", true, 4},
      {"other members hold anything", R"({"x":1.5e300,"y":"\ud800","z":[true,false,null]})", true, 0},
      {"invalid UTF-8 in a string", "{\"note\":\"\xFF\xFE\",\"ts_ms\":8}", true, 8},
      {"byte-order mark", "\xEF\xBB\xBF{\"ts_ms\":1}", false, 0},
      {"trailing garbage", R"({"ts_ms":1}x)", false, 0},
      {"trailing second object", R"({"ts_ms":1}{})", false, 0},
      {"leading zeros", R"({"ts_ms":0017})", false, 0},
      {"leading plus", R"({"ts_ms":+1})", false, 0},
      {"half written", R"({"ts_ms":17000)", false, 0},
      {"empty file", "", false, 0},
      {"top-level array", R"([{"ts_ms":1}])", false, 0},
      {"top-level number", "1700000000123", false, 0},
      {"top-level string", R"("ts_ms")", false, 0},
      {"top-level true", "true", false, 0},
      {"top-level false", "false", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatRecord record;
    Status s = decodeHeartbeat(c.text, record);
    EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error().message);
    EXPECT_EQ(record.TimeMs, c.want);
  }
}

TEST(DecodeHeartbeat, NullAtTopLevelLeavesTheRecordAlone) {
  // Starting from 42 tells a record left alone from one set to 0, which the table above cannot do
  // because its records start at 0.
  HeartbeatRecord record{42};
  EXPECT_TRUE(decodeHeartbeat(" null ", record).ok());
  EXPECT_EQ(record.TimeMs, 42);
}

// Both texts hold two faults of different kinds, once in each order, so reporting the last fault,
// or always the same kind, would fail one of them. 1e3 equals 1000 but still counts as no integer,
// because the way the number is written decides.
TEST(DecodeHeartbeat, ReportsTheFirstError) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"ts_ms":99999999999999999999,"ts_ms":"2"})", "\"ts_ms\" is out of range"},
      {R"({"ts_ms":1e3,"ts_ms":99999999999999999999})", "\"ts_ms\" is not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HeartbeatRecord record;
    Status s = decodeHeartbeat(c.text, record);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.want);
  }
}

// The age is now minus the heartbeat, positive for the past: 1700000000.123456789 s less
// 1699999990.123 s is 10.000456789 s. The extreme rows rule out plain int64_t nanoseconds, since
// kMin milliseconds times 1,000,000 does not fit. Converting the clock reading to double before
// subtracting would also lose digits, as doubles near 1.7e18 lie 256 apart.
TEST(HeartbeatAge, IsExactAcrossTheWholeRange) {
  const int64_t now = 1700000000123456789;  // 2023-11-14T22:13:20.123456789Z
  struct Case {
    const char* name;
    int64_t timeMs;
    int64_t nowNanos;
    double want;
  } cases[] = {
      {"same instant", 1700000000123, 1700000000123000000, 0},
      {"sub-millisecond remainder", 1700000000123, now, 0.000456789},
      {"ten seconds and a bit", 1699999990123, now, 10.000456789},
      {"exactly ten", 1699999990123, 1700000000123000000, 10},
      {"in the future", 1700000001123, now, -0.999543211},
      {"far in the future", 1700000100000, now, -99.876543211},
      {"before the epoch", -1500, 0, 1.5},
      {"epoch now, first millisecond", 1, 0, -0.001},
      {"int64 max milliseconds", kMax, now, 1700000000.123456789 - 9223372036854775.807},
      {"int64 min milliseconds", kMin, now, 1700000000.123456789 + 9223372036854775.808},
      {"extreme clock readings", kMin, kMax, 9223372036.854775807 + 9223372036854775.808},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_DOUBLE_EQ allows a difference of four units in the last place, enough for rounding in
    // the expected sums but not for a lost sub-millisecond part.
    EXPECT_DOUBLE_EQ(heartbeatAge(c.timeMs, c.nowNanos), c.want);
  }
}

// A timestamp of 0 decodes without error, yet here it counts as no heartbeat, the same as null or
// a missing key. A heartbeat from the future keeps its negative age: 1700000000.5 s less
// 1700000003 s is -2.5, so a value below 0 does not by itself mean an unreadable file.
TEST(HeartbeatAgeSeconds, ReadsTheFileInTheSharedFolder) {
  TempDir ipc;
  const std::string file = ipc / "heartbeat.json";
  ManualClock clock(1700000000500000000, 0);  // wall 2023-11-14T22:13:20.5Z
  struct Case {
    const char* name;
    std::string content;
    double want;  // -1: no readable heartbeat
  } cases[] = {
      {"fresh", R"({"ts_ms":1700000000000})", 0.5},
      {"eleven seconds old", R"({"ts_ms":1699999989500})", 11},
      {"from the future", R"({"ts_ms":1700000003000})", -2.5},
      {"capitals", R"({"TS_MS":1700000000000})", 0.5},
      {"ts_ms 0", R"({"ts_ms":0})", -1},
      {"ts_ms -0", R"({"ts_ms":-0})", -1},
      {"null", R"({"ts_ms":null})", -1},
      {"missing", R"({"time":1700000000000})", -1},
      {"text", R"({"ts_ms":"1700000000000"})", -1},
      {"fraction", R"({"ts_ms":1700000000000.5})", -1},
      {"top-level null", "null", -1},
      {"half written", R"({"ts_ms":17)", -1},
      {"empty", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same path, so a result kept from the case before would show.
    writeFile(file, c.content);
    EXPECT_DOUBLE_EQ(heartbeatAgeSeconds(ipc.path(), clock), c.want);
  }
}

TEST(HeartbeatAgeSeconds, NoReadableFileMeansMinusOne) {
  ManualClock clock(1700000000000000000, 0);
  {
    TempDir ipc;
    EXPECT_EQ(heartbeatAgeSeconds(ipc.path(), clock), -1) << "missing";
    EXPECT_EQ(heartbeatAgeSeconds(ipc / "no-such-folder", clock), -1) << "missing folder";
  }
  {
    TempDir ipc;
    // On Linux a folder can be opened for reading and only the read itself fails, so a successful
    // open proves nothing yet.
    ASSERT_EQ(::mkdir((ipc / "heartbeat.json").c_str(), 0755), 0);
    EXPECT_EQ(heartbeatAgeSeconds(ipc.path(), clock), -1) << "a folder";
  }
  {
    TempDir ipc;
    // Nobody ever opens the other end: reading must neither block nor succeed.
    ASSERT_EQ(::mkfifo((ipc / "heartbeat.json").c_str(), 0644), 0);
    // A plain open of a FIFO for reading waits for a writer, so a mistake here would show as a
    // test that hangs.
    EXPECT_EQ(heartbeatAgeSeconds(ipc.path(), clock), -1) << "a FIFO";
  }
  // Root reads files whatever their permission bits say, so the case has meaning only for other
  // users.
  if (::geteuid() != 0) {
    TempDir ipc;
    writeFile(ipc / "heartbeat.json", R"({"ts_ms":1700000000000})");
    ASSERT_EQ(::chmod((ipc / "heartbeat.json").c_str(), 0), 0);
    EXPECT_EQ(heartbeatAgeSeconds(ipc.path(), clock), -1) << "no permission";
  }
}

// Each way an existing heartbeat file fails names its own reason, free of the
// file's values, so that a plugin repeating one mistake reads one reason.
// A usable heartbeat of exactly `size` bytes, padded with spaces.
std::string padded(size_t size) {
  // JSON permits white space after the value, so the padded text stays valid. The size must be at
  // least the 23 bytes of the object itself, or resize would cut it short.
  std::string text = R"({"ts_ms":1700000000000})";
  text.resize(size, ' ');
  return text;
}

// The limit is inclusive: 65536 bytes are read and 65537 are refused. Syntax errors, wrong types,
// range and unusable times each have their own wording, and the comparison covers the full text,
// so changing a message means changing this table.
TEST(ReadHeartbeat, NamesWhyAnExistingFileCannotBeUsed) {
  TempDir ipc;
  const std::string file = ipc / "heartbeat.json";
  ManualClock clock(1700000000500000000, 0);
  struct Case {
    const char* name;
    std::string content;
    const char* want;  // "" when usable
  } cases[] = {
      {"usable", R"({"ts_ms":1700000000000})", ""},
      {"float, as time.time()*1000 gives", R"({"ts_ms":1700000000000.25})", "\"ts_ms\" is not an integer"},
      {"another float, same reason", R"({"ts_ms":1700000000001.75})", "\"ts_ms\" is not an integer"},
      {"exponent", R"({"ts_ms":1.7e12})", "\"ts_ms\" is not an integer"},
      {"string", R"({"ts_ms":"1700000000000"})", "\"ts_ms\" is not an integer"},
      {"out of range", R"({"ts_ms":99999999999999999999})", "\"ts_ms\" is out of range"},
      {"future", R"({"ts_ms":1700000060000})", "\"ts_ms\" is in the future"},
      {"zero", R"({"ts_ms":0})", "\"ts_ms\" is missing, null or 0"},
      {"null", R"({"ts_ms":null})", "\"ts_ms\" is missing, null or 0"},
      {"absent", R"({"time":1700000000000})", "\"ts_ms\" is missing, null or 0"},
      {"top-level array", R"([1])", "not a JSON object"},
      {"half written", R"({"ts_ms":17)", "not valid JSON: unexpected end of JSON input"},
      {"empty", "", "not valid JSON: unexpected end of JSON input"},
      {"64 KiB exactly", padded(65536), ""},
      {"one byte over 64 KiB", padded(65537), "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file, c.content);
    const HeartbeatReading r = readHeartbeat(ipc.path(), clock);
    EXPECT_EQ(r.problem, c.want);
    // In this table an age of 0 or more goes with an empty problem and a negative age with a
    // reason. The future case lies 59.5 s ahead of the clock and counts as unusable.
    EXPECT_EQ(r.ageSeconds >= 0, c.want[0] == '\0');
  }
}

// A huge heartbeat is judged by its size and not read: a sparse gigabyte costs
// the reader no memory.
TEST(ReadHeartbeat, HugeFileIsNotRead) {
  TempDir ipc;
  const std::string file = ipc / "heartbeat.json";
  writeFile(file, R"({"ts_ms":1700000000000,"pad":")");
  // Extending with truncate adds a hole that reads as zeros, so 1 GiB takes almost no disk space.
  // The text before it is unfinished JSON, so "too large" below also shows that the size is judged
  // before the syntax.
  ASSERT_EQ(::truncate(file.c_str(), 1L << 30), 0);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const HeartbeatReading r = readHeartbeat(ipc.path(), ManualClock(1700000000000000000, 0));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(r.problem, "too large");
  EXPECT_EQ(r.ageSeconds, -1);
  // ru_maxrss is the peak of the process, in kB on Linux. Reading the whole file into memory could
  // raise it by about 1,048,576 kB, while the bound of 64 MiB leaves room for ordinary
  // allocations.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB of peak memory more";
}

// A missing file or folder gives -1 with an empty problem, so an empty problem alone does not mean
// a usable heartbeat: the age has to be looked at too.
TEST(ReadHeartbeat, MissingIsNoProblemButAnythingElseIs) {
  ManualClock clock(1700000000000000000, 0);
  {
    TempDir ipc;
    const HeartbeatReading missing = readHeartbeat(ipc.path(), clock);
    EXPECT_EQ(missing.ageSeconds, -1);
    EXPECT_EQ(missing.problem, "");
    EXPECT_EQ(readHeartbeat(ipc / "no-such-folder", clock).problem, "") << "missing folder";
  }
  {
    TempDir ipc;
    ASSERT_EQ(::mkdir((ipc / "heartbeat.json").c_str(), 0755), 0);
    // A folder and a FIFO share one reason, which depends on the kind of file and not on how a
    // read of it would fail.
    EXPECT_EQ(readHeartbeat(ipc.path(), clock).problem, "not a regular file") << "a folder";
  }
  {
    TempDir ipc;
    ASSERT_EQ(::mkfifo((ipc / "heartbeat.json").c_str(), 0644), 0);
    EXPECT_EQ(readHeartbeat(ipc.path(), clock).problem, "not a regular file") << "a FIFO";
  }
  // Skipped for root, who could read the file in spite of mode 0.
  if (::geteuid() != 0) {
    TempDir ipc;
    writeFile(ipc / "heartbeat.json", R"({"ts_ms":1700000000000})");
    ASSERT_EQ(::chmod((ipc / "heartbeat.json").c_str(), 0), 0);
    EXPECT_EQ(readHeartbeat(ipc.path(), clock).problem, "permission denied") << "no permission";
  }
}

}  // namespace
}  // namespace pb
