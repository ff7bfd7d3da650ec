#include <malloc.h>

#include "platform/heap.hpp"

namespace platform {

void limit_heap_arenas(int arenas) { (void)mallopt(M_ARENA_MAX, arenas); }

void release_free_heap() { (void)malloc_trim(0); }

}  // namespace platform
