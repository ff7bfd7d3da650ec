#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

#include "kmr_common/log/log.hpp"
#include "platform_base/linux/logind_bus.hpp"
#include "platform/wake_lock.hpp"

namespace platform {

namespace {

using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;

constexpr const char* kWhy = "An incoming remote session is active";

const kmr_common::log::Logger logger{"vuzadozedid::platform"};

class LogindWakeLock final : public SystemWakeLock {
 public:
  LogindWakeLock(std::string who, std::string address) : who_(std::move(who)), address_(std::move(address)) {}
  ~LogindWakeLock() override { release(); }

  Status take(bool display) override {
    KMR_LOG_INFO(logger, "new wakelock, require display on: {}", display);
    KMR_TRY_ASSIGN(int fd, inhibit(display));
    release();
    fd_ = fd;
    return kmr_common::ok_status();
  }
  Status set_display(bool display) override {
    if (fd_ < 0) return make_error("no wake lock is held");
    return take(display);
  }
  void release() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  Result<int> inhibit(bool display) {
    auto opened = logind::open_bus(address_);
    if (!opened) return make_error("no wake lock: cannot reach logind (" + opened.error() + ")");
    sd_bus* bus = opened->get();
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "Inhibit", &err, &reply, "ssss", display ? "sleep:idle" : "sleep", who_.c_str(), kWhy,
                           "block");
    std::string failure;
    int fd = -1;
    if (r < 0) {
      failure = err.message != nullptr ? err.message : std::strerror(-r);
    } else {
      int held = -1;
      if ((r = sd_bus_message_read(reply, "h", &held)) < 0) failure = std::strerror(-r);
      // The reply owns its descriptor: keep a copy of our own.
      else if ((fd = ::fcntl(held, F_DUPFD_CLOEXEC, 3)) < 0) failure = std::strerror(errno);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    if (fd < 0) return make_error("no wake lock: logind refused the inhibitor (" + failure + ")");
    return fd;
  }

  std::string who_;
  std::string address_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<SystemWakeLock> logind_wake_lock(std::string who, std::string bus_address) {
  return std::make_unique<LogindWakeLock>(std::move(who), std::move(bus_address));
}

}  // namespace platform
