#include "kmr_common/config/machine_uid.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/machine_uid_cache.hpp"
#include "kmr_common/config/system_hooks.hpp"

namespace kmr_common::config {
namespace {

std::unique_ptr<MachineUid> make_uid() {
  return std::make_unique<MachineUid>(MachineUidSource{
      .read = [] { return system_hooks().machine_id(); },
      // Taken without any lock of the cache: making a key pair may read files.
      .fallback =
          [] {
            const auto pk = Config::get_key_pair().public_key;
            return std::string(pk.begin(), pk.end());
          },
      .account_name = nullptr,
      .pause = [](std::chrono::milliseconds d) { system_hooks().pause(d); },
  });
}

struct UidCell {
  std::mutex mu;
  std::shared_ptr<MachineUid> uid = make_uid();
};

UidCell& cell() {
  static auto* c = new UidCell;  // never destroyed: used during exit
  return *c;
}

std::shared_ptr<MachineUid> current() {
  UidCell& c = cell();
  std::lock_guard g(c.mu);
  return c.uid;
}

}  // namespace

std::string get_machine_uid_text() { return current()->get(); }

std::vector<uint8_t> get_machine_uid() {
  const std::string id = get_machine_uid_text();
  return std::vector<uint8_t>(id.begin(), id.end());
}

void reset_machine_uid_cache() {
  UidCell& c = cell();
  std::lock_guard g(c.mu);
  c.uid = make_uid();
}

}  // namespace kmr_common::config
