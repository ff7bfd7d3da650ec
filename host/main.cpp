// veltrano: the host executable. It will load libmarivolte, call
// veltrano_core_main first and then run the UI with the returned arguments.
#include <cstdio>
#include <cstring>

#ifndef VELTRANO_VERSION
#define VELTRANO_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("Veltrano %s\n", VELTRANO_VERSION);
  return 0;
}
