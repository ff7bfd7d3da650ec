// The probe as another build makes it: it wants the next module ABI, so it
// refuses this build's host, as adopt_host does for a mismatch.
#include "kmr_common/module/shared_module.hpp"

extern "C" __attribute__((visibility("default"))) const void* veltrano_module_probe(
    const kmr_common::module::ModuleHost* host) {
  if (host == nullptr || host->abi != kmr_common::module::kModuleAbi + 1) return nullptr;
  static const int table = 0;
  return &table;
}
