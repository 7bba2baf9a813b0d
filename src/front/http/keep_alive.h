// Whether a connection carries another request after an answer, and what the
// answer's head says about it: the one place where keep-alive is decided.
#pragma once

#include <optional>
#include <string_view>

#include "front/http/body_drop.h"
#include "front/http/connection_end.h"
#include "front/http/request_parser.h"

namespace pb::http {

// What the decision rests on, as known when the answer's head is written.
struct KeepAliveFacts {
  bool http11 = true;
  bool wantsClose = false;        // HTTP/1.1 "Connection: close", or HTTP/1.0 without keep-alive
  bool wantsKeepAlive10 = false;  // HTTP/1.0 "Connection: keep-alive"
  bool ambiguousBodyLength = false;
  bool closeForced = false;  // the server closes anyway (a body held back for 100-continue)
  std::optional<std::string_view> handlerConnection;  // the handler's Connection field, if any
  bool requestHasBody = false;
  BodyDropper::Outcome body = BodyDropper::Outcome::Complete;
  // Framing of the answer.
  bool headOnly = false;        // HEAD: no body follows the head
  bool bodyAllowed = true;      // not 1xx, 204, 304
  bool hasLength = false;       // Content-Length will be sent
  bool identityCoding = false;  // the handler asked for Transfer-Encoding "identity"
};

struct KeepAliveDecision {
  bool close = false;
  bool bodyTooLarge = false;             // closing because the request body was too long to drop
  bool removeHandlerConnection = false;  // the handler's Connection field is replaced
  std::string_view connectionField;      // "keep-alive", "close" or none, added by the server
};

KeepAliveDecision decideKeepAlive(const KeepAliveFacts& facts);

// After the answer: whether the connection carries the next request. An answer
// shorter than its declared length leaves the client waiting, so it closes too.
bool keepsConnection(const KeepAliveDecision& decision, bool lengthKept);

// A request with "Expect: 100-continue" and a body: no interim 100 is sent, so
// its client may still be holding the body back.
bool bodyAwaitsContinue(const RequestHead& head);
// Exchanges whose connection closes after the answer whatever it is: their
// bodies are not waited for before the handler runs.
bool closesWhateverTheAnswer(const RequestHead& head);
// How a connection whose last answer did not keep it ends: it lingers while the
// client may still be sending body bytes the server has not read (`left`, what
// became of the dropped body), else it closes at once.
ConnectionEnd endAfterLastAnswer(const RequestHead& head, BodyDropper::Outcome left);

}  // namespace pb::http
