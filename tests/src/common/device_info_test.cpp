#include "common/device_info.hpp"

#include <gtest/gtest.h>

#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/transport/util.hpp"

namespace marivolte::common {
namespace {

using kmr::KeyboardMode;

TEST(GetHostName, LowerCaseWithoutLocalSuffix) {
  auto name = [](kmr_common::Result<std::string> r) { return get_host_name([r] { return r; }); };
  EXPECT_EQ(name(std::string("My-Mac.Local")), "my-mac");
  EXPECT_EQ(name(std::string("box.local.local")), "box");
  EXPECT_EQ(name(std::string("plain")), "plain");
  EXPECT_EQ(name(kmr_common::make_error("no")), "localhost");
}

TEST(Identity, FollowsTheApplicationName) {
  kmr_common::config::APP_NAME().set("ÄpfelApp");
  EXPECT_EQ(get_uri_prefix(), "äpfelapp://");
  EXPECT_EQ(get_bundle_identifier(), "com.dovrent.ÄpfelApp");
  kmr_common::config::reset_settings_maps();
  EXPECT_EQ(get_uri_prefix(), "veltrano://");
}

TEST(KeyFingerprint, GroupsOfFour) {
  EXPECT_EQ(key_fingerprint(kmr_common::Bytes()), "");
  EXPECT_EQ(key_fingerprint(kmr_common::Bytes::from_hex("ab01ff")), "ab01 ff");
  const std::string fp = key_fingerprint(kmr_common::Bytes(std::vector<uint8_t>(32, 0x5A)));
  EXPECT_EQ(fp.size(), 64u + 15u);
  EXPECT_EQ(std::count(fp.begin(), fp.end(), ' '), 15);
}

TEST(KeyboardModes, ByVersionAndPlatform) {
  const int64_t old_v = kmr_common::get_version_number("1.1.9");
  const int64_t new_v = kmr_common::get_version_number("1.2.0");
  EXPECT_EQ(get_supported_keyboard_modes(old_v, "Linux"), std::vector<KeyboardMode>{KeyboardMode::Legacy});
  EXPECT_EQ(get_supported_keyboard_modes(new_v, "Linux"),
            (std::vector<KeyboardMode>{KeyboardMode::Legacy, KeyboardMode::Map, KeyboardMode::Translate,
                                       KeyboardMode::Auto}));
  for (const char* android : {"Android", "android", "ANDROID"}) {
    EXPECT_FALSE(is_keyboard_mode_supported(KeyboardMode::Map, new_v + 1000, android));
    EXPECT_TRUE(is_keyboard_mode_supported(KeyboardMode::Translate, new_v, android));
  }
}

TEST(HandleUrlLink, StartsANewInstanceOnlyWhenTheHandOffFails) {
  std::vector<std::string> started;
  UrlLinkHandoff ok{[](const std::string&) { return kmr_common::Status(); },
                    [&](const std::string& l) { started.push_back(l); }};
  handle_url_link("veltrano://x", ok);
  EXPECT_TRUE(started.empty());
  UrlLinkHandoff fail{[](const std::string&) { return kmr_common::Status(kmr_common::make_error("none")); },
                      [&](const std::string& l) { started.push_back(l); }};
  handle_url_link("veltrano://y", fail);
  EXPECT_EQ(started, std::vector<std::string>{"veltrano://y"});
  handle_url_link("--server", fail);  // would start a background server
  EXPECT_EQ(started.size(), 1u);
}

}  // namespace
}  // namespace marivolte::common
