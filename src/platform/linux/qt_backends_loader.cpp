#include <dlfcn.h>

#include <string>

#include "platform/qt_backends.hpp"

namespace platform::qt_backends {

namespace {

struct Loaded {
  const Backends* backends = nullptr;
  std::string error;
};

std::string last_dl_error(const char* fallback) {
  const char* e = ::dlerror();
  return e != nullptr ? e : fallback;
}

Loaded open_module(const std::string& file) {
  // Local: the module's Qt symbols stay out of the process's global scope.
  // Never closed: Qt's own clean-up runs at exit and needs its code mapped.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return {nullptr, "cannot load the Qt backends (" + file + "): " + last_dl_error("not found")};
  }
  ::dlerror();
  void* sym = ::dlsym(handle, kEntryName);
  if (sym == nullptr) {
    return {nullptr, std::string("the Qt backends module has no entry ") + kEntryName + ": " +
                         last_dl_error("not found")};
  }
  const Backends* b = reinterpret_cast<Entry>(sym)();
  if (b == nullptr || b->abi_version != kAbiVersion || b->run_tray == nullptr || b->run_whiteboard == nullptr) {
    return {nullptr, "the Qt backends module is from another build (version " +
                         std::to_string(b != nullptr ? b->abi_version : 0) + ", expected " +
                         std::to_string(kAbiVersion) + ")"};
  }
  return {b, {}};
}

}  // namespace

kmr_common::Result<const Backends*> load_qt_backends() {
  static const Loaded loaded = open_module(kModuleFile);
  if (loaded.backends == nullptr) return kmr_common::make_error(loaded.error);
  return loaded.backends;
}

kmr_common::Result<const Backends*> testing::open_module(const std::string& file) {
  const Loaded loaded = qt_backends::open_module(file);
  if (loaded.backends == nullptr) return kmr_common::make_error(loaded.error);
  return loaded.backends;
}

}  // namespace platform::qt_backends
