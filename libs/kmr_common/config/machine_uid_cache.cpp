#include "kmr_common/config/machine_uid_cache.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "kmr_common/log/log.hpp"

namespace kmr_common::config {

namespace {

const log::Logger logger{"kmr_common"};

// Enough to show a broken source without filling the log for the whole process life.
constexpr int kLoggedFailures = 30;

std::string effective_account_name() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr || !out->pw_name)
    return "Unknown";
  return out->pw_name;
}

}  // namespace

std::string MachineUid::get() {
  std::call_once(startup_, [this] {
    std::string name = source_.account_name ? source_.account_name() : effective_account_name();
    while (!name.empty() && name.back() == '\0') name.pop_back();
    int attempts = name == "root" ? 16 : 8;
    for (int i = 0; i < attempts; ++i) {
      auto r = source_.read();
      if (r.ok()) {
        std::lock_guard g(mu_);
        cached_ = std::move(r).value();
        return;
      }
      KMR_LOG_ERROR(logger, "Failed to get machine uid in macOS retry #{}: {}", i, r.error());
      if (source_.pause) source_.pause(std::chrono::milliseconds(50));
    }
  });
  {
    std::lock_guard g(mu_);
    if (cached_) return *cached_;
  }
  auto r = source_.read();
  if (r.ok()) {
    std::lock_guard g(mu_);
    if (!cached_) cached_ = std::move(r).value();
    return *cached_;
  }
  if (failures_.fetch_add(1) < kLoggedFailures) KMR_LOG_ERROR(logger, "Failed to get machine uid: {}", r.error());
  return source_.fallback ? source_.fallback() : std::string();
}

Result<std::string> read_system_machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream f(path);
    std::string id;
    if (f && std::getline(f, id)) {
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ' || id.back() == '\r')) id.pop_back();
      if (!id.empty()) return id;
    }
  }
  return make_error("no readable machine id in /etc/machine-id or /var/lib/dbus/machine-id");
}

}  // namespace kmr_common::config
