#include "front/http/keep_alive.h"

#include <gtest/gtest.h>

namespace pb::http {
namespace {

using Outcome = BodyDropper::Outcome;

TEST(KeepAlive, DecidedFromRequestAnswerAndBody) {
  auto http11 = [] {
    KeepAliveFacts f;
    f.hasLength = true;
    return f;
  };
  auto http10KeepAlive = [] {
    KeepAliveFacts f;
    f.http11 = false;
    f.wantsKeepAlive10 = true;
    f.hasLength = true;
    return f;
  };
  struct Case {
    const char* name;
    KeepAliveFacts facts;
    bool close;
    std::string_view field;
  } cases[] = {
      {"HTTP/1.1 by default", http11(), false, ""},
      {"HTTP/1.1 asking to close",
       [&] {
         auto f = http11();
         f.wantsClose = true;
         return f;
       }(),
       true, "close"},
      {"HTTP/1.0 keep-alive with a length", http10KeepAlive(), false, "keep-alive"},
      {"HTTP/1.0 keep-alive without a length",
       [&] {
         auto f = http10KeepAlive();
         f.hasLength = false;
         return f;
       }(),
       true, ""},
      {"HTTP/1.0 without keep-alive",
       [] {
         KeepAliveFacts f;
         f.http11 = false;
         f.wantsClose = true;
         return f;
       }(),
       true, ""},
      {"HTTP/1.1 long body without a length is chunked",
       [&] {
         auto f = http11();
         f.hasLength = false;
         return f;
       }(),
       false, ""},
      {"HTTP/1.1 identity coding ends by closing",
       [&] {
         auto f = http11();
         f.hasLength = false;
         f.identityCoding = true;
         return f;
       }(),
       true, "close"},
      {"body dropped whole",
       [&] {
         auto f = http11();
         f.requestHasBody = true;
         return f;
       }(),
       false, ""},
      {"body too long to drop",
       [&] {
         auto f = http11();
         f.requestHasBody = true;
         f.body = Outcome::TooLarge;
         return f;
       }(),
       true, "close"},
      {"body too long on HTTP/1.0 keep-alive",
       [&] {
         auto f = http10KeepAlive();
         f.requestHasBody = true;
         f.body = Outcome::TooLarge;
         return f;
       }(),
       true, "close"},
      {"body broken",
       [&] {
         auto f = http11();
         f.requestHasBody = true;
         f.body = Outcome::Broken;
         return f;
       }(),
       true, "close"},
      {"handler's close",
       [&] {
         auto f = http11();
         f.handlerConnection = "close";
         return f;
       }(),
       true, ""},
      {"doubtful body length on HTTP/1.0",
       [&] {
         auto f = http10KeepAlive();
         f.ambiguousBodyLength = true;
         return f;
       }(),
       true, "close"},
      {"doubtful body length replaces the handler's field",
       [&] {
         auto f = http11();
         f.ambiguousBodyLength = true;
         f.handlerConnection = "keep-alive";
         return f;
       }(),
       true, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeepAliveDecision d = decideKeepAlive(c.facts);
    EXPECT_EQ(d.close, c.close);
    EXPECT_EQ(d.connectionField, c.field);
    EXPECT_EQ(keepsConnection(d, true), !c.close);
    // An answer shorter than its length never keeps the connection.
    EXPECT_FALSE(keepsConnection(d, false));
  }
}

}  // namespace
}  // namespace pb::http
