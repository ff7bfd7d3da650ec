#include "kmr_common/config/machine_uid.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/system_hooks.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common"};

// A broken machine-id reader would otherwise log on every seal and open.
constexpr int kLoggedFailures = 30;

struct UidCell {
  std::mutex mu;
  std::optional<std::vector<uint8_t>> uid;
  std::atomic<int> failures{0};
};

UidCell& cell() {
  static auto* c = new UidCell;
  return *c;
}

}  // namespace

std::vector<uint8_t> get_machine_uid() {
  UidCell& c = cell();
  {
    std::lock_guard g(c.mu);
    if (c.uid) return *c.uid;
  }
  auto read = system_hooks().machine_id();
  if (read.ok()) {
    std::lock_guard g(c.mu);
    if (!c.uid) c.uid.emplace(read.value().begin(), read.value().end());
    return *c.uid;
  }
  if (c.failures.fetch_add(1) < kLoggedFailures) {
    KMR_LOG_ERROR(logger, "Failed to get machine uid: {}", read.error());
  }
  // Taken without the cell's lock: making a key pair may read files.
  return Config::get_key_pair().public_key;
}

void reset_machine_uid_cache() {
  UidCell& c = cell();
  std::lock_guard g(c.mu);
  c.uid.reset();
  c.failures = 0;
}

}  // namespace kmr_common::config
