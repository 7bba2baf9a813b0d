// windows.h first: bcrypt.h takes its types from it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#include <pagebridge/base/random_bytes.h>

#include <algorithm>

namespace pb {

size_t fillRandomBytes(unsigned char* out, size_t size) {
  // The system's preferred generator, asked for at most what one call's count holds.
  constexpr size_t kMostPerCall = 1u << 30;
  size_t got = 0;
  while (got < size) {
    const size_t n = std::min(size - got, kMostPerCall);
    if (BCryptGenRandom(nullptr, out + got, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      break;
    got += n;
  }
  return got;
}

}  // namespace pb
