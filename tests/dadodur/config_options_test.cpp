/*
 * Runs the codec options and the hardware configuration cache against the real settings store,
 * placed in a temporary home folder. Options are written through one interface and read through
 * the other to show that both use the same store. SetUp must change the environment before it
 * resets the process state, and TearDown must wait for background stores before it removes the
 * folder.
 */
#include "dadodur/config_codec_options.hpp"
#include "dadodur/hw_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/config/testing.hpp"
#include "tests/support/scoped_env.hpp"

namespace dadodur {
namespace {

// The store reads HOME on every call: point it at a fresh folder.
class ConfigOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dadodur_options_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_env_.set("HOME", root_.string());
    // A value inherited here could lead the store to a folder outside root_.
    home_env_.set("XDG_CONFIG_HOME", std::nullopt);
    // Drops settings held in memory from an earlier test, so that the next read goes to the new
    // home.
    kmr_common::config::testing::reset_process_state();
  }
  void TearDown() override {
    // A store still running could otherwise write after HOME is restored or while the folder is
    // being removed.
    kmr_common::config::testing::wait_for_background_stores();
    kmr_common::config::testing::reset_process_state();
    home_env_.restore();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  ::marivolte::testing::ScopedEnv home_env_;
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
  // Without a path function the state uses its default cache location, which is what this test
  // checks.
  HwConfigState state{HwConfigDeps{nullptr, [] { return 0; }, [] {}}};
  ASSERT_TRUE(state.set_config("{}").ok());
  const auto file = kmr_common::config::Config::file_("_dadodur");
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  const std::string main = kmr_common::config::Config::file_("").filename().string();
  // Cuts the five characters of ".toml" before adding the suffix: Name.toml becomes
  // Name_dadodur.toml.
  EXPECT_EQ(file.filename().string(), main.substr(0, main.size() - 5) + "_dadodur.toml");
  EXPECT_EQ(read_cache_file(file), DaDodurConfig{});
}

}  // namespace
}  // namespace dadodur
