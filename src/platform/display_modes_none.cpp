#include "platform/display_modes.hpp"

namespace platform {
namespace {

class NoDisplayModes final : public DisplayModes {
 public:
  std::vector<kmr::Resolution> display_resolutions(const std::string&) override { return {}; }
  kmr_common::Status change_resolution(const std::string&, uint32_t, uint32_t) override {
    return kmr_common::make_error("changing display modes is not available on this machine");
  }
};

class NoPrivacyMode final : public PrivacyMode {
 public:
  std::optional<int32_t> privacy_mode_conn_id() override { return std::nullopt; }
};

}  // namespace

kmr_common::Result<std::unique_ptr<DisplayModes>> make_display_modes() {
  return std::unique_ptr<DisplayModes>(std::make_unique<NoDisplayModes>());
}

kmr_common::Result<std::unique_ptr<PrivacyMode>> make_privacy_mode() {
  return std::unique_ptr<PrivacyMode>(std::make_unique<NoPrivacyMode>());
}

}  // namespace platform
