/*
 * Follows a request from its file name to its handler: parseRequestName accepts or refuses the
 * name, parseRequest checks the content against it, and RequestQueue does both for a folder. The
 * queue hands good requests to one callback and problems to another, and removes what it has dealt
 * with. Files that can't be read or removed stay, so several tests call take() twice on the same
 * queue to show that nothing is handled or reported again. Each queue test builds its folder from
 * scratch.
 */
#include <gtest/gtest.h>
#include <pagebridge/request_queue.h>
#include <sys/stat.h>

#include <vector>

#include "support/helper_process.h"

namespace pb::kit {
namespace {

using pb::testing::fileExists;
using pb::testing::TempDir;
using pb::testing::writeFile;

TEST(RequestName, ParsesOnlyCompleteRequestFileNames) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<RequestName> want;
  };
  // The id is the text between "req-" and ".json" with its zeros kept, so sequence 42 still has
  // the id ending in 000042. In req--5-000001.json the second dash is the sign of the time, -5. In
  // req--000001.json that reading leaves no sequence number, so the name is refused. Twenty nines
  // exceed the largest uint64_t, 18446744073709551615, and so also int64_t; both are refused and
  // not wrapped round.
  const Case cases[] = {
      {"six digits", "req-1700000000123456789-000042.json",
       RequestName{1700000000123456789, 42, "1700000000123456789-000042"}},
      {"more than six", "req-5-1234567.json", RequestName{5, 1234567, "5-1234567"}},
      {"before the epoch", "req--5-000001.json", RequestName{-5, 1, "-5-000001"}},
      {"temporary", "req-5-000001.json.tmp", std::nullopt},
      {"five digits", "req-5-00001.json", std::nullopt},
      {"no time", "req--000001.json", std::nullopt},
      {"other extension", "req-5-000001.jsn", std::nullopt},
      {"trailing text", "req-5-000001.json~", std::nullopt},
      {"sign on seq", "req-5--000001.json", std::nullopt},
      {"letters", "req-5-00000a.json", std::nullopt},
      {"seq past uint64", "req-5-99999999999999999999.json", std::nullopt},
      {"time past int64", "req-99999999999999999999-000001.json", std::nullopt},
      {"other file", "state.json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRequestName(c.input), c.want);
  }
}

TEST(RequestFile, TakesTypeIdAndParams) {
  RequestName name{5, 7, "5-000007"};
  struct Case {
    std::string name;
    std::string bytes;
    std::string wantError;  // empty: parses
  };
  // The id inside the file must equal the one in its name, here 5-000007. Members must all be
  // texts: a single integer makes the whole request fail, with the member named in the error.
  const Case cases[] = {
      {"good", R"({"action":"set-gain","id":"5-000007","value":"-3"})", ""},
      {"id of another file", R"({"action":"toggle","id":"5-000008"})",
       "id \"5-000008\" does not match the file name"},
      {"no action", R"({"id":"5-000007"})", "no action"},
      {"integer member", R"({"action":"toggle","id":"5-000007","n":1})", "member n is not a text"},
      {"not JSON", "{", "offset 1: expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Request> got = parseRequest(name, c.bytes);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      // These values belong to the one row without an expected error. Another accepted row would
      // need its own expected action and params.
      EXPECT_EQ(got.value().seq, 7u);
      EXPECT_EQ(got.value().action, "set-gain");
      // Only what is left after action and id have been taken out.
      EXPECT_EQ(got.value().params, (std::map<std::string, std::string>{{"value", "-3"}}));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.wantError);
    }
  }
}

// Joins the texts without escaping, so id and action must not contain quotes or backslashes.
std::string requestJson(const std::string& id, const std::string& action) {
  return R"({"action":")" + action + R"(","id":")" + id + R"("})";
}

