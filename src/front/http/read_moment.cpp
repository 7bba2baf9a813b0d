#include "front/http/read_moment.h"

#include <atomic>
#include <limits>

namespace pb::http {
namespace {

std::atomic<uint64_t> moments{1};
thread_local uint64_t readAt = std::numeric_limits<uint64_t>::max();

}  // namespace

uint64_t nextMoment() {
  return moments.fetch_add(1);
}

void noteRequestsRead() {
  readAt = nextMoment();
}

uint64_t requestsReadAt() {
  return readAt;
}

}  // namespace pb::http
