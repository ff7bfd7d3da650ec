// The release check against an update server on 127.0.0.1 over HTTPS, signed
// with a test key, and the rules that keep download URLs on the update host.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "common/signed_text.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmrs_http/http_client.hpp"
#include "tests/fakes/file_server/file_server.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/kmrs_http/trusted_pki.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "updater/artifact.hpp"

namespace marivolte::updater {
namespace {

using nlohmann::ordered_json;
using testing::FileRoute;
using testing::FileServer;

// Builds a canned reply; fields of FileRoute other than status and body keep their defaults. The
// body is taken by value so that large test strings can be moved in.
FileRoute page(int status, std::string body) {
  FileRoute r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Gives each test a local HTTPS file server, a fresh Ed25519 key pair and an UpdateServer that
// trusts that key. googletest builds a new fixture object per test, so slot_ starts empty and
// nothing verified in one test is known in the next.
class ArtifactTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    auto s = testing::trusted_file_server(root_, env_);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
    // sodium_init returns 1 when the library is already initialised, as happens from the second
    // test in a process on, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_.data(), sk_.data());
    keys_.push_back(TrustedUpdateKey{"testsigner-2026", "ed25519", pk_});
    // The key must be in keys_ before this line. The base URL ends in a slash because folder_ and
    // metadata() append "veltrano/..." to it directly.
    update_ = UpdateServer{server_->base_url() + "/indir/", keys_};
    folder_ = update_.base_url + "veltrano/v1.2.3/";
  }
  void TearDown() override {
    // sodium_memzero is used because the compiler may not drop it, as it could a plain memset of
    // memory that is about to die.
    sodium_memzero(sk_.data(), sk_.size());
    server_->stop();
    env_.restore();
    // Runs after the environment is restored, so TLS state built under this test's settings is not
    // carried into the next test.
    kmrs_http::reset_tls_cache();
    LinkFixture::TearDown();
  }

  // Folder, URL and file name all follow from the version: "0.9.0" gives
  // .../veltrano/v0.9.0/veltrano-0.9.0.dmg. Callers keep the returned string and both serve and
  // sign it, because the signature covers its exact bytes.
  std::string metadata(const std::string& version = "1.2.3") const {
    const std::string folder = update_.base_url + "veltrano/v" + version + "/";
    const std::string file = "veltrano-" + version + ".dmg";
    // The size and hash are made-up values that the first test expects back unchanged. No route
    // serves the .dmg itself, so the release check passes on metadata and signature alone.
    ordered_json a = {{"platform", "macos"}, {"arch", "aarch64"}, {"format", "dmg"},
                      {"url", folder + file}, {"file_name", file},
                      {"size", 77}, {"sha256", std::string(64, 'c')}};
    return ordered_json{{"schema_version", 1},         {"app", "veltrano"},   {"package_id", "veltrano"},
                        {"version", version},           {"release_id", "v" + version}, {"published_at", "now"},
                        {"signature_key_id", "testsigner-2026"}, {"artifacts", ordered_json::array({a})}}
        .dump();
  }
  // The signed message is kUpdateSignatureContext followed directly by the metadata bytes. A
  // signature over the metadata alone would not verify. The raw signature is then wrapped as
  // base64 in its own JSON document.
  std::string signature(std::string_view md) const {
    std::vector<uint8_t> msg(kUpdateSignatureContext.begin(), kUpdateSignatureContext.end());
    msg.insert(msg.end(), md.begin(), md.end());
    std::vector<uint8_t> sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk_.data());
    return ordered_json{{"schema_version", 1},
                        {"algorithm", "ed25519"},
                        {"key_id", "testsigner-2026"},
                        {"signature", common::base64_encode(sig, common::Base64Kind::kStandard)}}
        .dump();
  }
  // Serves the v1.2.3 release only; other versions need their own routes. A second call replaces
  // both replies, which the first test uses to swap in altered metadata.
  void publish(const std::string& md, const std::string& sig) {
    server_->route("/indir/veltrano/v1.2.3/guncelleme.json", page(200, md));
    server_->route("/indir/veltrano/v1.2.3/guncelleme.json.sig", page(200, sig));
  }

