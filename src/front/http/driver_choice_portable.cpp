#include "front/http/asio_server.h"
#include "front/http/driver_choice.h"

namespace pb::http {

const DriverNames& builtDriverNames() {
  return portableDriverNames();
}

// The Asio driver is the only one: `io` names no other here.
Status serveWithDriver(int listenFd, std::shared_ptr<const Handler> handler, IoMode, size_t loops,
                       SharedCap& cap) {
  return serveWithAsio(listenFd, std::move(handler), loops, cap);
}

}  // namespace pb::http
