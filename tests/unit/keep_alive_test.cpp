/*
 * Tests the rules that decide whether an HTTP connection outlives an exchange, and how it is
 * closed if it doesn't. decideKeepAlive weighs facts about the request, the answer and the request
 * body; keepsConnection then adds whether the answer was sent in full. On the closing side,
 * closesWhateverTheAnswer looks at the request head alone, while endAfterLastAnswer also takes
 * what became of the body and chooses between a plain and a lingering close.
 */
#include "front/http/keep_alive.h"

#include <gtest/gtest.h>

namespace pb::http {
namespace {

using Outcome = BodyDropper::Outcome;

// The facts of one exchange, built in one line: an HTTP/1.1 request answered
// with a length unless a step says otherwise.
struct Facts {
  KeepAliveFacts f;
  Facts() { f.hasLength = true; }
  // An HTTP/1.0 request without keep-alive counts as one that wants to close, so both flags change
  // together.
  Facts& http10() {
    f.http11 = false;
    f.wantsClose = true;
    return *this;
  }
  // Leaves wantsClose false, since asking for keep-alive lifts the HTTP/1.0 default of closing.
  Facts& http10KeepAlive() {
    f.http11 = false;
    f.wantsKeepAlive10 = true;
    return *this;
  }
  Facts& wantsClose() {
    f.wantsClose = true;
    return *this;
  }
  Facts& noLength() {
    f.hasLength = false;
    return *this;
  }
  Facts& identity() {
    f.identityCoding = true;
    return *this;
  }
  Facts& body(Outcome o) {
    f.requestHasBody = true;
    f.body = o;
    return *this;
  }
  Facts& handler(std::string_view connection) {
    f.handlerConnection = connection;
    return *this;
  }
  Facts& ambiguous() {
    f.ambiguousBodyLength = true;
    return *this;
  }
};

TEST(KeepAlive, DecidedFromRequestAnswerAndBody) {
  // Without a length HTTP/1.1 can fall back on chunks, but HTTP/1.0 and the identity coding have
  // nothing but the close to mark the end of the answer's body.
  struct Case {
    const char* name;
    Facts facts;
    bool close;
    // The Connection field to add. Empty means none, either because the version's default already
    // says the same or because the handler's own field does.
    std::string_view field;
  } cases[] = {
      {"HTTP/1.1 by default", Facts(), false, ""},
      {"HTTP/1.1 asking to close", Facts().wantsClose(), true, "close"},
      {"HTTP/1.0 keep-alive with a length", Facts().http10KeepAlive(), false, "keep-alive"},
      {"HTTP/1.0 keep-alive without a length", Facts().http10KeepAlive().noLength(), true, ""},
      {"HTTP/1.0 without keep-alive", Facts().http10().noLength(), true, ""},
      {"HTTP/1.1 long body without a length is chunked", Facts().noLength(), false, ""},
      {"HTTP/1.1 identity coding ends by closing", Facts().noLength().identity(), true, "close"},
      {"body dropped whole", Facts().body(Outcome::Complete), false, ""},
      {"body too long to drop", Facts().body(Outcome::TooLarge), true, "close"},
      {"body too long on HTTP/1.0 keep-alive", Facts().http10KeepAlive().body(Outcome::TooLarge), true,
       "close"},
      {"body broken", Facts().body(Outcome::Broken), true, "close"},
      {"handler's close", Facts().handler("close"), true, ""},
      {"doubtful body length on HTTP/1.0", Facts().http10KeepAlive().ambiguous(), true, "close"},
      {"doubtful body length replaces the handler's field", Facts().ambiguous().handler("keep-alive"), true,
       "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeepAliveDecision d = decideKeepAlive(c.facts.f);
    EXPECT_EQ(d.close, c.close);
    EXPECT_EQ(d.connectionField, c.field);
    EXPECT_EQ(keepsConnection(d, true), !c.close);
    // An answer shorter than its length never keeps the connection.
    EXPECT_FALSE(keepsConnection(d, false));
  }
}

// Which exchanges close whatever the answer, and whether the close lingers for
// body bytes the server has not read.
TEST(KeepAlive, HowAConnectionEndsAfterItsLastAnswer) {
  // Builds a head from an HTTP/1.1 default plus one change. The lambdas passed in capture nothing,
  // which is what lets them convert to a plain function pointer.
  auto head = [](void (*set)(RequestHead&)) {
    RequestHead h;
    h.request.versionMinor = 1;
    set(h);
    return h;
  };
  struct Case {
    const char* name;
    RequestHead head;
    Outcome left;
    bool closesAnyway;
    ConnectionEnd end;
  } cases[] = {
      {"plain request", head([](RequestHead&) {}), Outcome::Complete, false, ConnectionEnd::Close},
      {"asks to close", head([](RequestHead& h) { h.wantsClose = true; }), Outcome::Complete, true,
       ConnectionEnd::Close},
      {"unknown expectation", head([](RequestHead& h) { h.expectOther = true; }), Outcome::Complete, true,
       ConnectionEnd::Close},
      {"doubtful body length", head([](RequestHead& h) { h.ambiguousBodyLength = true; }), Outcome::Complete,
       true, ConnectionEnd::Close},
      {"body held back for 100-continue", head([](RequestHead& h) {
         // A client that announced 10 bytes and waits for a 100 may send them all the same, so the
         // close lingers although the outcome passed in is Complete.
         h.expectContinue = true;
         h.request.contentLength = 10;
       }),
       Outcome::Complete, true, ConnectionEnd::Linger},
      {"100-continue without a body", head([](RequestHead& h) { h.expectContinue = true; }),
       Outcome::Complete, false, ConnectionEnd::Close},
      {"100-continue on HTTP/1.0", head([](RequestHead& h) {
         h.expectContinue = true;
         // The 100-continue exchange belongs to HTTP/1.1, so with minor version 0 the expectation
         // changes nothing.
         h.request.versionMinor = 0;
         h.request.contentLength = 10;
       }),
       Outcome::Complete, false, ConnectionEnd::Close},
      {"body still coming", head([](RequestHead&) {}), Outcome::Pending, false, ConnectionEnd::Linger},
      {"body too long to drop", head([](RequestHead&) {}), Outcome::TooLarge, false, ConnectionEnd::Linger},
      {"body broken", head([](RequestHead&) {}), Outcome::Broken, false, ConnectionEnd::Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(closesWhateverTheAnswer(c.head), c.closesAnyway);
    // Pending and TooLarge mean that more bytes may arrive. Closing a TCP socket at once in that
    // state can cause a reset, which may cost the client the answer it hasn't read yet; hence the
    // linger.
    EXPECT_EQ(endAfterLastAnswer(c.head, c.left), c.end);
  }
}

}  // namespace
}  // namespace pb::http
