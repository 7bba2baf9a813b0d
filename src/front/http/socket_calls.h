// The system calls a driver makes one connection at a time, behind one seam so
// that a port to another system replaces this file and the submitters
// (submitter.h) instead of the protocol. Results are byte counts or -errno.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace pb::http {

// Takes one waiting connection off the listener, close-on-exec and
// non-blocking: its descriptor, or -errno (-EAGAIN when none waits). `peer`
// receives its address, "IP:PORT".
int acceptConnection(int listenFd, std::string* peer);

// Waits until a connection waits on the listener, at most `millis` ms (-1: no limit).
void awaitConnection(int listenFd, int millis);

// Receives into `at`, never waiting.
long receiveSome(int fd, char* at, size_t room);
// Sends the pieces, never waiting and never raising SIGPIPE. With `more`, the
// system may hold a short last packet back for the bytes sent next.
long sendPieces(int fd, const iovec* pieces, int count, bool more = false);
// Sends up to `count` bytes of `file` from `*offset` with sendfile(2), moving the offset.
long sendFileSome(int socket, int file, int64_t* offset, int64_t count);
// Whether sendfile cannot read this file at all (a copy through memory must do).
bool sendFileUnsupported(long result);
void shutdownWrite(int fd);
// Whether the socket holds received bytes not yet read.
bool hasUnreadBytes(int fd);
void closeDescriptor(int fd);

}  // namespace pb::http
