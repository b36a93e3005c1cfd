// On Windows the system owns the task allocator and the BSTRs; there is nothing to count.
#include "platform/com/com.h"

namespace orv::com {
long LiveTaskMemBlocks() { return 0; }
long LiveBstrs() { return 0; }
void FailTaskMemAfter(long) {}
}  // namespace orv::com
