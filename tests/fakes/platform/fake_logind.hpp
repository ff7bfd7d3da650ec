// A private D-Bus daemon with a logind stand-in that answers Inhibit as logind
// does: it returns one end of a pipe and keeps the other, so the inhibitor
// lasts until the caller closes its descriptor. LockSessions is counted. It
// also knows one session, "c1", whose LockedHint the test sets (GetSession
// answers its object for "c1" and an error for any other id). The daemon runs in a process
// group of its own; the destructor stops the loop, kills it and removes its
// folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace marivolte::testing {

class FakeLogind {
 public:
  struct Inhibitor {
    std::string what, who, why, mode;
    int held = -1;  // our end of the pipe: hung up once the caller lets go
  };

  FakeLogind() {
    char tmpl[] = "/tmp/fake-logind-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string socket = dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      const std::string conf = "--config-file=" + dir_ + "/bus.conf";
      ::execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (daemon_ < 0) return;
    ::setpgid(daemon_, daemon_);
    address_ = "unix:path=" + socket;
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_negotiate_fds(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 kVtable, this) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, kSessionPath, "org.freedesktop.login1.Session", kSessionVtable,
                                 this) < 0) {
      return;
    }
    ready_ = true;
    loop_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~FakeLogind() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    sd_bus_flush_close_unref(bus_);
    for (auto& i : inhibitors_)
      if (i.held >= 0) ::close(i.held);
    if (daemon_ > 0) {
      ::kill(-daemon_, SIGKILL);
      int st = 0;
      ::waitpid(daemon_, &st, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ready() const { return ready_; }
  void set_locked(bool locked) { locked_ = locked; }
  const std::string& address() const { return address_; }
  std::vector<Inhibitor> inhibitors() const {
    std::lock_guard lock(mu_);
    return inhibitors_;
  }
  // Whether at least n LockSessions calls came within `wait`.
  bool locked(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return lock_cv_.wait_for(lock, wait, [&] { return locks_ >= n; });
  }
  size_t locks() const {
    std::lock_guard lock(mu_);
    return locks_;
  }
  // Whether the n-th inhibitor was let go within `wait`. The bus daemon
  // passes the descriptor on and closes its own copy a moment later, so a
  // release is awaited, never sampled.
  bool released(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      if (n >= inhibitors_.size()) return false;
      fd = inhibitors_[n].held;
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;  // readable: every write end is gone
  }

 private:
  static int on_inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* f = static_cast<FakeLogind*>(self);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(f->mu_);
      f->inhibitors_.push_back({what, who, why, mode, p[0]});
    }
    r = sd_bus_reply_method_return(m, "h", p[1]);
    ::close(p[1]);
    return r;
  }
  static int on_get_session(sd_bus_message* m, void*, sd_bus_error* error) {
    const char* id = nullptr;
    int r = sd_bus_message_read(m, "s", &id);
    if (r < 0) return r;
    if (std::string(id) != "c1")
      return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session '%s' known", id);
    return sd_bus_reply_method_return(m, "o", kSessionPath);
  }
  static int on_locked_hint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                            sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<int>(static_cast<FakeLogind*>(self)->locked_.load()));
  }
  static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";
  static int on_lock_sessions(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* f = static_cast<FakeLogind*>(self);
    {
      std::lock_guard lock(f->mu_);
      ++f->locks_;
    }
    f->lock_cv_.notify_all();
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetSession", "s", "o", on_get_session, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("LockSessions", "", "", on_lock_sessions, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kSessionVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LockedHint", "b", on_locked_hint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END,
  };
  std::atomic<bool> locked_{false};

  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  mutable std::mutex mu_;
  mutable std::condition_variable lock_cv_;
  std::vector<Inhibitor> inhibitors_;
  size_t locks_ = 0;
};

}  // namespace marivolte::testing
