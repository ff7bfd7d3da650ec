// Shared modules: code whose libraries (FFmpeg, libvpx, libaom, ...) an idle
// process never needs is built as a module beside libmarivolte and opened on
// first use, so those libraries are neither mapped nor relocated at start.
//
// A module exports one C entry point taking the ModuleHost and returning its
// factory object (an abstract class of the group, which outlives the call:
// modules are never unloaded). Calls into the factory never throw; failures
// come back as Result errors.
//
// open_module() is called by the group's accessor on first use; it looks for
// the file beside the object holding this code (the install root's lib
// folder), then in the build tree's module folder, opens it once per process
// and keeps the answer, a failure included ("not available on this machine"
// drops the group for the process). A module is opened local (its symbols
// stay out of the process's scope) unless asked global, and never closed: its
// factories, and the clean-up its libraries run at exit, need its code
// mapped. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kmr_common/base/result.hpp"

namespace kmr_common::module {

// Bumped whenever ModuleHost or a factory's layout changes; a module of another
// version is refused.
inline constexpr uint32_t kModuleAbi = 1;

// What the core lends a module: its logging, so a module's lines pass the
// core's filter and sinks (the module has no logging state of its own).
struct ModuleHost {
  uint32_t abi = kModuleAbi;
  bool (*log_enabled)(int level, const char* target, size_t target_size) noexcept = nullptr;
  void (*log_write)(int level, const char* target, size_t target_size, int line, const char* msg,
                    size_t msg_size) noexcept = nullptr;
};

// The entry point's type: the factory object, or null when the module refuses
// the host (one of another build).
using ModuleEntry = const void* (*)(const ModuleHost* host);

// global: the module's symbols join the process's scope, for code that finds
// an entry by name in the process's image (the UI's texture plugin).
enum class Scope { local, global };

// The factory of module file (e.g. "libmarivolte_vpx.so") from its entry point.
kmr_common::Result<const void*> open_module(const std::string& file, const std::string& entry,
                                            Scope scope = Scope::local);

// Module side: whether the host is of this build; every entry point refuses
// another.
inline bool host_of_this_build(const ModuleHost* host) { return host != nullptr && host->abi == kModuleAbi; }

// Module side: installs the host's logging; the entry point calls it first.
// False for a host of another ABI.
bool adopt_host(const ModuleHost* host);

}  // namespace kmr_common::module
