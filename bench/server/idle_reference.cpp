// The bare process the idle server is weighed against: it links libmarivolte
// as the host executable does (so the same libraries are loaded and their
// static set-up runs) and then only waits to be killed.
#include <unistd.h>

extern "C" bool veltrano_core_main();

int main(int argc, char**) {
  // Never true: the reference only links the entry, it does not run it.
  if (argc < 0) return veltrano_core_main() ? 0 : 1;
  for (;;) ::pause();
}
