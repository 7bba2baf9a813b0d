#include "front/http/asio_server.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <system_error>
#include <vector>

#include "front/http/asio_loop.h"
#include "front/http/listener.h"
#include "front/http/server.h"
#include "process/log.h"

namespace pb::http {
namespace {

std::string endpointText(const asio::ip::tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// Accepts one connection after another on the calling thread's context.
class Acceptor {
 public:
  Acceptor(asio::io_context& context, asio::ip::tcp::acceptor& acceptor, std::vector<AsioLoop*> loops,
           SharedCap& cap)
      : context_(context),
        acceptor_(acceptor),
        loops_(std::move(loops)),
        cap_(cap),
        retry_(context),
        logTimer_(context) {
    asio::error_code ec;
    const asio::ip::tcp::endpoint local = acceptor_.local_endpoint(ec);
    listenAddr_ = endpointText(local);
    localPort_ = local.port();
  }

  void next() {
    // This thread does nothing but accept, so it may block here until there is room.
    cap_.awaitRoom();
    flushLogWhenDue();
    AsioLoop* loop = loops_[nextLoop_++ % loops_.size()];
    acceptor_.async_accept(loop->context(), peer_,
                           [this, loop](const asio::error_code& ec, asio::ip::tcp::socket s) {
                             accepted(ec, std::move(s), loop);
                           });
  }

  // Set when accepting has failed for good.
  const Status& outcome() const { return outcome_; }

 private:
  // Writes the log line about closed connections if it is due, and wakes for
  // the next one while the accept waits.
  void flushLogWhenDue() {
    const int waitMillis = cap_.flushLog();
    if (waitMillis < 0) return;
    // A wait armed before is cancelled: its handler sees the abort and stops.
    logTimer_.expires_after(std::chrono::milliseconds(waitMillis));
    logTimer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) flushLogWhenDue();
    });
  }

  void accepted(const asio::error_code& ec, asio::ip::tcp::socket socket, AsioLoop* loop) {
    if (ec) {
      const int err = ec.value();
      if (ec.category() == asio::system_category() && isConnectionAcceptError(err)) return next();
      // The same words as the epoll driver's server, so that the log reads alike.
      std::string what = "accept tcp " + listenAddr_ + ": accept4: " + systemReason(err);
      if (ec.category() != asio::system_category() || !isTemporaryAcceptError(err)) {
        outcome_ = Error{what, err};
        context_.stop();
        return;
      }
      delay_ = nextAcceptDelayMillis(delay_);
      stdLogf("http: Accept error: %s; retrying in %s", what.c_str(), formatDelay(delay_).c_str());
      retry_.expires_after(std::chrono::milliseconds(delay_));
      retry_.async_wait([this](const asio::error_code&) { next(); });
      return;
    }
    configureConnection(socket.native_handle());
    loop->adopt(std::move(socket), endpointText(peer_), localPort_);
    delay_ = 0;
    next();
  }

  asio::io_context& context_;
  asio::ip::tcp::acceptor& acceptor_;
  std::vector<AsioLoop*> loops_;
  SharedCap& cap_;
  asio::steady_timer retry_;
  asio::steady_timer logTimer_;
  asio::ip::tcp::endpoint peer_;
  std::string listenAddr_;
  uint16_t localPort_ = 0;
  size_t nextLoop_ = 0;
  int64_t delay_ = 0;
  Status outcome_ = Ok{};
};

}  // namespace

Status serveWithAsio(int listenFd, std::shared_ptr<const Handler> handler, size_t loopCount, SharedCap& cap) {
  // The loops serve for the rest of the process's life, so they are never freed.
  std::vector<AsioLoop*> loops;
  for (size_t i = 0; i < loopCount; ++i) {
    auto* loop = new AsioLoop(handler, cap);
    if (Status started = loop->start(); !started) return started;
    loops.push_back(loop);
  }
  // Asio reports a readiness set it cannot open by an exception, here only.
  try {
    asio::io_context context{1};
    asio::ip::tcp::acceptor acceptor(context);
    asio::error_code ec;
    acceptor.assign(asio::ip::tcp::v4(), listenFd, ec);
    if (ec) return Error{"serve: adopt listener: " + ec.message(), ec.value()};
    Acceptor accepting(context, acceptor, std::move(loops), cap);
    accepting.next();
    context.run();
    return accepting.outcome();
  } catch (const std::system_error& e) {
    return Error{std::string("serve: ") + e.what(), e.code().value()};
  }
}

}  // namespace pb::http
