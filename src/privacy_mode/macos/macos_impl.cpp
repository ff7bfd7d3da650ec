#include "privacy_mode/macos/macos_impl.hpp"

namespace marivolte::privacy_mode {

void MacPrivacyModeImpl::clear() {
  (void)blackout_.set_privacy_mode(false);
  owner_ = 0;
}

namespace {
constexpr std::string_view kOccupied = "Privacy occupied by another one.";
constexpr std::string_view kNotYours = "Failed to turn off privacy mode that belongs to someone else.";
}  // namespace

kmr_common::Result<bool> MacPrivacyModeImpl::check_turn_on(int32_t conn_id) const {
  if (conn_id == owner_ && owner_ != 0) return true;
  if (owner_ != 0) return kmr_common::make_error(std::string(kOccupied));
  return false;
}

kmr_common::Status MacPrivacyModeImpl::check_turn_off(int32_t conn_id) const {
  if (conn_id != owner_ && conn_id != 0 && owner_ != 0) return kmr_common::make_error(std::string(kNotYours));
  return {};
}

kmr_common::Result<bool> MacPrivacyModeImpl::turn_on(int32_t conn_id) {
  if (conn_id == owner_) return true;
  if (owner_ != 0) return kmr_common::make_error(std::string(kOccupied));
  if (!blackout_.set_privacy_mode(true)) return kmr_common::make_error("Failed to turn on privacy mode");
  owner_ = conn_id;
  return true;
}

kmr_common::Status MacPrivacyModeImpl::turn_off(int32_t conn_id) {
  KMR_TRY(check_turn_off(conn_id));
  if (!blackout_.set_privacy_mode(false)) return kmr_common::make_error("Failed to turn off privacy mode");
  owner_ = 0;
  return {};
}

}  // namespace marivolte::privacy_mode
