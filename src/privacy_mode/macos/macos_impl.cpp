#include "privacy_mode/macos/macos_impl.hpp"

namespace marivolte::privacy_mode {

void MacPrivacyModeImpl::clear() {
  (void)blackout_.set_privacy_mode(false);
  owner_ = 0;
}

kmr_common::Result<bool> MacPrivacyModeImpl::turn_on(int32_t conn_id) {
  if (conn_id == owner_) return true;
  if (owner_ != 0) return kmr_common::make_error("Privacy occupied by another one.");
  if (!blackout_.set_privacy_mode(true)) return kmr_common::make_error("Failed to turn on privacy mode");
  owner_ = conn_id;
  return true;
}

kmr_common::Status MacPrivacyModeImpl::turn_off(int32_t conn_id) {
  if (conn_id != owner_ && conn_id != 0 && owner_ != 0) {
    return kmr_common::make_error("Failed to turn off privacy mode that belongs to someone else.");
  }
  if (!blackout_.set_privacy_mode(false)) return kmr_common::make_error("Failed to turn off privacy mode");
  owner_ = 0;
  return {};
}

}  // namespace marivolte::privacy_mode
