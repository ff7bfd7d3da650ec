// The artifact download into the cache path against an HTTPS file server on
// 127.0.0.1: what stands at the path afterwards is either what was there, or
// nothing, or the verified file, and no temporary file is ever left.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "kmrs_http/http_client.hpp"
#include "tests/fakes/file_server/file_server.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/kmrs_http/trusted_pki.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "updater/download.hpp"

namespace marivolte::updater {
namespace {

namespace fs = std::filesystem;

std::string sha_of(const std::string& s) {
  uint8_t d[32];
  crypto_hash_sha256(d, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

class ArtifactDownloadTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    ASSERT_GE(sodium_init(), 0);
    auto s = testing::trusted_file_server(root_, env_);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
    testing::FileRoute r;
    r.body = body_;
    server_->route("/a.dmg", r);
    cache_dir_ = fs::path(root_) / "cache";
    fs::create_directories(cache_dir_);
    cache_ = cache_dir_ / "a.dmg";
    url_ = server_->base_url() + "/a.dmg";
  }
  void TearDown() override {
    server_->stop();
    env_.restore();
    kmrs_http::reset_tls_cache();
    LinkFixture::TearDown();
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t gets() const {
    const auto seen = server_->requests();
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return r.starts_with("GET"); }));
  }
  // Only the cache path itself (when present) and the test's own entries.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cache_dir_)) {
      if (e.path().filename().string().ends_with(".download")) out.push_back(e.path().string());
    }
    return out;
  }

  const std::string body_ = std::string(40000, 'u');
  ::marivolte::testing::ScopedEnv env_;
  std::unique_ptr<testing::FileServer> server_;
  fs::path cache_dir_, cache_;
  std::string url_;
};

TEST_F(ArtifactDownloadTest, OnlyAVerifiedFileReachesTheCachePath) {
  ASSERT_TRUE(download_update_artifact(url_, cache_, body_.size(), sha_of(body_)).ok());
  EXPECT_EQ(read(cache_), body_);
  EXPECT_EQ(gets(), 1u);
  // A matching cached file is reused without a request.
  ASSERT_TRUE(download_update_artifact(url_, cache_, body_.size(), sha_of(body_)).ok());
  EXPECT_EQ(gets(), 1u);
  // Right size, wrong digest: removed and fetched again.
  std::ofstream(cache_, std::ios::binary | std::ios::trunc) << std::string(body_.size(), 'x');
  ASSERT_TRUE(download_update_artifact(url_, cache_, body_.size(), sha_of(body_)).ok());
  EXPECT_EQ(read(cache_), body_);
  EXPECT_EQ(gets(), 2u);
  // A link to a valid artifact is removed, not followed; its target stays.
  const fs::path target = fs::path(root_) / "elsewhere.dmg";
  std::ofstream(target, std::ios::binary) << body_;
  fs::remove(cache_);
  fs::create_symlink(target, cache_);
  ASSERT_TRUE(download_update_artifact(url_, cache_, body_.size(), sha_of(body_)).ok());
  EXPECT_FALSE(fs::is_symlink(cache_));
  EXPECT_EQ(read(target), body_);
  EXPECT_EQ(gets(), 3u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ArtifactDownloadTest, FailuresLeaveNothingHalfWritten) {
  fs::create_directory(cache_dir_ / "dir.dmg");
  auto dir = download_update_artifact(url_, cache_dir_ / "dir.dmg", body_.size(), sha_of(body_));
  EXPECT_EQ(dir.error(), "Refusing to use update cache path that is not a regular file: " + (cache_dir_ / "dir.dmg").string());
  EXPECT_EQ(gets(), 0u);

  struct Case {
    std::string name;
    uint64_t size;
    std::string sha;
    std::string url;
    fs::path path;
    std::string error;  // prefix
  };
  const std::string temp_prefix = (cache_dir_ / ".a.dmg.").string();
  const Case cases[] = {
      {"one byte more", body_.size() - 1, sha_of(body_), url_, cache_,
       "Update artifact size mismatch for " + temp_prefix},
      {"malformed digest", body_.size(), "xyz", url_, cache_, "Expected update file SHA256 is malformed for " + temp_prefix},
      {"wrong digest", body_.size(), std::string(64, '0'), url_, cache_, "SHA256 mismatch for " + temp_prefix},
      {"not found", 5, sha_of(body_), server_->base_url() + "/missing", cache_,
       "Failed to download the new version file: 404 Not Found"},
      {"root", body_.size(), sha_of(body_), url_, "/", "Refusing to use update cache path that is not a regular file: /"},
      {"dot dot", body_.size(), sha_of(body_), url_, cache_dir_ / "missing" / "..",
       "Update file has no file name: " + (cache_dir_ / "missing" / "..").string()},
      {"plain http", body_.size(), sha_of(body_), "http://127.0.0.1:1/a.dmg", cache_,
       "Strict HTTP client requires HTTPS: http://127.0.0.1:1/a.dmg"},
  };
  for (const Case& c : cases) {
    auto r = download_update_artifact(c.url, c.path, c.size, c.sha);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    EXPECT_FALSE(fs::exists(cache_)) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  // The size error names the counts: the copy stopped at size plus one.
  auto r = download_update_artifact(url_, cache_, 100, sha_of(body_));
  EXPECT_TRUE(r.error().ends_with(": expected 100, got 101")) << r.error();
}

// A server that stops sending fails the download at the stall limit (one
// second here, a minute in the product) instead of holding the scheduler.
// It stops after one byte: the transfer's speed is a mean over its last
// seconds, which a fast first kilobyte would keep above the floor for five.
TEST_F(ArtifactDownloadTest, AStalledServerFailsTheDownload) {
  testing::FileRoute r;
  r.body = body_;
  r.stall_after = 1;
  server_->route("/stall.dmg", r);
  auto s = download_update_artifact(server_->base_url() + "/stall.dmg", cache_, body_.size(), sha_of(body_), 1000);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_TRUE(leftovers().empty());
  server_->release();
}

}  // namespace
}  // namespace marivolte::updater
