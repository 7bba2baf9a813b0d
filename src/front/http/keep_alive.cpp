/*
 * Decides whether a connection outlives an answer, what its Connection field says and how a
 * closing connection ends. decideKeepAlive first collects reasons to close from the version, the
 * request body and the framing, then fits the Connection field to the result.
 */
#include "front/http/keep_alive.h"

#include "front/http/token.h"

namespace pb::http {

KeepAliveDecision decideKeepAlive(const KeepAliveFacts& f) {
  KeepAliveDecision d;
  // The client can tell where such an answer ends without the connection closing.
  const bool framed = f.headOnly || f.hasLength || !f.bodyAllowed;
  if (f.wantsKeepAlive10 && framed) {
    if (!f.handlerConnection) d.connectionField = "keep-alive";
  } else if (!f.http11 || f.wantsClose) {
    d.close = true;
  }
  if (f.closeForced || f.handlerConnection.value_or("") == "close") d.close = true;

  // The body must be off the wire before the next request can be read.
  if (f.requestHasBody && !d.close) {
    if (f.body == BodyDropper::Outcome::TooLarge) {
      d.bodyTooLarge = true;
      d.close = true;
      d.removeHandlerConnection = true;
      d.connectionField = "close";
    } else if (f.body != BodyDropper::Outcome::Complete) {
      d.close = true;
    }
  }
  // A body with neither length nor chunks ends where the connection does.
  if (!f.headOnly && f.bodyAllowed && !f.hasLength && (!f.http11 || f.identityCoding)) d.close = true;

  if (f.ambiguousBodyLength) {
    d.close = true;
    d.removeHandlerConnection = true;
    d.connectionField = "close";
    return d;
  }
  std::string_view handlerValue = d.removeHandlerConnection ? "" : f.handlerConnection.value_or("");
  // A handler's own "close" stands. Otherwise HTTP/1.1 needs the word said, while an HTTP/1.0
  // answer only loses its "keep-alive", since closing is that version's default.
  if (d.close && !listHasToken(handlerValue, "close")) {
    d.removeHandlerConnection = true;
    if (f.http11) {
      d.connectionField = "close";
    } else if (d.connectionField == "keep-alive") {
      d.connectionField = {};
    }
  }
  return d;
}

bool keepsConnection(const KeepAliveDecision& decision, bool lengthKept) {
  return !decision.close && lengthKept;
}

bool bodyAwaitsContinue(const RequestHead& head) {
  return head.expectContinue && head.request.versionMinor >= 1 && head.request.contentLength != 0;
}

bool closesWhateverTheAnswer(const RequestHead& head) {
  return head.wantsClose || head.expectOther || head.ambiguousBodyLength || bodyAwaitsContinue(head);
}

ConnectionEnd endAfterLastAnswer(const RequestHead& head, BodyDropper::Outcome left) {
  // Pending and TooLarge both leave body bytes the client may still send; a body held back for a
  // 100 may arrive too.
  const bool bodyUnread = left == BodyDropper::Outcome::Pending || left == BodyDropper::Outcome::TooLarge;
  return bodyAwaitsContinue(head) || bodyUnread ? ConnectionEnd::Linger : ConnectionEnd::Close;
}

}  // namespace pb::http
