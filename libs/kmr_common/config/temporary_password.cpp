#include "kmr_common/config/temporary_password.hpp"

#include <optional>
#include <shared_mutex>

#include "kmr_common/config/config.hpp"

namespace kmr_common::config {
namespace {

struct Cell {
  std::shared_mutex mu;
  std::optional<std::string> value;
};

Cell& cell() {
  static auto* c = new Cell;
  return *c;
}

}  // namespace

namespace password_security {

std::string generate_temporary_password() {
  const std::string len = Config::get_option("temporary-password-length");
  const size_t n = len == "8" ? 8 : len == "10" ? 10 : 6;
  if (Config::get_option("allow-numeric-one-time-password") == "Y") return random_string_from(n, "0123456789");
  return random_string_from(n, kPasswordAlphabet);
}

void update_temporary_password() {
  std::string fresh = generate_temporary_password();
  auto& c = cell();
  std::unique_lock w(c.mu);
  c.value = std::move(fresh);
}

std::string temporary_password() {
  auto& c = cell();
  {
    std::shared_lock r(c.mu);
    if (c.value) return *c.value;
  }
  std::unique_lock w(c.mu);
  if (!c.value) c.value = generate_temporary_password();
  return *c.value;
}

bool temporary_enabled() { return Config::get_option("verification-method") != "use-permanent-password"; }
bool permanent_enabled() { return Config::get_option("verification-method") != "use-temporary-password"; }

bool has_valid_password() {
  if (temporary_enabled() && !temporary_password().empty()) return true;
  if (permanent_enabled()) return Config::is_permanent_password_set();
  return false;
}

ApproveMode approve_mode() {
  const std::string m = Config::get_option("approve-mode");
  if (m == "password") return ApproveMode::Password;
  if (m == "click") return ApproveMode::Click;
  return ApproveMode::Both;
}

bool hide_cm() {
  return approve_mode() == ApproveMode::Password &&
         Config::get_option("verification-method") == "use-permanent-password" &&
         Config::get_option("allow-hide-cm") == "Y";
}

}  // namespace password_security

void reset_temporary_password() {
  auto& c = cell();
  std::unique_lock w(c.mu);
  c.value.reset();
}

}  // namespace kmr_common::config
