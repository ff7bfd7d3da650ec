// The SIGSEGV handler of every core process: writes the crashing thread's
// stack to a marker file (and stderr), calls the crash hook, and re-raises
// the signal with the default action so the exit shows the crash.
//
// The handler does only async-signal-safe work: the marker descriptor is
// opened at install, the stack goes out with backtrace_symbols_fd and write.
// The rest (reading symbol names, switching to software rendering or turning
// the hardware codecs off, logging) happens at the next start, when
// install_crash_handler finds the marker left behind.
//
// Lifecycle: the core's entry calls install_crash_handler once per process,
// after reading its arguments. set_crash_hook may be called at any time from
// any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace base::platform {

// Called in the signal context right before the process ends; must itself be
// safe there. Replaces an earlier hook; nullptr clears it.
using CrashHook = void (*)();
void set_crash_hook(CrashHook hook);

using SetOption = std::function<void(const std::string& key, const std::string& value)>;

// Applies and clears a marker left by an earlier crash (through set_option),
// then opens the marker for this process and installs the handler.
kmr_common::Status install_crash_handler(const std::filesystem::path& marker, const SetOption& set_option);

// What a crashed stack says about the drivers in it.
struct CrashFindings {
  bool software_render = false;  // "allow-always-software-render" = "Y"
  bool disable_hwcodec = false;  // "enable-dadodur" = "N"
  friend bool operator==(const CrashFindings&, const CrashFindings&) = default;
};
CrashFindings scan_crash_stack(const std::vector<std::string>& symbol_names);

// The demangled symbol names of backtrace_symbols lines ("file(sym+0x1) [0x2]").
std::vector<std::string> symbol_names(std::string_view marker_text);

}  // namespace base::platform
