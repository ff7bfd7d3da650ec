#include "ipc/copy_owner.hpp"

#include <sodium.h>

#include <charconv>
#include <string>
#include <string_view>

#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/system_hooks.hpp"

namespace marivolte::ipc::copy_owner {

namespace cfg = kmr_common::config;
using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Status;

std::filesystem::path record_in(const std::filesystem::path& folder) {
  return folder / (cfg::APP_NAME().get() + "_copy_owner");
}

std::filesystem::path record_path() { return cfg::ConfigPaths::path(cfg::APP_NAME().get() + "_copy_owner"); }

std::optional<uint32_t> read() { return read(record_path()); }

std::optional<uint32_t> read(const std::filesystem::path& record) {
  auto text = cfg::read_settings_text(record);
  if (!text.ok()) return std::nullopt;
  std::string_view t = text.value();
  if (t.ends_with('\n')) t.remove_suffix(1);
  uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), uid);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return uid;
}

Status write(uint32_t uid) { return write(uid, record_path()); }

Status write(uint32_t uid, const std::filesystem::path& record) {
  auto w = cfg::write_settings_file(record, std::to_string(uid) + "\n");
  if (!w.ok()) return make_error("Failed to record the owner of the settings copy: " + w.error().text());
  return ok_status();
}

Status may_share(uint32_t uid, std::optional<uint32_t> owner, const cfg::Config& held) {
  const auto none = [] { return make_error("The service's settings copy is shared with no user"); };
  if (owner) {
    if (*owner == 0 || *owner == kNobody) return none();
    if (*owner == uid) return ok_status();
    return make_error("The service's settings copy belongs to another user");
  }
  if (uid == kNobody) return none();
  if (held.key_pair.secret_key.empty() && held.password.empty()) return ok_status();
  return make_error("The service's settings copy has no recorded owner; it is shared with no user until root "
                    "writes it");
}

std::unique_lock<std::mutex> lock() {
  static std::mutex mu;
  return std::unique_lock<std::mutex>(mu);
}

std::string registration_uuid_of(uint32_t owner, const cfg::KeyPair& keys) {
  const std::string machine = cfg::get_machine_uid_text();
  if (machine.empty() || keys.secret_key.size() < crypto_sign_SEEDBYTES) return {};
  // Keyed with the device's secret seed: the machine id and the uid are
  // world-readable, the seed only the settings' owner and root read.
  const std::string input = "registration uuid\n" + machine + '\n' + std::to_string(owner);
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                     keys.secret_key.data(), crypto_sign_SEEDBYTES);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  sodium_memzero(digest, sizeof digest);
  return hex;
}

std::string registration_uuid() {
  const uint32_t me = cfg::system_hooks().effective_uid();
  return registration_uuid_of(me != 0 ? me : read().value_or(0), cfg::Config::get_key_pair());
}

}  // namespace marivolte::ipc::copy_owner
