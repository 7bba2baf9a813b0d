// Storage that idle connections give back, kept on their loop's thread for the
// next requests: without it a keep-alive client's every request would take its
// buffers from the allocator and give them back. An idle connection holds none;
// a thread keeps at most kKept of each kind.
#pragma once

#include <cstddef>
#include <utility>

namespace pb::http {

// `T` is a movable owner of storage (a block, a string, a vector); a default
// `T` owns none.
template <class T>
class ThreadSpares {
 public:
  static constexpr size_t kKept = 32;

  // A kept one, or a default T when none is kept.
  static T take() {
    Store& s = store();
    if (s.count == 0) return T();
    return std::move(s.items[--s.count]);
  }
  // Keeps `item` when there is room, frees it otherwise: either way `item`
  // owns nothing afterwards.
  static void give(T&& item) {
    Store& s = store();
    if (s.count < kKept) {
      s.items[s.count++] = std::move(item);
    } else {
      T gone = std::move(item);
    }
  }
  static size_t kept() { return store().count; }

 private:
  struct Store {
    T items[kKept];
    size_t count = 0;
  };
  static Store& store() {
    static thread_local Store s;
    return s;
  }
};

}  // namespace pb::http
