/*
 * Checks the text form of server-sent events: an id line, an event line, a data line for each line
 * of the data, and the blank line that dispatches the event. Encoded text is either compared
 * character for character or decoded again by EventStreamModel, so that a case can state what a
 * browser would receive. An id has to be appended before the fields it belongs to, since the
 * fields bring the closing blank line with them. The last test holds the model itself against
 * hand-written streams, because the other tests rely on its reading.
 */
#include "front/event_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "support/event_stream_model.h"

namespace pb {
namespace {

using testing::decodeEventStream;
using testing::EventStreamModel;
using testing::ModelEvent;

// The stream as a browser would read it: one numbered event.
std::vector<ModelEvent> sendOne(uint64_t id, std::string_view type, std::string_view data) {
  // For id 9, type "state" and data "{}" the text is "id: 9\nevent: state\ndata: {}\n\n", which
  // decodes to a single event.
  std::string stream;
  appendEventId(stream, id);
  stream += encodeEventFields(type, data);
  return decodeEventStream(stream);
}

TEST(EventStream, DataArrivesAsTheBrowserJoinsIt) {
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  std::string everyByteButCr;
  // LF (10) and CR (13) are not neighbours in this string, so no CRLF pair forms. Each is a line
  // end of its own, and the expected text still has 256 characters.
  for (char c : everyByte) everyByteButCr += c == '\r' ? '\n' : c;
  struct Case {
    const char* name;
    std::string data;
    std::string arrives;
  } cases[] = {
      {"one line", R"({"version":1})", R"({"version":1})"},
      {"pretty-printed", "{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}",
       "{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}"},
      {"final newline kept", "{}\n", "{}\n"},
      {"two final newlines", "{}\n\n", "{}\n\n"},
      {"only a newline", "\n", "\n"},
      {"empty", "", ""},
      {"leading space kept", " {}", " {}"},
      {"leading spaces on every line", "  a\n  b\n", "  a\n  b\n"},
      {"leading LF", "\nx", "\nx"},
      {"line looking like a field", "x\nid: 7\nevent: other\n: not a comment",
       "x\nid: 7\nevent: other\n: not a comment"},
      {"blank lines inside", "a\n\n\nb", "a\n\n\nb"},
      {"NUL bytes", std::string("a\0b\n\0", 5), std::string("a\0b\n\0", 5)},
      {"CRLF arrives as LF", "{\r\n  \"a\": 1\r\n}\r\n", "{\n  \"a\": 1\n}\n"},
      {"lone CR arrives as LF", "a\rb\r", "a\nb\n"},
      {"CR CR LF is two line ends", "a\r\r\nb", "a\n\nb"},
      {"LF CR is two line ends", "a\n\rb", "a\n\nb"},
      {"every byte", everyByte, everyByteButCr},
      {"a byte-order mark is data", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ModelEvent> got = sendOne(9, "state", c.data);
    // An assertion that stops the test, because the lines below index got[0]. Empty data must also
    // give one event here, not none.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "state");
    EXPECT_EQ(got[0].data, c.arrives);
    EXPECT_EQ(got[0].lastEventId, "9");
  }
}

TEST(EventStream, DataLinesAreTheMiddleOfTheFields) {
  // The inputs mix all three line ends. In "a\r\nb\rc\n\rd" the lines are a, b, c, an empty one
  // and d, since LF followed by CR ends two lines.
  for (std::string data : {"", "{}", "a\nb", "a\n", "\n", "a\r\nb\rc\n\rd", "\r\n\r\n", " x\n\n"}) {
    SCOPED_TRACE(data);
    EXPECT_EQ(std::string(kStateEventStart) + eventDataLines(data) + std::string(kEventEnd),
              encodeEventFields("state", data));
  }
  // A large state in one line is the state itself: its buffer goes on, uncopied.
  std::string oneLine(100000, 'x');
  // Taken before the move, since the string may no longer own the buffer afterwards. At 100000
  // characters the text lies on the heap, so an equal pointer means that the buffer was handed
  // over and not copied.
  const char* buffer = oneLine.data();
  EXPECT_EQ(eventDataLines(std::move(oneLine)).data(), buffer);
}

TEST(EventStream, FieldsAreExactText) {
  // The final newline becomes an empty third data line. A reader joins the lines with LF and drops
  // the last one, so "{", "}" and "" give "{\n}\n" again.
  EXPECT_EQ(encodeEventFields("state", "{\n}\n"), "event: state\ndata: {\ndata: }\ndata: \n\n");
  // Empty data still needs its one data line: a reader dispatches nothing for an event without
  // any.
  EXPECT_EQ(encodeEventFields("plugin", ""), "event: plugin\ndata: \n\n");
  std::string id;
  appendEventId(id, 0);
  // The largest 64-bit unsigned value, 20 digits long, must be written in full.
  appendEventId(id, 18446744073709551615u);
  EXPECT_EQ(id, "id: 0\nid: 18446744073709551615\n");
}

TEST(EventStream, PluginData) {
  struct Case {
    const char* name;
    bool alive;
    std::string reason;
    std::string want;
  } cases[] = {
      {"alive, reason ignored", true, "whatever", R"({"alive":true})"},
      {"not alive", false, "heartbeat older than 3 s",
       R"({"alive":false,"reason":"heartbeat older than 3 s"})"},
      {"escaped", false, "a\"b\\c\n<", R"({"alive":false,"reason":"a\"b\\c\n\u003c"})"},
      {"invalid UTF-8 replaced", false, "\xff", R"({"alive":false,"reason":"\ufffd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pluginEventData(c.alive, c.reason), c.want);
    // A newline in the reason is escaped inside the JSON, so the data stays on one line and
    // arrives exactly as it was built.
    std::vector<ModelEvent> got = sendOne(1, "plugin", pluginEventData(c.alive, c.reason));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, c.want);
  }
}

TEST(EventStream, AStreamOfEventsAndCommentsSplitAnywhere) {
  std::string stream;
  appendEventId(stream, 1);
  stream += encodeEventFields("state", "{\n}");
  appendEventId(stream, 2);
  stream += encodeEventFields("plugin", pluginEventData(true, ""));
  stream += kIdleComment;
  appendEventId(stream, 3);
  stream += encodeEventFields("state", "");
  // The range includes 0 and the full size, where one of the two pieces is empty. The other splits
  // fall inside field names, between the two newlines of a blank line and inside the comment.
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    // A new model for every split, so no half-read line or event carries over from the previous
    // one.
    EventStreamModel m;
    m.feed(std::string_view(stream).substr(0, split));
    m.feed(std::string_view(stream).substr(split));
    ASSERT_EQ(m.events.size(), 3u);
    EXPECT_EQ(m.events[0].type, "state");
    EXPECT_EQ(m.events[0].data, "{\n}");
    EXPECT_EQ(m.events[1].type, "plugin");
    EXPECT_EQ(m.events[1].data, R"({"alive":true})");
    EXPECT_EQ(m.events[1].lastEventId, "2");
    EXPECT_EQ(m.events[2].data, "");
    EXPECT_EQ(m.events[2].lastEventId, "3");
    // The text after the colon of a comment keeps its space, unlike a field's value, and a comment
    // dispatches no event.
    EXPECT_EQ(m.comments, std::vector<std::string>{" keep-alive"});
  }
}

