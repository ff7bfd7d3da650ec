#include "dadodur/config_codec_options.hpp"
#include "dadodur/hw_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/config/testing.hpp"

namespace dadodur {
namespace {

// The store reads HOME on every call: point it at a fresh folder.
class ConfigOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dadodur_options_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    if (const char* x = ::getenv("XDG_CONFIG_HOME")) old_xdg_ = x;
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    kmr_common::config::testing::reset_process_state();
  }
  void TearDown() override {
    kmr_common::config::testing::wait_for_background_stores();
    kmr_common::config::testing::reset_process_state();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1); else ::unsetenv("HOME");
    if (old_xdg_) ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  std::optional<std::string> old_home_, old_xdg_;
};

TEST_F(ConfigOptions, ReadsAndWritesTheStore) {
  ConfigCodecOptions o;
  EXPECT_TRUE(variz::dadodur_enabled(o)) << "enable- keys are on unless N";
  o.set_option("enable-dadodur", "N");
  EXPECT_EQ(kmr_common::config::Config::get_option("enable-dadodur"), "N");
  EXPECT_FALSE(variz::dadodur_enabled(o));
  kmr_common::config::Config::set_option("av1-test", "Y");
  EXPECT_EQ(o.get_option("av1-test"), "Y");
  // A peer without a file reads the user default.
  EXPECT_EQ(o.get_peer_option("123", "codec-preference"), "auto");
  kmr_common::config::PeerConfig peer;
  peer.options["codec-preference"] = "vp9";
  ASSERT_TRUE(kmr_common::config::PeerConfig::store(peer, "123").ok());
  EXPECT_EQ(o.get_peer_option("123", "codec-preference"), "vp9");
  EXPECT_EQ(o.get_peer_option("456", "codec-preference"), "auto");
}

TEST_F(ConfigOptions, CacheFileIsTheDadodurSettingsFile) {
  HwConfigState state{HwConfigDeps{nullptr, [] { return 0; }, [] {}}};
  ASSERT_TRUE(state.set_config("{}").ok());
  const auto file = kmr_common::config::Config::file_("_dadodur");
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  const std::string main = kmr_common::config::Config::file_("").filename().string();
  EXPECT_EQ(file.filename().string(), main.substr(0, main.size() - 5) + "_dadodur.toml");
  EXPECT_EQ(read_cache_file(file), DaDodurConfig{});
}

}  // namespace
}  // namespace dadodur