  // Names the public host, yet the requests reach the local server: the check carries the release
  // over to update_.base_url, and the URL it returns lies under folder_.
  static constexpr std::string_view kRelease = "https://download.veltrano.com/indir/veltrano/v1.2.3";
  ::marivolte::testing::ScopedEnv env_;
  std::unique_ptr<FileServer> server_;
  // The sizes are libsodium's for Ed25519 public and secret keys. crypto_sign_keypair writes
  // through bare pointers, so smaller arrays would be overrun.
  std::array<uint8_t, 32> pk_{};
  std::array<uint8_t, 64> sk_{};
  std::vector<TrustedUpdateKey> keys_;
  UpdateServer update_;
  std::string folder_;
  VerifiedArtifactSlot slot_;
};

TEST_F(ArtifactTest, AVerifiedReleaseIsRememberedForItsExactUrl) {
  const std::string md = metadata();
  publish(md, signature(md));
  const std::string url = folder_ + "veltrano-1.2.3.dmg";
  // Before a check has succeeded, even the right URL is refused; the check on the next line fills
  // the slot and returns the artifact's URL.
  EXPECT_EQ(slot_.for_url(url).error(), "update artifact was not verified");
  EXPECT_EQ(update_download_state(kRelease, update_, slot_), url);
  auto a = slot_.for_url(url);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, (VerifiedArtifact{"1.2.3", url, "veltrano-1.2.3.dmg", std::string(64, 'c'), 77}));
  // The lookup compares the whole string: one extra slash or a change of case makes it a
  // different, unverified URL.
  for (const std::string& other : {url + "/", folder_ + "VELTRANO-1.2.3.dmg"}) {
    EXPECT_EQ(slot_.for_url(other).error(), "update artifact was not verified") << other;
  }
  const auto seen = server_->requests();
  // Also keeps the unsigned index size() - 2 from wrapping. Only the last two requests are
  // examined, so earlier ones do not matter.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "GET /indir/veltrano/v1.2.3/guncelleme.json") << "metadata before signature";
  EXPECT_EQ(seen.back(), "GET /indir/veltrano/v1.2.3/guncelleme.json.sig");

  // A failed check leaves the remembered artifact alone.
  publish(md + " ", signature(md));
  // The added space leaves the JSON's meaning unchanged but alters the signed bytes, so this shows
  // that the raw text is verified, not the parsed values.
  EXPECT_EQ(update_download_state(kRelease, update_, slot_), "error:invalid update metadata signature");
  EXPECT_TRUE(slot_.for_url(url).ok());
}

// A correctly signed older or equal release would be a downgrade: refused,
// naming both versions, and nothing is remembered for it.
TEST_F(ArtifactTest, NoDowngradeToASignedOlderRelease) {
  // The running version is 1.0.0, so these are one older release and one equal to it. Both carry
  // valid signatures, which leaves the version comparison as the reason for refusal.
  for (const std::string version : {"0.9.0", "1.0.0"}) {
    const std::string md = metadata(version);
    server_->route("/indir/veltrano/v" + version + "/guncelleme.json", page(200, md));
    server_->route("/indir/veltrano/v" + version + "/guncelleme.json.sig", page(200, signature(md)));
    EXPECT_EQ(update_download_state("https://download.veltrano.com/indir/veltrano/v" + version, update_, slot_),
              "error:update version " + version + " is not newer than the running version 1.0.0");
    EXPECT_FALSE(slot_.for_url(update_.base_url + "veltrano/v" + version + "/veltrano-" + version + ".dmg").ok());
  }
}

