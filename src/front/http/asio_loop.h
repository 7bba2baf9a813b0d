// The portable driver's event loop: one Asio io_context on a thread of its own,
// serving each connection it is handed to its end through its protocol
// (protocol.h) and output queue, like the epoll loop (event_loop.h) but with
// Asio's readiness waits and socket calls only, so that it runs wherever Asio
// does. File ranges are read and sent as bytes; no Linux-only call is made.
// Every connection keeps the process's cap on connections (shared_cap.h).
#pragma once

#include <pagebridge/base/result.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "front/http/response.h"
#include "front/http/shared_cap.h"

namespace pb::http {

class AsioLoop {
 public:
  AsioLoop(std::shared_ptr<const Handler> handler, SharedCap& cap);
  AsioLoop(const AsioLoop&) = delete;
  AsioLoop& operator=(const AsioLoop&) = delete;

  // Opens the loop's readiness set and starts its thread, which runs for the
  // rest of the process's life.
  Status start();
  // The context sockets for this loop are accepted on.
  asio::io_context& context() { return context_; }
  // Serves `socket`, a connection accepted on context(), until it ends. Safe
  // from any thread; the connection is counted by the cap before this returns.
  void adopt(asio::ip::tcp::socket socket, std::string remoteAddr, uint16_t localPort);

  struct Connection;
  // Closes the connection at once, whatever it was doing (its stream detached,
  // its files closed). Loop thread only.
  void closeConnection(Connection& c);

 private:
  using Owned = std::list<std::shared_ptr<Connection>>;

  void serve(Connection& c);
  void receive(Connection& c);
  void send(Connection& c);
  void settle(Connection& c);
  void end(Connection& c);
  void dropInput(Connection& c);
  void schedule(Connection& c);
  void awaitReadable(Connection& c);
  void awaitWritable(Connection& c);
  void attachStream(Connection& c);
  // Tells the cap how `c` stands, when that has changed since it was last told.
  void report(Connection& c);
  // The cap named `c` for closing and the request has come to the loop.
  void closeNamed(Connection& c);

  std::shared_ptr<const Handler> handler_;
  SharedCap& cap_;
  // One thread runs the context, so Asio may skip its own locking.
  asio::io_context context_{1};
  // Every open connection, oldest first; a connection leaves when it closes.
  Owned connections_;
};

}  // namespace pb::http
