// The update download and install keys of main_set_common through the
// bridge's entries, against a file server on 127.0.0.1 over HTTPS with a
// certificate made for the test: events arrive on the recorded "main" stream,
// the job is polled with "download-data-".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "kmrs_http/http_client.hpp"
#include "tests/fakes/file_server/file_server.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/kmrs_http/trusted_pki.hpp"
#include "tests/src/ux/bridge_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "updater/artifact.hpp"
#include "updater/update_check.hpp"
#include "ux/event_streams.hpp"
#include "ux/update_keys.hpp"

namespace marivolte::ux::testing {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMainPort = 51;

class UpdateApiTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    env_.set("TMPDIR", root_.string());
    env_.set("XDG_CACHE_HOME", (fs::path(root_) / "cache").string());
    auto s = marivolte::testing::trusted_file_server(root_, env_);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
    set_update_server_for_downloads(updater::UpdateServer{server_->base_url() + "/indir/", {}});
    file_ = "/indir/" + updater::get_app_name_for_update() + "/v9.9.9/veltrano-9.9.9.dmg";
    url_ = server_->base_url() + file_;
    auto folder = updater::user_download_dir();
    ASSERT_TRUE(folder.has_value());
    folder_ = *folder;
    wire_start_global_event_stream(kMainPort, ui_bytes("main"));
    ASSERT_TRUE(eventually([] { return !global_event_streams().channels().empty(); }));
  }
  void TearDown() override {
    set_common("remove-downloader", url_);
    if (server_) server_->stop();  // ends a stalled job before the table is left to the next test
    set_update_server_for_downloads(std::nullopt);
    updater::verified_artifact_slot().replace(updater::VerifiedArtifact{});
    for (const auto& c : global_event_streams().channels()) global_event_streams().stop(c);
    env_.restore();
    kmrs_http::reset_tls_cache();
    BridgeTest::TearDown();
  }
  void verify(uint64_t size, std::string sha256 = std::string(64, 'c')) {
    updater::VerifiedArtifact a;
    a.version = "9.9.9";
    a.url = url_;
    a.file_name = "veltrano-9.9.9.dmg";
    a.sha256 = std::move(sha256);
    a.size = size;
    updater::verified_artifact_slot().replace(a);
  }
  // A verified update of `body`, whose download starts and stalls after 100 bytes.
  void start_stalled_download(const std::string& body) {
    marivolte::testing::FileRoute route;
    route.body = body;
    route.stall_after = 100;
    server_->route(file_, route);
    verify(body.size());
    set_common("download-new-version", url_);
    EXPECT_EQ(next_event(), (nlohmann::json{{"name", "download-new-version"}, {"id", url_}}));
    ASSERT_TRUE(server_->wait_stalled());
  }
  void set_common(const std::string& key, const std::string& value) {
    const int64_t port = next_port_++;
    wire_main_set_common(port, ui_bytes(key), ui_bytes(value));
    ASSERT_TRUE(rec_.wait_count(port, 1)) << key;
  }
  // The next event on "main" after a set_common that pushes one.
  nlohmann::json next_event() {
    EXPECT_TRUE(rec_.wait_count(kMainPort, seen_ + 1));
    auto got = rec_.at(kMainPort);
    if (got.size() <= seen_) return {};
    return nlohmann::json::parse(std::get<ux_ffi::Text>(got.at(seen_++).v).s, nullptr, false);
  }
  std::string poll_text() {
    auto* r = wire_main_get_common_sync(ui_bytes("download-data-" + url_));
    auto v = ux_ffi::from_c_value(r->value);
    veltrano_free_sync_result(r);
    return std::get<ux_ffi::Text>(v.v).s;
  }
  nlohmann::json poll() { return nlohmann::json::parse(poll_text(), nullptr, false); }
  size_t gets_of_file() const {
    size_t n = 0;
    for (const auto& r : server_->requests()) if (r == "GET " + file_) ++n;
    return n;
  }

  ::marivolte::testing::ScopedEnv env_;
  std::unique_ptr<marivolte::testing::FileServer> server_;
  std::string file_, url_;
  fs::path folder_;
  size_t seen_ = 0;
  int64_t next_port_ = 3000;
};

TEST_F(UpdateApiTest, ARunningJobIsReusedAMismatchLeavesItAndCancelKeepsItPollable) {
  const std::string body(4000, 'u');
  ASSERT_NO_FATAL_FAILURE(start_stalled_download(body));
  set_common("download-new-version", url_);
  EXPECT_EQ(next_event(), (nlohmann::json{{"name", "download-new-version"}, {"id", url_}}));

  verify(body.size() + 1);
  set_common("download-new-version", url_);
  EXPECT_EQ(next_event(), (nlohmann::json{{"name", "download-new-version"},
                                          {"error", "Existing download job does not match requested artifact"}}));
  EXPECT_EQ(poll()["total_size"], body.size()) << "the job stays as it was";

  server_->release();
  ASSERT_TRUE(eventually([&] {
    auto j = poll();
    return j.is_object() && j["finished"] == true;
  })) << poll();
  EXPECT_EQ(gets_of_file(), 1u) << "no second download started";
  // Its task is gone: the signal is dropped and the job keeps answering.
  set_common("cancel-downloader", url_);
  set_common("cancel-downloader", "no-such-job");
  EXPECT_EQ(poll()["finished"], true);
  EXPECT_EQ(poll()["downloaded_size"], body.size());

  // The image does not match the verified digest: nothing runs, the file goes.
  verify(body.size());
  ASSERT_TRUE(fs::exists(folder_ / "veltrano-9.9.9.dmg"));
  set_common("update-me", url_);
  auto ev = next_event();
  EXPECT_EQ(ev["name"], "update-me");
  EXPECT_TRUE(ev["error"].get<std::string>().starts_with("Failed to update to new version, ")) << ev;
  EXPECT_FALSE(fs::exists(folder_ / "veltrano-9.9.9.dmg"));

  set_common("remove-downloader", url_);
  EXPECT_TRUE(poll().is_discarded()) << "the poll answers an error text once the job is gone";
}

