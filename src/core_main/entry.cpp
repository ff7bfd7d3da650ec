#include "core_main/entry.hpp"

#include "common/thread_entries.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "client/clipboard_client_loop.hpp"
#include "common/process.hpp"
#include "common/process_args.hpp"
#include "core_main/core_main.hpp"
#include "core_main/stop_signals.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/gui_process.hpp"
#include "platform/heap.hpp"
#include "platform_base/system_commands.hpp"
#include "ui_cm_interface/connection_manager.hpp"
#include "ux/bridge.hpp"
#include "ux_ffi/frame.hpp"

namespace marivolte::core_main {

static const kmr_common::log::Logger ux_logger{"vuzadozedid::ux"};
// Heap arenas shared by a server's threads: two keep an idle server's memory
// near its live data; more buy nothing for its few busy threads.
constexpr int kServerHeapArenas = 2;
// Blocks from this size on are handed back when freed in the other processes
// (the windows): a decoder's frames and planes are larger, its per-frame
// scratch smaller.
constexpr std::size_t kWindowLargeBlock = 256 * 1024;

void capture_me_through_this_program() {
  ux::bridge().capture_me = [](const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) -> kmr_common::Result<platform::CommandOutput> {
    const auto exe = common::current_exe();
    if (!exe) return kmr_common::make_error("cannot find this program's executable");
    std::vector<std::string> argv{exe->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::make_system_commands()->capture(argv, timeout);
  };
}

int run_entry(CoreMainEnv& env) {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    *env.err << "Failed to ignore SIGPIPE: " << std::strerror(errno) << "\n";
    return 1;
  }
  auto r = core_main(env);
  if (!r.ok()) {
    *env.err << "Command failed: " << r.error() << "\n";
    KMR_LOG_ERROR(ux_logger, "Command failed: {}", r.error());
    return 1;
  }
  if (std::holds_alternative<Done>(*r)) return 0;
  if (const auto* f = std::get_if<Failed>(&*r)) return f->status;
  return -1;
}

}  // namespace marivolte::core_main

extern "C" bool veltrano_core_main() {
  int status = 1;
  try {
    auto env = marivolte::core_main::process_env();
    // The arena limit is fixed when the first extra arena is made: a server
    // sets it before any thread of its own exists.
    if (std::find(env.args.begin(), env.args.end(), "--server") != env.args.end()) {
      platform::limit_heap_arenas(marivolte::core_main::kServerHeapArenas);
    } else {
      platform::give_back_large_blocks(marivolte::core_main::kWindowLargeBlock);
    }
    marivolte::core_main::end_cleanly_on_stop_signals();
    marivolte::core_main::capture_me_through_this_program();
    status = marivolte::core_main::run_entry(env);
    marivolte::core_main::remove_own_sockets_at_exit();
  } catch (const std::exception& e) {
    std::cerr << "Command failed: " << e.what() << "\n";
    status = 1;
  } catch (...) {
    std::cerr << "Command failed: unexpected error\n";
    status = 1;
  }
  if (status < 0) return true;
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

extern "C" void veltrano_core_adopt_args(int count, const char* const* args) {
  std::vector<std::string> kept;
  for (int i = 0; i < count; ++i) kept.emplace_back(args[i] == nullptr ? "" : args[i]);
  marivolte::common::adopt_process_args(std::move(kept));
}

extern "C" void veltrano_set_gui_quit_hook(void (*hook)(void)) {
  std::function<void()> f;
  if (hook != nullptr) f = [hook] { hook(); };
  platform::set_quit_gui_hook(f);
  marivolte::ui_cm_interface::ConnectionManager::process().set_quit_hook(f);
}

extern "C" void veltrano_end_core_threads(void) {
  marivolte::common::join_owned_threads();
  marivolte::ux_ffi::stop_bridge_pools();
  // Ended while what it reads is still alive, not by the process's exit.
  marivolte::client::stop_client_clipboard_loop();
}
