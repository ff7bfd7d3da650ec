// The install path of a downloaded image: only a private copy that matches
// the signed size and digest reaches the installer, and no copy is left.
#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/fakes/platform/recording_commands.hpp"
#include "updater/verified_dmg.hpp"

namespace marivolte::updater {
namespace {

namespace fs = std::filesystem;

class VerifiedDmgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/verified_dmg_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = (dir_ / "veltrano.dmg").string();
    std::ofstream(image_, std::ios::binary) << content_;
    ASSERT_GE(sodium_init(), 0);
    uint8_t d[32];
    crypto_hash_sha256(d, reinterpret_cast<const uint8_t*>(content_.data()), content_.size());
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    sha_ = hex;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the install with an installer that records what it got.
  kmr_common::Status install(const std::string& path, const std::string& sha, std::optional<uint64_t> size,
                             kmr_common::Status answer = {}) {
    handed_.clear();
    return update_from_verified_dmg(path, sha, size, [&](const std::string& p, const std::string& s) {
      handed_ = s;
      copy_ = p;
      EXPECT_NE(p, path) << "the installer gets the private copy";
      std::ifstream in(p, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content_);
      return answer;
    });
  }

  const std::string content_ = std::string(20000, 'd');
  fs::path dir_;
  std::string image_, sha_, handed_, copy_;
};

TEST_F(VerifiedDmgTest, OnlyAMatchingPrivateCopyReachesTheInstaller) {
  std::string upper = sha_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(install(image_, "  " + upper + " ", content_.size()).ok());
  EXPECT_EQ(handed_, sha_) << "the installer gets the digest in lower case";
  EXPECT_FALSE(fs::exists(copy_)) << "the copy is removed after the hand-off";
  ASSERT_TRUE(install(image_, sha_, std::nullopt).ok()) << "no size: no size comparison";

  auto failed = install(image_, sha_, content_.size(), kmr_common::make_error("installer said no"));
  EXPECT_EQ(failed.error(), "installer said no");
  EXPECT_FALSE(fs::exists(copy_));
}

TEST_F(VerifiedDmgTest, ImagesThatDoNotMatchAreRefused) {
  fs::create_symlink(image_, dir_ / "link.dmg");
  const std::string link = (dir_ / "link.dmg").string();
  struct Case {
    std::string path, sha;
    std::optional<uint64_t> size;
    std::string error;
  };
  const Case cases[] = {
      {link, sha_, content_.size(), "Update DMG path is not a regular file: " + link},
      {image_, sha_, content_.size() + 1, "DMG size mismatch for " + image_},
      {image_, sha_.substr(1), content_.size(), "Expected DMG SHA256 is malformed for " + image_},
      {image_, std::string(64, '0'), content_.size(), "SHA256 mismatch for " + image_},
  };
  for (const Case& c : cases) {
    auto r = install(c.path, c.sha, c.size);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(handed_.empty()) << c.error;
  }
}


// Mounting runs the read-only hdiutil form (no system major version here);
// a missing tool gives the runner's text and leaves no mount folder entry.
TEST(UpdateDmgMount, AttachDetachCommandLines) {
  const std::string mktemp = "/usr/bin/mktemp -d /tmp/.veltranomount-XXXXXX";
  struct Case {
    const char* name;
    std::optional<int> major;
    std::set<std::string> missing;
    std::vector<std::string> want;
    const char* error;
  };
  const std::string attach_h = "/usr/bin/hdiutil attach -readonly -nobrowse -mountpoint /m/x /i.dmg";
  const std::string attach_d = "/usr/sbin/diskutil image attach --readOnly --nobrowse --mountPoint /m/x /i.dmg";
  const std::vector<Case> cases = {
      {"no version", std::nullopt, {}, {mktemp, attach_h, "/usr/bin/hdiutil detach /m/x -force"}, nullptr},
      {"26", 26, {}, {mktemp, attach_h, "/usr/bin/hdiutil detach /m/x -force"}, nullptr},
      {"27", 27, {}, {mktemp, attach_d, "/usr/sbin/diskutil eject force /m/x"}, nullptr},
      {"27 without diskutil",
       27,
       {"/usr/sbin/diskutil"},
       {mktemp, attach_d, attach_h, "/usr/sbin/diskutil eject force /m/x", "/usr/bin/hdiutil detach /m/x -force"},
       nullptr},
      {"this machine", std::nullopt, {"/usr/bin/hdiutil"}, {mktemp, attach_h}, "/usr/bin/hdiutil is not available on this machine"},
  };
  for (const auto& c : cases) {
    fakes::RecordingCommands cmds;
    cmds.missing = c.missing;
    cmds.answers[mktemp] = platform::CommandOutput{0, "/m/x\n"};
    auto m = attach_update_dmg(cmds, "/i.dmg", c.major);
    if (c.error) {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error();
      EXPECT_EQ(m->dir, "/m/x") << c.name;
      detach_update_dmg(cmds, *m, c.major);
    }
    EXPECT_EQ(cmds.lines(), c.want) << c.name;
  }
  fakes::RecordingCommands failing;
  failing.answers[mktemp] = platform::CommandOutput{0, "/m/x\n"};
  failing.answers[attach_h] = platform::CommandOutput{1, "no such image\n"};
  auto m = attach_update_dmg(failing, "/i.dmg");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "Failed to attach DMG image at /i.dmg to /m/x: exit status: 1: no such image");
  fakes::RecordingCommands empty;
  EXPECT_EQ(attach_update_dmg(empty, "/i.dmg").error(), "Failed to create a private DMG mount directory");
}

// Only this user's folders of earlier processes, named prefix-euid-pid-random
// and a day old, go; the legacy folder, odd names, younger ones and other
// owners' stay.
TEST_F(VerifiedDmgTest, StaleUpdateFoldersOfThisUserAreRemovedAfterADay) {
  const std::string pre = ".veltranoupdate-" + std::to_string(::geteuid());
  const auto now = std::chrono::system_clock::now();
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    const fs::path p = dir_ / name;
    fs::create_directories(p / "dmgdir");
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  };
  const auto day = std::chrono::hours(24);
  const fs::path old = make(pre + "-12-34", 2 * day);
  const fs::path stays[] = {make(pre + "-12-x", 2 * day), make(pre + "-12", 2 * day), make(pre + "-1-2-3", 2 * day),
                            make(pre + "-12-35", day - std::chrono::minutes(1)), make(pre, 2 * day),
                            make(".veltranoupdate-" + std::to_string(::geteuid() + 1) + "-12-34", 2 * day)};
  const fs::path foreign = make(pre + "-12-36", 2 * day);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  cleanup_stale_update_temp_dirs(dir_, now);
  EXPECT_EQ(fs::exists(foreign), ::geteuid() == 0) << "another owner's folder stays";
  EXPECT_FALSE(fs::exists(old));
  for (const auto& p : stays) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace marivolte::updater
