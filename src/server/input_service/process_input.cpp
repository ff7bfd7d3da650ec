#include "server/input_service/process_input.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/platform/crash_handler.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/log/log_setup.hpp"
#include "platform/input.hpp"
#include "platform/input_block.hpp"
#include "platform/restore_keeper.hpp"
#include "platform/screen_lock.hpp"
#include "server/whiteboard_link.hpp"

namespace marivolte::server::input_service {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server::input_service"};

std::mutex g_mu;
std::unique_ptr<InputService> g_service;
std::atomic<InputService*> g_ptr{nullptr};
int g_interrupt_pipe[2] = {-1, -1};

// Owns the SIGINT reader thread: at process exit the handler goes back to
// the default, the pipe's write end closes, and the reader, seeing its end
// of file, returns and is joined.
struct InterruptReader {
  std::thread thread;
  ~InterruptReader() {
    if (!thread.joinable()) return;
    ::signal(SIGINT, SIG_DFL);
    const int w = std::exchange(g_interrupt_pipe[1], -1);
    if (w >= 0) ::close(w);
    thread.join();
    ::close(std::exchange(g_interrupt_pipe[0], -1));
  }
};
InterruptReader g_interrupt_reader;

void on_crash() {
  if (InputService* s = g_ptr.load()) s->release_side_modifiers();
}

void on_sigint(int) {
  const int saved = errno;
  const char b = 1;
  (void)!::write(g_interrupt_pipe[1], &b, 1);
  errno = saved;
}

kmr_common::Result<InputServiceDeps> platform_deps() {
  InputServiceDeps deps;
  KMR_TRY_ASSIGN(deps.injector, platform::make_input_injector());
  deps.make_poster = []() -> std::unique_ptr<vorix::Injector> {
    auto p = platform::make_input_injector();
    if (!p) return nullptr;
    return std::move(p).value();
  };
  deps.lock_screen = [] { return platform::logind_lock_sessions(); };
  deps.whiteboard = &process_whiteboard_input();
  if (auto r = platform::make_crash_key_release()) {
    deps.crash_release = std::move(r).value();
  } else {
    KMR_LOG_WARN(logger, "no crash release of held modifiers: {}", r.error());
  }
  return deps;
}

class ServiceInjector final : public connection::InputInjector {
 public:
  void set_event_marker(int64_t) override {}
  void recreate_event_source() override {
    if (InputService* s = g_ptr.load()) s->reset_raw_key_poster();
  }
  void mouse(const connection::MouseInput& m) override {
    if (InputService* s = g_ptr.load()) {
      s->handle_mouse(m.event, m.conn_id, m.peer_name, m.cursor_colour, m.inject, m.show_cursor);
    } else {
      dropped();
    }
  }
  void key(const kmr::KeyEvent& e) override {
    if (InputService* s = g_ptr.load()) {
      s->handle_key(e);
    } else {
      dropped();
    }
  }
  void pointer(const connection::PointerInput& p) override {
    if (InputService* s = g_ptr.load()) s->handle_pointer(p.event, p.conn_id);
  }

 private:
  void dropped() {
    if (!warned_.exchange(true)) KMR_LOG_WARN(logger, "no input service on this machine: the peer's input is dropped");
  }
  std::atomic<bool> warned_{false};
};

}  // namespace

kmr_common::Status init(std::function<kmr_common::Result<InputServiceDeps>()> make_deps) {
  std::lock_guard lk(g_mu);
  if (g_service) return kmr_common::ok_status();
  auto deps = make_deps ? make_deps() : platform_deps();
  if (!deps) return kmr_common::make_error("no input injection: " + deps.error());
  g_service = std::make_unique<InputService>(std::move(deps).value());
  g_service->start();
  g_ptr = g_service.get();
  base::platform::set_crash_hook(&on_crash);
  if (auto st = install_interrupt_handler([] {
        if (InputService* s = g_ptr.load()) s->fix_key_down_timeout_at_exit();
        // Not exit(): this is a side thread, and the process's statics
        // (the input service among them) must not be torn down under the others.
        kmr_common::log::finish_before_exit();
        std::_Exit(0);
      });
      !st) {
    // The program's own stop handler, installed first, lets the keys go.
    KMR_LOG_DEBUG(logger, "Failed to set Ctrl-C handler: {}", st.error());
  }
  return kmr_common::ok_status();
}

InputService* process_service() { return g_ptr.load(); }

std::shared_ptr<connection::InputInjector> connection_injector() {
  static const auto injector = std::make_shared<ServiceInjector>();
  return injector;
}

