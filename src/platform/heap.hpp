// The process heap: how many allocation arenas its threads share. The C
// library gives each thread that meets a busy arena one of its own (up to
// eight per core), and a server with some thirty mostly idle threads then
// holds tens of MB of freed memory it never returns. The C library fixes the
// limit when it makes its first extra arena: call before any thread starts.
// Where the C library has no such setting it does nothing.
//
// release_free_heap() hands the free pages inside the arenas back to the
// system: a peer that moved tens of MB through the server leaves them
// scattered between live blocks, where the heap's own trimming at its top
// never reaches. Call when a big user of memory ends (a logged-in
// connection), not per message: it walks every arena under its lock.
//
// give_back_large_blocks(bytes) gives every block of at least `bytes` pages
// of its own, returned to the system when the block is freed. The C library
// otherwise raises that bound to the largest block freed so far, and then
// keeps picture-sized blocks (a decoder's frames and planes) inside its
// arenas once they are freed: a session window decoding AV1 held some 34 MiB
// that way. Any time; it applies to the blocks allocated after it.
#pragma once

#include <cstddef>

namespace platform {

void limit_heap_arenas(int arenas);
void release_free_heap();
void give_back_large_blocks(std::size_t bytes);

}  // namespace platform
