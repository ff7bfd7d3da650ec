#include "server/connection/permissions.hpp"

#include <gtest/gtest.h>

namespace marivolte::server::connection {
namespace {

using B = kmr::OptionMessage::BoolOption;
using Subs = std::vector<std::pair<std::string, bool>>;

uint64_t bits_at(int position, uint64_t v) { return v << position; }

TEST(Permission, ControlBitsThenAccessModeThenOption) {
  struct Case {
    const char* key;
    std::optional<uint64_t> control;
    const char* access_mode;
    const char* option;
    bool want;
  };
  const Case cases[] = {
      {"enable-audio", bits_at(8, 1), "full", "", false},     // 1 refuses even under "full"
      {"enable-audio", bits_at(8, 2), "view", "N", true},      // 2 grants over everything
      {"enable-audio", bits_at(8, 3), "full", "N", true},      // 3 falls through to access-mode
      {"enable-audio", bits_at(8, 3), "", "N", false},         // ... and then to the option
      {"enable-audio", bits_at(8, 0), "view", "", false},
      {"enable-keyboard", std::nullopt, "view", "Y", false},
      {"enable-keyboard", std::nullopt, "full", "N", true},
      {"enable-keyboard", std::nullopt, "custom", "", true},   // "enable-" keys default on
      {"enable-keyboard", std::nullopt, "", "N", false},
      {"enable-privacy-mode", bits_at(24, 1), "", "", false},
      {"enable-tunnel", bits_at(14, 1), "", "", false},
      {"enable-keyboard", bits_at(8, 1), "", "", true},        // another permission's bits
      {"enable-file-transfer", bits_at(6, 1) | bits_at(8, 2), "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission(c.key, c.control, c.access_mode, c.option), c.want)
        << c.key << " " << (c.control ? *c.control : 0) << " " << c.access_mode << " " << c.option;
  }
  EXPECT_FALSE(control_permission_of("allow-remote-config-modification"));
  EXPECT_FALSE(control_permission_of("whitelist"));
}

TEST(NoPermissionServices, FollowPermissionsAndChoices) {
  PermissionFlags p;
  PeerChoices c;
  p.keyboard = false;
  EXPECT_EQ(no_permission_services(p, c, {}),
            (std::vector<std::string>{"mouse_cursor", "mouse_pos", "window_focus", "clipboard", "file-clipboard"}));
  p.keyboard = true;
  c.show_remote_cursor = c.follow_remote_window = c.enable_file_transfer = true;
  EXPECT_TRUE(no_permission_services(p, c, {}).empty());
  EXPECT_EQ(no_permission_services(p, c, {true, true}), (std::vector<std::string>{"clipboard", "file-clipboard"}));
  c.disable_audio = true;
  EXPECT_EQ(no_permission_services(p, c, {}), (std::vector<std::string>{"audio"}));
}

TEST(OptionUpdate, SubscribeCallsInOrder) {
  PermissionFlags p;
  PeerChoices c;
  kmr::OptionMessage o;
  o.show_remote_cursor = B::Yes;
  o.follow_remote_window = B::No;
  o.disable_audio = B::No;
  o.enable_file_transfer = B::No;
  o.disable_clipboard = B::No;
  o.disable_keyboard = B::Yes;
  auto plan = plan_option_update(c, o, p, AuthorizedConnType::kRemote, false, "1.3.0", {});
  EXPECT_EQ(plan.subscriptions, (Subs{{"mouse_cursor", true},
                                      {"mouse_pos", true},
                                      {"window_focus", false},
                                      {"audio", true},
                                      {"file-clipboard", false},
                                      {"clipboard", true},
                                      {"clipboard", false},
                                      {"file-clipboard", false},
                                      {"mouse_cursor", true}}));
  EXPECT_TRUE(plan.empty_clipboard_files);
  EXPECT_TRUE(c.disable_keyboard);
  EXPECT_TRUE(c.show_remote_cursor);

  // NotSet everywhere changes nothing.
  PeerChoices before = c;
  plan = plan_option_update(c, kmr::OptionMessage{}, p, AuthorizedConnType::kRemote, false, "1.3.0", {});
  EXPECT_TRUE(plan.subscriptions.empty());
  EXPECT_FALSE(plan.update_decoding);
  EXPECT_EQ(c.disable_keyboard, before.disable_keyboard);

  // With one-way file transfer the file clipboard stays off.
  kmr::OptionMessage f;
  f.enable_file_transfer = B::Yes;
  plan = plan_option_update(c, f, p, AuthorizedConnType::kRemote, false, "1.3.0", {false, true});
  EXPECT_EQ(plan.subscriptions, (Subs{{"file-clipboard", false}}));
}

TEST(OptionUpdate, QualityFpsPrivacyAndBlockInput) {
  PermissionFlags p;
  PeerChoices c;
  kmr::OptionMessage o;
  o.image_quality = kmr::ImageQuality::Best;
  o.custom_fps = 121;
  o.privacy_mode = B::Yes;
  o.block_input = B::Yes;
  auto plan = plan_option_update(c, o, p, AuthorizedConnType::kRemote, false, "1.2.4", {});
  EXPECT_EQ(plan.image_quality, 4);
  EXPECT_FALSE(plan.custom_fps);
  EXPECT_FALSE(plan.privacy_mode);  // 1.2.4 asks through Misc instead
  EXPECT_EQ(plan.block_input, OptionUpdatePlan::BlockInput::kBlock);

  o.image_quality = kmr::ImageQuality::NotSet;
  o.custom_image_quality = 300;
  o.custom_fps = 120;
  p.block_input = false;
  plan = plan_option_update(c, o, p, AuthorizedConnType::kRemote, false, "1.2.3", {});
  EXPECT_EQ(plan.image_quality, 300);
  EXPECT_EQ(plan.custom_fps, 120u);
  EXPECT_EQ(plan.privacy_mode, true);
  EXPECT_EQ(plan.block_input, OptionUpdatePlan::BlockInput::kRefuseOn);

  // A camera view gets audio only during a voice call.
  kmr::OptionMessage a;
  a.disable_audio = B::No;
  EXPECT_TRUE(plan_option_update(c, a, p, AuthorizedConnType::kViewCamera, false, "1.3.0", {}).subscriptions.empty());
  EXPECT_EQ(plan_option_update(c, a, p, AuthorizedConnType::kViewCamera, true, "1.3.0", {}).subscriptions,
            (Subs{{"audio", true}}));
}

}  // namespace
}  // namespace marivolte::server::connection