TEST_F(ArtifactTest, HostileUpdateServersAreRefused) {
  const std::string md = metadata();
  const std::string limit = std::to_string(kMaxUpdateSidecarBytes);
  struct Case {
    std::string name;
    FileRoute metadata, signature;
    std::string answer;
  };
  // The limit is inclusive: kMaxUpdateSidecarBytes + 1 bytes fail on size, while metadata padded
  // to exactly the limit is read and then fails because the padding was not signed. The padding
  // count needs md to be no longer than the limit, or the unsigned subtraction wraps.
  const Case cases[] = {
      {"signature missing", page(200, md), page(404, "gone"),
       "error:Failed to download update metadata sidecar: 404 Not Found"},
      {"not modified", page(200, md), page(304, ""), "error:Failed to download update metadata sidecar: 304 Not Modified"},
      {"huge metadata", page(200, std::string(kMaxUpdateSidecarBytes + 1, ' ')), page(200, signature(md)),
       "error:Update metadata sidecar exceeds maximum allowed size of " + limit + " bytes"},
      {"huge signature", page(200, md), page(200, std::string(3 * kMaxUpdateSidecarBytes, '[')),
       "error:Update metadata sidecar exceeds maximum allowed size of " + limit + " bytes"},
      {"exactly the limit is read, then fails the signature",
       page(200, md + std::string(kMaxUpdateSidecarBytes - md.size(), ' ')), page(200, signature(md)),
       "error:invalid update metadata signature"},
      {"malformed signature JSON", page(200, md), page(200, "{\"schema_version\":1,"),
       "error:invalid update signature JSON: "},
  };
  for (const Case& c : cases) {
    server_->route("/indir/veltrano/v1.2.3/guncelleme.json", c.metadata);
    server_->route("/indir/veltrano/v1.2.3/guncelleme.json.sig", c.signature);
    const std::string got = update_download_state(kRelease, update_, slot_);
    // Only the start is compared, because the malformed JSON case has further detail after its
    // fixed prefix.
    EXPECT_TRUE(got.starts_with(c.answer)) << c.name << ": " << got;
  }
  // Release URLs off the update host are refused before anything is fetched.
  const size_t before = server_->requests().size();
  // Each URL differs from kRelease in one respect: scheme, host or app folder.
  for (const char* bad : {"http://download.veltrano.com/indir/veltrano/v1.2.3",
                          "https://evil.example/indir/veltrano/v1.2.3",
                          "https://download.veltrano.com/indir/other/v1.2.3"}) {
    EXPECT_TRUE(update_download_state(bad, update_, slot_).starts_with("error:")) << bad;
  }
  EXPECT_EQ(server_->requests().size(), before);
}

