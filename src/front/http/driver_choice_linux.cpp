/*
 * Ties the Linux build to its name table and sends Asio mode to the Asio driver, plain and ring
 * modes to the epoll loops.
 */
#include "front/http/asio_server.h"
#include "front/http/driver_choice.h"
#include "front/http/epoll_server.h"

namespace pb::http {

const DriverNames& builtDriverNames() {
  return linuxDriverNames();
}

Status serveWithDriver(int listenFd, std::shared_ptr<const Handler> handler, IoMode io, size_t loops,
                       SharedCap& cap) {
  if (io == IoMode::Asio) return serveWithAsio(listenFd, std::move(handler), loops, cap);
  return serveWithEventLoops(listenFd, std::move(handler), io, loops, cap);
}

}  // namespace pb::http
