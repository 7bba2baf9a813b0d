// How this program uses Asio: standalone (no Boost), with its implementation
// compiled once, in asio_impl.cpp. Every file that includes an Asio header
// includes this first, so that all of them agree.
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_SEPARATE_COMPILATION
#define ASIO_SEPARATE_COMPILATION
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif
