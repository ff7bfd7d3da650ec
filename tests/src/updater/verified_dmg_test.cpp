// The install path of a downloaded image: only a private copy that matches
// the signed size and digest reaches the installer, and no copy is left.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace marivolte::updater
