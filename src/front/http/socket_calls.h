// The system calls a driver makes one connection at a time, behind one seam so
// that a port to another system replaces this file and the submitters
// (submitter.h) instead of the protocol. Results are byte counts or -errno.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace pb::http {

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
// Sets an accepted connection's options: no delay for small writes, and
// keep-alive probes after 15 s idle, every 15 s, 9 of them.
void configureConnection(int fd);

}  // namespace pb::http
