// veltrano: the host executable. It calls the core's entry first; the core
// runs process modes and one-shot commands itself and ends the process, or
// returns true when the UI is to start here.
#include <cstdio>

extern "C" bool veltrano_core_main();

int main() {
  if (!veltrano_core_main()) return 1;
  // The UI is not part of this build yet.
  std::printf("Veltrano: the user interface is not available in this build\n");
  return 0;
}
