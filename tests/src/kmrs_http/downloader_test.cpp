// Download jobs against a file server on 127.0.0.1 over HTTPS with a
// certificate made for the test, including servers that lie about lengths,
// send too much, or stall until the job is cancelled.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "kmrs_http/downloader.hpp"
#include "tests/fakes/file_server/file_server.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/kmrs_http/trusted_pki.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/support/read_file.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::kmrs_http {
namespace {

namespace fs = std::filesystem;
using testing::FileRoute;
using testing::FileServer;

FileRoute page(int status, std::string body, std::optional<std::string> length = std::nullopt,
               bool close_delimited = false, std::optional<size_t> stall_after = std::nullopt) {
  FileRoute r;
  r.status = status;
  r.body = std::move(body);
  r.content_length = std::move(length);
  r.close_delimited = close_delimited;
  r.stall_after = stall_after;
  return r;
}

class DownloaderTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    auto pki = testing::trusted_test_pki(root_, env_);
    ASSERT_TRUE(pki.ok()) << pki.error();
    pki_ = *pki;
    const testing::ServerCert cert{pki_.server_cert, pki_.server_key};
    auto s = FileServer::start(&cert);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
  }
  void TearDown() override {
    downloader_.reset();  // joins every job before the server goes
    server_->stop();
    env_.restore();
    reset_tls_cache();
    LinkFixture::TearDown();
  }

  DownloadRequest request(const std::string& path, uint64_t size, bool to_file = true) {
    DownloadRequest r;
    r.id = server_->base_url() + path;
    r.url = r.id;
    if (to_file) r.path = fs::path(root_) / "dl" / "file.bin";
    r.total_size = size;
    r.artifact = "digest";
    return r;
  }
  // Polls the job until it finished, failed or left the table (bounded).
  kmr_common::Result<DownloadState> settle(const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      auto s = downloader_->get_state(id);
      if (!s.ok() || s->finished || s->error) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return kmr_common::make_error("job did not settle");
  }
  static std::string read_file(const fs::path& p) { return marivolte::testing::read_file(p); }

  testing::TestPki pki_;
  ::marivolte::testing::ScopedEnv env_;
  std::unique_ptr<FileServer> server_;
  std::unique_ptr<Downloader> downloader_ = std::make_unique<Downloader>();
};

TEST_F(DownloaderTest, FileAndMemoryDownloadsFinishWithTheirBytes) {
  const std::string body(300000, 'v');
  server_->route("/big.dmg", page(200, body));
  auto file_req = request("/big.dmg", body.size());
  ASSERT_TRUE(downloader_->create_job(file_req).ok());
  auto s = settle(file_req.id);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(s->finished) << s->error.value_or("");
  EXPECT_EQ(s->downloaded_size, body.size());
  EXPECT_TRUE(s->data.empty()) << "a file download keeps no bytes in memory";
  EXPECT_EQ(read_file(*file_req.path), body);
  auto j = nlohmann::json::parse(s->to_json());
  EXPECT_EQ(s->to_json(), R"({"data":[],"path":")" + file_req.path->string() +
                              R"(","total_size":300000,"downloaded_size":300000,"finished":true,"error":null})");

  server_->route("/small", page(200, "abc"));
  auto mem_req = request("/small", 3, false);
  ASSERT_TRUE(downloader_->create_job(mem_req).ok());
  auto m = settle(mem_req.id);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->to_json(), R"({"data":[97,98,99],"path":null,"total_size":3,"downloaded_size":3,"finished":true,"error":null})");

  server_->route("/empty", page(200, ""));
  auto empty = request("/empty", 0, false);
  ASSERT_TRUE(downloader_->create_job(empty).ok());
  auto e = settle(empty.id);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_TRUE(e->finished);
  // The probe made once per server is remembered; the HEAD is not repeated.
  const auto seen = server_->requests();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return r.starts_with("HEAD"); }), 1);
}

