/*
 * Sets how much free memory malloc keeps at the top of the heap before returning it to the system,
 * capped because mallopt takes an int.
 */
#include <malloc.h>
#include <pagebridge/base/process.h>

#include <climits>

namespace pb {

void keepFreedMemory(size_t bytes) {
  ::mallopt(M_TRIM_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
}

}  // namespace pb
