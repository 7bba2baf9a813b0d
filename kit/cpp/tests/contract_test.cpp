#include <gtest/gtest.h>
#include <pagebridge/alive_watch.h>
#include <pagebridge/contract.h>
#include <pagebridge/flat_json.h>
#include <pagebridge/helper_launch.h>
#include <pagebridge/request_queue.h>

namespace pb::kit {
namespace {

// The names the helper forms are the names the kit takes, for every id form.
TEST(Contract, RequestFileNamesReadBackAsWritten) {
  struct Case {
    std::string name;
    int64_t nanos;
    uint64_t seq;
    std::string wantFile;
  };
  const Case cases[] = {
      {"first action", 1741064767089123456, 1, "req-1741064767089123456-000001.json"},
      {"six digits exactly", 5, 999999, "req-5-999999.json"},
      {"past a million", 5, 1234567, "req-5-1234567.json"},
      {"before the epoch", -5, 2, "req--5-000002.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = requestFileName(requestId(c.nanos, c.seq));
    EXPECT_EQ(file, c.wantFile);
    std::optional<RequestName> parsed = parseRequestName(file);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->nanos, c.nanos);
    EXPECT_EQ(parsed->seq, c.seq);
    EXPECT_EQ(parsed->id, requestId(c.nanos, c.seq));
    EXPECT_FALSE(parseRequestName(file + std::string(kTempSuffix)).has_value());
  }
}

// The helper's ready and alive files, and the plugin's heartbeat, in the forms
// both sides read: compact, members in key order.
TEST(Contract, JsonFormsAreCompactAndReadBack) {
  EXPECT_EQ(readyJson(4242, 9423), R"({"pid":4242,"port":9423})");
  EXPECT_EQ(aliveJson(7, 4242), R"({"count":7,"pid":4242})");
  EXPECT_EQ(heartbeatJsonOfMillis(1741064767089), R"({"ts_ms":1741064767089})");

  Result<ReadyInfo> ready = parseReady(readyJson(4242, 9423));
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready.value().pid, 4242);
  EXPECT_EQ(ready.value().port, 9423);
  EXPECT_EQ(aliveCount(aliveJson(7, 4242), 4242), 7);
  EXPECT_EQ(aliveCount(aliveJson(7, 4242), 4243), std::nullopt);
  Result<FlatObject> beat = parseFlatObject(heartbeatJsonOfMillis(-1));
  ASSERT_TRUE(beat.ok());
  EXPECT_EQ(intMember(beat.value(), "ts_ms"), -1);
}

}  // namespace
}  // namespace pb::kit
