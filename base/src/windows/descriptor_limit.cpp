#include <pagebridge/base/descriptor_limit.h>

namespace pb {

Result<uint64_t> raiseDescriptorLimit() {
  // Windows has no per-process limit to raise; what bounds the files open at
  // once is the C runtime's table of descriptors (NativeFile is one of them):
  // 8192 in the Universal C runtime, 2048 (64 blocks of 32) in msvcrt.
#ifdef _UCRT
  return uint64_t{8192};
#else
  return uint64_t{2048};
#endif
}

}  // namespace pb
