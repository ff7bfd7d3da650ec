#include <malloc.h>

#include "platform/heap.hpp"

namespace platform {

void limit_heap_arenas(int arenas) { (void)mallopt(M_ARENA_MAX, arenas); }

void release_free_heap() { (void)malloc_trim(0); }

void give_back_large_blocks(std::size_t bytes) {
  // Setting the bound also ends the C library's raising of it.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

}  // namespace platform
