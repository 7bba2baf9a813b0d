// When the serving thread last read requests, on one count shared by every
// thread. An answer kept in memory compares it with its last look at the
// files' changes: a look that began after the request was read saw every change
// completed before it, so further looks for that request add nothing.
#pragma once

#include <cstdint>

namespace pb::http {

// A new moment, later than every one drawn before it, on any thread.
uint64_t nextMoment();

// Called by a driver once the requests it is about to answer have been read.
void noteRequestsRead();

// The moment drawn after this thread last read requests; the largest value
// when it never did, so that a thread without a driver always looks again.
uint64_t requestsReadAt();

}  // namespace pb::http