TEST_F(DownloaderTest, SizeRulesHoldAgainstLyingServers) {
  struct Case {
    std::string name;
    FileRoute route;
    uint64_t expected;
    std::string error;  // prefix
    uint64_t downloaded;
  };
  const Case cases[] = {
      {"short page", page(404, "nope"), 10, "Download size mismatch: expected 10, got 4", 4},
      {"more than expected", page(200, std::string(5000, 'x'), std::nullopt, true), 100,
       "Download size exceeds expected size: expected 100, got ", 0},
      {"claims less, sends more", page(200, std::string(50, 'x'), "10"), 50,
       "Download size mismatch: expected 50, got 10", 10},
      {"claims more, closes early", page(200, std::string(50, 'x'), "100"), 100, "error reading a body", 50},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/case" + std::to_string(n++);
    server_->route(path, c.route);
    auto req = request(path, c.expected, false);
    ASSERT_TRUE(downloader_->create_job(req).ok());
    auto s = settle(req.id);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_FALSE(s->finished);
    ASSERT_TRUE(s->error.has_value());
    EXPECT_TRUE(s->error->starts_with(c.error)) << *s->error;
    EXPECT_EQ(s->downloaded_size, c.downloaded);
    EXPECT_TRUE(s->data.empty());
  }
}

TEST_F(DownloaderTest, RefusalsBeforeAnyBodyIsKept) {
  // Plain HTTP is refused before anything is sent.
  auto plain = FileServer::start();
  ASSERT_TRUE(plain.ok());
  (*plain)->route("/x", page(200, "x"));
  DownloadRequest r = request("/x", 1);
  r.url = (*plain)->base_url() + "/x";
  r.id = r.url;
  ASSERT_TRUE(downloader_->create_job(r).ok());
  auto s = settle(r.id);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->error, "Strict HTTP client requires HTTPS: " + r.url);
  EXPECT_TRUE((*plain)->requests().empty());
  (*plain)->stop();

  // A file that appears at the target path after the job was created stays untouched.
  server_->route("/y", page(200, std::string(10, 'y'), std::nullopt, false, 0));
  auto y = request("/y", 10);
  ASSERT_TRUE(downloader_->create_job(y).ok());
  ASSERT_TRUE(server_->wait_stalled());
  std::ofstream(*y.path) << "mine";
  server_->release();
  auto ys = settle(y.id);
  ASSERT_TRUE(ys.ok());
  ASSERT_TRUE(ys->error.has_value());
  EXPECT_NE(ys->error->find("File exists"), std::string::npos) << *ys->error;
  EXPECT_EQ(read_file(*y.path), "mine");

  // An unknown job, and a repeated id that names another artefact.
  EXPECT_EQ(downloader_->get_state("nope").error(), "Downloader not found");
  server_->route("/z", page(200, "z"));
  auto z = request("/z", 1, false);
  ASSERT_TRUE(downloader_->create_job(z).ok());
  auto z2 = z;
  z2.artifact = "other";
  EXPECT_EQ(downloader_->create_job(z2).error(), "Existing download job does not match requested artifact");
  EXPECT_TRUE(downloader_->create_job(z).ok()) << "the same request reuses the job";
}

TEST_F(DownloaderTest, CancelAndRemoveStopAStalledDownload) {
  const std::string body(1000, 'c');
  // Stalled in the body (after 100 bytes) and before the body (0 bytes).
  for (size_t stall : {size_t{100}, size_t{0}}) {
    for (bool by_remove : {false, true}) {
      SCOPED_TRACE(std::to_string(stall) + (by_remove ? " remove" : " cancel"));
      server_->route("/slow", page(200, body, std::nullopt, false, stall));
      auto req = request("/slow", body.size());
      ASSERT_TRUE(downloader_->create_job(req).ok());
      ASSERT_TRUE(server_->wait_stalled());
      if (stall > 0) {
        for (int i = 0; i < 2000 && downloader_->get_state(req.id)->downloaded_size < stall; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        auto mid = downloader_->get_state(req.id);
        ASSERT_TRUE(mid.ok());
        EXPECT_EQ(mid->downloaded_size, stall);
        EXPECT_FALSE(mid->finished);
        EXPECT_TRUE(fs::exists(*req.path));
      }
      if (by_remove) {
        downloader_->remove(req.id);
      } else {
        downloader_->cancel(req.id);
      }
      auto gone = settle(req.id);
      ASSERT_FALSE(gone.ok());
      EXPECT_EQ(gone.error(), "Downloader not found");
      // The job's thread deletes the partial file; wait for it to end.
      downloader_ = std::make_unique<Downloader>();
      EXPECT_FALSE(fs::exists(*req.path));
      server_->release();
    }
  }
}

}  // namespace
}  // namespace marivolte::kmrs_http