TEST(RequestQueue, TakesFilesInSequenceOrderAndRemovesThem) {
  TempDir ipc;
  // Sequence order is numeric and ignores the time part: 9 < 10 < 1000000.
  writeFile(ipc / "req-300-000010.json", requestJson("300-000010", "ten"));
  // Sorting by name or by time would give million, ten, nine (100 < 300 < 900). The sequence
  // numbers give nine, ten, million, which is what the test expects.
  writeFile(ipc / "req-900-000009.json", requestJson("900-000009", "nine"));
  writeFile(ipc / "req-100-1000000.json", requestJson("100-1000000", "million"));
  writeFile(ipc / "req-100-000011.json.tmp", "{\"act");
  // A complete name with broken content, so it reaches the problem callback. The .tmp file above
  // has no request name and is passed over in silence.
  writeFile(ipc / "req-100-000012.json", "{not json");
  writeFile(ipc / "state.json", "{}");

  RequestQueue queue(ipc.path());
  std::vector<std::string> order;
  std::vector<std::string> problems;
  Result<size_t> taken =
      queue.take([&](const Request& r) { order.push_back(r.action); },
                 [&](const RequestProblem& p) { problems.push_back(p.fileName + ": " + p.error.message); });
  ASSERT_TRUE(taken.ok());
  // Counts the requests handed to the handler; the malformed file is not among them.
  EXPECT_EQ(taken.value(), 3u);
  EXPECT_EQ(order, (std::vector<std::string>{"nine", "ten", "million"}));
  EXPECT_EQ(problems, (std::vector<std::string>{"req-100-000012.json: offset 1: expected a string"}));
  EXPECT_FALSE(fileExists(ipc / "req-300-000010.json"));
  // The malformed file is removed too. If it stayed, later rounds would meet it again.
  EXPECT_FALSE(fileExists(ipc / "req-100-000012.json"));
  EXPECT_TRUE(fileExists(ipc / "req-100-000011.json.tmp"));
  EXPECT_TRUE(fileExists(ipc / "state.json"));

  // Nothing is handled twice.
  taken = queue.take([&](const Request& r) { order.push_back(r.action); }, [](const RequestProblem&) {});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value(), 0u);
  EXPECT_EQ(order.size(), 3u);
}

TEST(RequestQueue, ReportsAnUnreadableFileOnceAndLeavesIt) {
  TempDir ipc;
  // A folder under a request name fails to read for every user, root included, which file
  // permissions would not ensure.
  ASSERT_EQ(::mkdir((ipc / "req-1-000001.json").c_str(), 0755), 0);
  writeFile(ipc / "req-1-000002.json", requestJson("1-000002", "toggle"));
  RequestQueue queue(ipc.path());
  std::vector<std::string> handled, problems;
  // The same queue object is used for both rounds. The folder is still there in the second, so
  // reporting it once means the queue remembers it.
  for (int round = 0; round < 2; ++round) {
    Result<size_t> taken = queue.take([&](const Request& r) { handled.push_back(r.action); },
                                      [&](const RequestProblem& p) { problems.push_back(p.error.message); });
    ASSERT_TRUE(taken.ok());
  }
  EXPECT_EQ(handled, (std::vector<std::string>{"toggle"}));
  EXPECT_EQ(problems, (std::vector<std::string>{"read " + (ipc / "req-1-000001.json") + ": is a directory"}));
  EXPECT_TRUE(fileExists(ipc / "req-1-000001.json"));
}

TEST(RequestQueue, DiscardsLeftoversAndReportsAMissingFolder) {
  TempDir ipc;
  writeFile(ipc / "req-1-000001.json", requestJson("1-000001", "toggle"));
  writeFile(ipc / "req-1-000002.json", requestJson("1-000002", "toggle"));
  writeFile(ipc / "heartbeat.json", "{}");
  RequestQueue queue(ipc.path());
  Result<size_t> dropped = queue.discardAll();
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped.value(), 2u);
  EXPECT_FALSE(fileExists(ipc / "req-1-000001.json"));
  EXPECT_TRUE(fileExists(ipc / "heartbeat.json"));

  // A folder at a request name cannot be dropped: the next take reports it once and never handles it.
  ASSERT_EQ(::mkdir((ipc / "req-1-000003.json").c_str(), 0755), 0);
  writeFile(ipc / "req-1-000004.json", requestJson("1-000004", "toggle"));
  // One entry that can't be removed does not make discardAll() fail: it drops the other file,
  // returns 1 and leaves the problem to the next take().
  dropped = queue.discardAll();
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped.value(), 1u);
  std::vector<std::string> problems;
  for (int round = 0; round < 2; ++round) {
    Result<size_t> taken = queue.take([](const Request&) { ADD_FAILURE() << "nothing to handle"; },
                                      [&](const RequestProblem& p) { problems.push_back(p.error.message); });
    ASSERT_TRUE(taken.ok());
  }
  // The message begins with "remove", not with "read" as in the test above, so it is the failed
  // discard that gets reported. The entry is not tried as a request afterwards.
  EXPECT_EQ(problems,
            (std::vector<std::string>{"remove " + (ipc / "req-1-000003.json") + ": is a directory"}));

  // Building a queue on a missing folder reports nothing; the error appears with take(). An empty
  // folder, by contrast, is a success with a count of 0.
  RequestQueue missing(ipc / "nope");
  Result<size_t> taken = missing.take([](const Request&) {}, [](const RequestProblem&) {});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message, "open " + (ipc / "nope") + ": no such file or directory");
}

}  // namespace
}  // namespace pb::kit
