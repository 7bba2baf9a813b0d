// Asio's implementation, compiled once for the whole program (asio_config.h).
#include <asio/impl/src.hpp>

#include "front/http/asio_config.h"
