// The process heap: how many allocation arenas its threads share. The C
// library gives each thread that meets a busy arena one of its own (up to
// eight per core), and a server with some thirty mostly idle threads then
// holds tens of MB of freed memory it never returns. The C library fixes the
// limit when it makes its first extra arena: call before any thread starts.
// Where the C library has no such setting it does nothing.
#pragma once

namespace platform {

void limit_heap_arenas(int arenas);

}  // namespace platform