TEST_F(UpdateApiTest, UnverifiedUrlsAndAPlantedFolderGiveErrorsAndWriteNothing) {
  marivolte::testing::FileRoute route;
  route.body = "abc";
  server_->route(file_, route);
  verify(3);
  const std::string other = url_ + "x";
  for (const char* key : {"download-new-version", "update-me"}) {
    set_common(key, other);
    EXPECT_EQ(next_event(), (nlohmann::json{{"name", key},
                                            {"error", "Failed to verify update metadata, update artifact was not verified"}}))
        << key;
  }
  // A link where our folder would be, our folder open to others, or one that
  // another user owns: refused before any byte is fetched or written.
  const fs::path planted = fs::path(root_) / "planted";
  fs::create_directories(planted);
  enum class Plant { kLink, kOpenToOthers, kOtherOwner };
  for (Plant plant : {Plant::kLink, Plant::kOpenToOthers, Plant::kOtherOwner}) {
    const int which = static_cast<int>(plant);
    fs::remove_all(folder_);
    if (plant == Plant::kLink) {
      fs::create_directory_symlink(planted, folder_);
    } else {
      fs::create_directory(folder_);
      ::chmod(folder_.c_str(), plant == Plant::kOpenToOthers ? 0777 : 0700);
      // Only root can hand a folder to another user; elsewhere this case cannot be set up.
      if (plant == Plant::kOtherOwner && ::chown(folder_.c_str(), 65534, 65534) != 0) continue;
    }
    set_common("download-new-version", url_);
    EXPECT_EQ(next_event(), (nlohmann::json{{"name", "download-new-version"}, {"error", "Invalid download url"}}))
        << which;
    set_common("update-me", url_);
    EXPECT_EQ(next_event(),
              (nlohmann::json{{"name", "update-me"}, {"error", "Failed to resolve downloaded update file path"}}))
        << which;
    EXPECT_TRUE(fs::is_empty(planted));
    EXPECT_TRUE(fs::is_empty(folder_)) << which;
  }
  EXPECT_EQ(gets_of_file(), 0u);
}

// A cache folder whose name is not UTF-8 (the bytes of a Latin-1 name): the
// install is refused with its own text, and the downloaded file is kept.
TEST_F(UpdateApiTest, AnUpdateFileOutsideUtf8IsRefusedAndKept) {
  env_.set("XDG_CACHE_HOME", (fs::path(root_) / "cach\xe9").string());
  auto folder = updater::user_download_dir();
  ASSERT_TRUE(folder.has_value());
  const fs::path file = *folder / "veltrano-9.9.9.dmg";
  std::ofstream(file) << "abc";
  ASSERT_TRUE(fs::exists(file));
  verify(3);
  set_common("update-me", url_);
  EXPECT_EQ(next_event(),
            (nlohmann::json{{"name", "update-me"}, {"error", "Invalid UTF-8 path for downloaded update file"}}));
  EXPECT_TRUE(fs::exists(file));
}

// A cancel reaches the running download through its signal: the job answers
// its running state until the download ends, then it is gone with its
// partial file, which is the cancelled state the update dialog waits for.
TEST_F(UpdateApiTest, ACancelledRunningDownloadEndsGoneWithItsPartialFile) {
  const std::string body(4000, 'u');
  ASSERT_NO_FATAL_FAILURE(start_stalled_download(body));
  ASSERT_TRUE(eventually([&] { return poll()["downloaded_size"] == 100; })) << poll_text();
  EXPECT_EQ(poll()["finished"], false);
  EXPECT_TRUE(poll()["error"].is_null());
  ASSERT_TRUE(fs::exists(folder_ / "veltrano-9.9.9.dmg"));

  set_common("cancel-downloader", url_);
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    seen.push_back(poll_text());
    return seen.back() == "error:Downloader not found";
  }, 60s)) << seen.back();
  for (const auto& text : seen) {
    if (text == seen.back()) continue;
    auto j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_TRUE(j.is_object() && j["finished"] == false && j["error"].is_null()) << "a cancel is no failure: " << text;
  }
  EXPECT_FALSE(fs::exists(folder_ / "veltrano-9.9.9.dmg"));
  EXPECT_EQ(gets_of_file(), 1u);
  EXPECT_EQ(rec_.at(kMainPort).size(), seen_) << "a cancel pushes no event";
}

}  // namespace
}  // namespace marivolte::ux::testing
