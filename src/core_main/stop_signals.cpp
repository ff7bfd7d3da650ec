#include "core_main/stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/process.hpp"
#include "ipc/ipc_fs.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/log/log_setup.hpp"
#include "server/input_service/process_input.hpp"

namespace marivolte::core_main {

static const kmr_common::log::Logger logger{"vuzadozedid::core_main"};

namespace {

int g_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  // Only this is safe in a handler; the stopper thread does the rest.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
}

}  // namespace

void remove_own_pid_files(const std::filesystem::path& ipc_folder) {
  std::error_code ec;
  const auto self = static_cast<uint32_t>(::getpid());
  for (const auto& e : std::filesystem::directory_iterator(ipc_folder, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".pid") || ipc::ipc_fs::read_pid_file(e.path().string()) != self) continue;
    std::filesystem::remove(ipc_folder / name.substr(0, name.size() - 4), ec);
    std::filesystem::remove(e.path(), ec);
  }
}

void remove_own_sockets_at_exit() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  // Named now: at exit the settings that name the folder may be gone.
  static const std::filesystem::path folder = kmr_common::config::ipc_dir(::geteuid(), "");
  std::atexit([] { remove_own_pid_files(folder); });
}

void end_cleanly_on_stop_signals() {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  try {
    std::thread([] {
      unsigned char sig = 0;
      while (::read(g_pipe[0], &sig, 1) != 1) {
      }
      KMR_LOG_INFO(logger, "stopping on {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
      // Keys a peer holds down on this screen are let go before the end.
      if (auto* input = server::input_service::process_service()) input->fix_key_down_timeout_at_exit();
      remove_own_pid_files(kmr_common::config::ipc_dir(::geteuid(), ""));
      common::remove_update_temp(common::update_staging_dir());
      kmr_common::log::finish_before_exit();
      ::_exit(0);
    }).detach();
  } catch (const std::system_error&) {
    return;  // the default dispositions stay
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace marivolte::core_main