kmr_common::Status install_interrupt_handler(std::function<void()> on_interrupt) {
  struct sigaction old {};
  if (::sigaction(SIGINT, nullptr, &old) != 0) return kmr_common::make_error(std::strerror(errno));
  if (g_interrupt_pipe[0] >= 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
    return kmr_common::make_error("a handler is already installed");
  }
  if (::pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) return kmr_common::make_error(std::strerror(errno));
  g_interrupt_reader.thread = std::thread([fd = g_interrupt_pipe[0], fn = std::move(on_interrupt)] {
    char b = 0;
    for (;;) {
      const ssize_t n = ::read(fd, &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    fn();
  });
  struct sigaction sa {};
  sa.sa_handler = &on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) return kmr_common::make_error(std::strerror(errno));
  return kmr_common::ok_status();
}

namespace {

// The devices this server switched off, noted in its own private socket
// folder for a server started after it: one that died with them off (and
// its keeper with it) gives them back then. Gone with the folder at boot,
// as the X server's devices are.
std::filesystem::path blocked_note_path() {
  return std::filesystem::path(kmr_common::config::ConfigPaths::ipc_path("")).parent_path() / "input_blocked";
}

// Opened without following a link and without waiting on a FIFO; taken
// only when it is a regular file of this server's user. Anything else at the
// name is removed.
int open_blocked_note(int flags) {
  const auto path = blocked_note_path();
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return fd;
  ::close(fd);
  KMR_LOG_WARN(logger, "{} is not a note of this server's; removing it", path.string());
  (void)::unlink(path.c_str());
  errno = EPERM;
  return -1;
}

void write_blocked_note(const std::vector<uint16_t>& ids) {
  const auto path = blocked_note_path();
  const int fd = open_blocked_note(O_WRONLY | O_CREAT);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) {
    KMR_LOG_WARN(logger, "cannot note the blocked input devices in {}: {}", path.string(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  std::string text;
  for (const auto id : ids) text += std::to_string(id) + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    KMR_LOG_WARN(logger, "cannot note the blocked input devices in {}", path.string());
  }
  ::close(fd);
}

std::vector<uint16_t> read_blocked_note() {
  std::vector<uint16_t> ids;
  const int fd = open_blocked_note(O_RDONLY);
  if (fd < 0) return ids;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string_view rest(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    unsigned id = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (ec == std::errc() && end == line.data() + line.size() && id <= 0xFFFF) ids.push_back(static_cast<uint16_t>(id));
  }
  return ids;
}

// The connections that hold the local input blocked, the devices' switch,
// and the keeper that switches them on should this process die first.
struct LocalInputBlock {
  std::mutex mu;
  std::set<int32_t> holders;
  std::unique_ptr<platform::InputBlocker> blocker;
  std::unique_ptr<platform::RestoreKeeper> keeper;
  std::vector<uint16_t> noted;
};
LocalInputBlock& local_input_block() {
  static LocalInputBlock b;
  return b;
}

// This executable's "--input-keeper".
const std::vector<std::string>& keeper_command() {
  static const std::vector<std::string> argv{"/proc/self/exe", "--input-keeper"};
  return argv;
}

std::string display_name() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr ? d : "";
}

}  // namespace

kmr_common::Status block_local_input(int32_t conn_id, bool block) {
  auto& b = local_input_block();
  std::lock_guard lock(b.mu);
  if (block) {
    if (!b.blocker) {
      KMR_TRY_ASSIGN(b.blocker, platform::make_input_blocker());
    }
    // Before anything goes off: its keeper, and the note for a later server.
    if (!b.keeper) {
      KMR_TRY_ASSIGN(b.keeper, platform::RestoreKeeper::start(keeper_command(), display_name(), "blocking input"));
    }
    if (auto now = platform::local_input_devices({}); now.ok()) {
      for (const auto id : *now) {
        if (std::find(b.noted.begin(), b.noted.end(), id) == b.noted.end()) b.noted.push_back(id);
      }
      write_blocked_note(b.noted);
    }
    // Also when already held: devices plugged in since are blocked too.
    if (auto st = b.blocker->block(); !st.ok()) {
      if (b.holders.empty()) {
        (void)b.blocker->unblock();
        b.keeper->release();
        b.keeper.reset();
      }
      return st;
    }
    b.holders.insert(conn_id);
    return {};
  }
  if (b.holders.erase(conn_id) == 0 || !b.holders.empty() || !b.blocker) return {};
  auto st = b.blocker->unblock();
  // What could not be switched on here, the keeper and the note still try.
  if (st.ok()) {
    if (b.keeper) b.keeper->release();
    std::error_code ec;
    std::filesystem::remove(blocked_note_path(), ec);
    b.noted.clear();
  }
  b.keeper.reset();
  return st;
}

kmr_common::Status enable_input_left_blocked() {
  const auto ids = read_blocked_note();
  if (ids.empty()) return {};
  KMR_LOG_WARN(logger, "an earlier server ended with local input blocked; enabling {} devices", ids.size());
  KMR_TRY(platform::enable_input_devices({}, ids));
  std::error_code ec;
  std::filesystem::remove(blocked_note_path(), ec);
  return {};
}

std::filesystem::path blocked_input_note_path() { return blocked_note_path(); }

}  // namespace marivolte::server::input_service
