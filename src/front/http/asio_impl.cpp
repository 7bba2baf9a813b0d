// Asio's implementation, compiled once for the whole program: every file is
// built with ASIO_STANDALONE (no Boost) and ASIO_SEPARATE_COMPILATION, set for
// the core library in CMakeLists.txt, so that all of them agree.
#if !defined(ASIO_STANDALONE) || !defined(ASIO_SEPARATE_COMPILATION)
#error "Asio is used standalone, with its implementation in this file alone"
#endif

#include <asio/impl/src.hpp>
