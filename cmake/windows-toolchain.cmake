# Cross-builds the Windows programs on Linux with Debian's MinGW-w64 (the
# posix-threads g++, for std::thread and std::mutex), linked statically so that
# an .exe needs no DLL beyond Windows' own. Targets whose entry point is
# wmain (arguments in UTF-16) link with -municode.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Headers and libraries from the MinGW tree alone, never Linux's /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10's interfaces (the POSIX-semantics rename among them); Asio warns without it.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Asio is header-only: its headers alone, copied from libasio-dev into a folder
# of their own under the build folder, go on the include path.
get_property(PB_IN_TRY_COMPILE GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT PB_IN_TRY_COMPILE)
  set(PB_ASIO_INCLUDE_DIR ${CMAKE_BINARY_DIR}/asio-include)
  if(NOT EXISTS ${PB_ASIO_INCLUDE_DIR}/asio.hpp AND EXISTS /usr/include/asio.hpp)
    file(COPY /usr/include/asio.hpp /usr/include/asio DESTINATION ${PB_ASIO_INCLUDE_DIR})
  endif()
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${PB_ASIO_INCLUDE_DIR})
endif()

# Programs built here run under Wine (scripts/wine-run.sh: a prefix of its own
# under the build folder), for test discovery as for the tests themselves.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
