/*
 * Calls glibc's malloc_trim, keeping no spare padding at the heap's top.
 */
#include "talvo_relay/base/memory_trim.h"

#include <malloc.h>

namespace talvo_relay {

void giveBackMemory() { ::malloc_trim(0); }

}  // namespace talvo_relay
