// Random bytes from the system's generator, for names that must not be guessed
// or collide (the boundary of a multipart answer).
#pragma once

#include <cstddef>

namespace pb {

// Fills `out` with up to `size` bytes from the system's generator, retrying
// after signals; returns how many it filled, fewer only when the generator
// cannot be read.
size_t fillRandomBytes(unsigned char* out, size_t size);

}  // namespace pb
