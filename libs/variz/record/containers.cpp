/*
 * Fetches the container factory from its separately loaded module.
 */
#include "variz/record/containers.hpp"

#include "kmr_common/module/shared_module.hpp"

namespace variz::record {

kmr_common::Result<const Containers*> containers() {
  KMR_TRY_ASSIGN(const void* f, kmr_common::module::open_module(kContainersModule, kContainersEntry));
  // The entry must yield a Containers pointer, since void* carries no type.
  return static_cast<const Containers*>(f);
}

}  // namespace variz::record
