#include "kmr_common/module/shared_module.hpp"
#include "platform/qt_backends.hpp"

namespace platform::qt_backends {

kmr_common::Result<const Backends*> load_qt_backends() {
  KMR_TRY_ASSIGN(const void* table, kmr_common::module::open_module(kModuleFile, kEntryName));
  return static_cast<const Backends*>(table);
}

}  // namespace platform::qt_backends