// The order of choice is an absolute XDG_CACHE_HOME, then HOME/.cache, then XDG_RUNTIME_DIR, and
// otherwise no folder. A relative XDG_CACHE_HOME such as "rel" is passed over as if it were not
// set.
TEST_F(ArtifactTest, AUsersDownloadFolderIsInItsCacheNeverInTmp) {
  namespace fs = std::filesystem;
  const fs::path root = root_;
  const std::string app = kmr_common::config::APP_NAME().get();
  struct Case {
    const char* name;
    std::optional<std::string> cache, home, runtime;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"cache home", (root / "c").string(), (root / "h").string(), (root / "r").string(), root / "c" / app / "download"},
      {"default cache", std::nullopt, (root / "h").string(), (root / "r").string(), root / "h/.cache" / app / "download"},
      {"relative cache home", "rel", (root / "h").string(), std::nullopt, root / "h/.cache" / app / "download"},
      {"runtime folder", std::nullopt, std::nullopt, (root / "r").string(), root / "r" / app / "download"},
      {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ::marivolte::testing::ScopedEnv env({{"XDG_CACHE_HOME", c.cache}, {"HOME", c.home}, {"XDG_RUNTIME_DIR", c.runtime}});
    EXPECT_EQ(user_download_dir(), c.want) << c.name;
    if (!c.want) continue;
    struct stat st {};
    // Nothing in this test creates the folder, so its existence shows that user_download_dir made
    // it. lstat does not follow links, so a link in its place would show its own mode.
    ASSERT_EQ(::lstat(c.want->c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name << ": the folder is this user's alone";
  }
}

TEST_F(ArtifactTest, OnlyExactUpdateServerUrlsMapToALocalFile) {
  namespace fs = std::filesystem;
  const UpdateServer builtin = builtin_update_server();
  const std::string base = "https://download.veltrano.com/indir/veltrano/v1.2.3/";
  // Deliberately not created here, so the check below can tell whether the name lookup touched the
  // disk.
  const fs::path cache = fs::path(root_) / "cache";
  ::marivolte::testing::ScopedEnv env({{"XDG_CACHE_HOME", cache.string()}});
  EXPECT_EQ(update_file_name_for_url(base + "veltrano-1.2.3.dmg", builtin), "veltrano-1.2.3.dmg");
  EXPECT_FALSE(fs::exists(cache)) << "the allowlist alone touches no file";
  auto ok = update_file_path_for_url(base + "veltrano-1.2.3.dmg", builtin);
  ASSERT_TRUE(ok.has_value());
  const fs::path own = cache / kmr_common::config::APP_NAME().get() / "download";
  EXPECT_EQ(*ok, own / "veltrano-1.2.3.dmg");
  // A planted link or a folder others may write to is never used.
  fs::remove_all(own);
  // The link gets a real directory as its target, so the refusal is due to the link itself and not
  // to a missing folder.
  fs::create_directory(fs::path(root_) / "elsewhere");
  fs::create_directory_symlink(fs::path(root_) / "elsewhere", own);
  EXPECT_FALSE(update_file_path_for_url(base + "veltrano-1.2.3.dmg", builtin).has_value()) << "link";
  fs::remove(own);
  // The umask may narrow the mode of a new directory, hence the explicit chmod that follows.
  fs::create_directory(own);
  ::chmod(own.c_str(), 0777);
  EXPECT_FALSE(update_file_path_for_url(base + "veltrano-1.2.3.dmg", builtin).has_value()) << "writable by others";
  // Matching is textual, not by meaning: an explicit :443 or an upper-case host would reach the
  // same server but is refused. The other entries vary the scheme, user info, query, fragment,
  // folders or file name.
  for (const std::string& bad : {
           std::string("http://download.veltrano.com/indir/veltrano/v1.2.3/a.dmg"),
           std::string("https://u@download.veltrano.com/indir/veltrano/v1.2.3/a.dmg"),
           std::string("https://download.veltrano.com:443/indir/veltrano/v1.2.3/a.dmg"),
           base + "a.dmg?x=1",
           base + "a.dmg#f",
           std::string("https://DOWNLOAD.veltrano.com/indir/veltrano/v1.2.3/a.dmg"),
           std::string("https://download.veltrano.com/indir/veltrano/a.dmg"),
           base + "a.dmg/",
           base + "..",
           base + "a:b.dmg",
           std::string("https://download.veltrano.com/indir/other/v1.2.3/a.dmg"),
       }) {
    EXPECT_FALSE(update_file_path_for_url(bad, builtin).has_value()) << bad;
    // The name lookup does not depend on the state of the download folder, so this shows that the
    // URL itself is refused.
    EXPECT_FALSE(update_file_name_for_url(bad, builtin).has_value()) << bad;
  }
  // The name is joined to the download folder, so separators and dot names could lead out of it.
  // Backslash and colon are refused as well, though POSIX paths give them no special meaning.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "c:d"}) EXPECT_FALSE(is_plain_update_file_name(name)) << name;
  EXPECT_TRUE(is_plain_update_file_name("veltrano-1.2.3.dmg"));
}

}  // namespace
}  // namespace marivolte::updater