// The model is the oracle above, so its own reading of the standard is pinned here.
TEST(EventStreamModel, ReadsTheStandardsForms) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> data;  // of the dispatched events
    // "message" is the type when no event line was given. A blank line also resets the type: in
    // "event: a\n\ndata: b\n\n" the event with b is a "message", not an "a".
    std::string lastType;
  } cases[] = {
      {"CR, LF and CRLF end lines", "data:a\rdata:b\r\ndata:c\n\n", {"a\nb\nc"}, "message"},
      {"no space after the colon", "data:x\n\n", {"x"}, "message"},
      {"only one space dropped", "data:  x\n\n", {" x"}, "message"},
      {"field without colon", "data\ndata\n\n", {"\n"}, "message"},
      {"no data, no event", "event: a\n\ndata: b\n\n", {"b"}, "message"},
      {"unterminated event dropped", "data: a\n\ndata: b\n", {"a"}, "message"},
      {"unknown field ignored", "foo: x\ndata: y\n\n", {"y"}, "message"},
      {"event type", "event: state\ndata: y\n\n", {"y"}, "state"},
      {"byte-order mark at the start",
       "\xEF\xBB\xBF"
       "data: y\n\n",
       {"y"},
       "message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ModelEvent> got = decodeEventStream(c.stream);
    std::vector<std::string> data;
    for (const ModelEvent& e : got) data.push_back(e.data);
    EXPECT_EQ(data, c.data);
    // One case going wrong could leave no events, and back() on an empty vector is undefined.
    if (!got.empty()) {
      EXPECT_EQ(got.back().type, c.lastType);
    }
  }
}

}  // namespace
}  // namespace pb
