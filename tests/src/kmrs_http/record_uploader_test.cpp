// The recording upload against the web API fake: which parts go out for a
// growing file and with which bytes, how large parts are split, the tail,
// and how replies count.
#include <gtest/gtest.h>

#include <fstream>

#include "kmrs_http/client_factory.hpp"
#include "kmrs_http/record_uploader.hpp"
#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::kmrs_http {
namespace {

using testing::FakeWebApiServer;
using testing::WebApiRequest;

class RecordUploaderTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    auto s = FakeWebApiServer::start();
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
    path_ = (root_ / "rec.webm").string();
    std::ofstream(path_, std::ios::binary).flush();
    uploader_.emplace(server_->base_url(), create_http_client_with_url(server_->base_url() + "/api/login-options"),
                      [this] { return now_; });
  }
  void TearDown() override {
    server_->stop();
    LinkFixture::TearDown();
  }
  std::string append(size_t n, char fill) {
    std::string bytes(n, fill);
    for (size_t i = 0; i < n; i += 4096) bytes[i] = static_cast<char>('a' + (i / 4096) % 26);
    std::ofstream(path_, std::ios::binary | std::ios::app) << bytes;
    return bytes;
  }
  std::vector<WebApiRequest> sent() const { return server_->requests("/api/record"); }

  std::unique_ptr<FakeWebApiServer> server_;
  std::string path_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::optional<RecordUploader> uploader_;
};

TEST_F(RecordUploaderTest, AGrowingFileSendsExactlyItsNewBytesWhenDueAndNothingWhenNotDue) {
  uploader_->on_new_file(path_);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].query, "type=new&file=rec.webm");

  const std::string first = append(1000, 'x');
  now_ += std::chrono::seconds(5);
  ASSERT_TRUE(uploader_->upload_part(false).ok());  // under 1 MiB, not forced
  EXPECT_EQ(sent().size(), 1u);
  ASSERT_TRUE(uploader_->upload_part(true).ok());
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].query, "type=part&file=rec.webm&offset=0&length=1000");
  EXPECT_EQ(sent()[1].body, first);
  ASSERT_TRUE(uploader_->upload_part(true).ok());  // at the file's size
  EXPECT_EQ(sent().size(), 2u);

  const std::string big = append(size_t{1} << 20, 'y');
  ASSERT_TRUE(uploader_->upload_part(false).ok());  // 1 MiB new, but within a second of the last part
  EXPECT_EQ(sent().size(), 2u);
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(uploader_->upload_part(false).ok());
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[2].query, "type=part&file=rec.webm&offset=1000&length=1048576");
  EXPECT_EQ(sent()[2].body, big);
}

TEST_F(RecordUploaderTest, AFinishedFileGoesOutInPartsOfAtMostEightMebibytesThenItsTail) {
  uploader_->on_new_file(path_);
  const std::string all = append((size_t{8} << 20) + 700, 'z');
  uploader_->on_file_finished();
  auto s = sent();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[1].query, "type=part&file=rec.webm&offset=0&length=8388608");
  EXPECT_EQ(s[1].body, all.substr(0, size_t{8} << 20));
  EXPECT_EQ(s[2].query, "type=part&file=rec.webm&offset=8388608&length=700");
  EXPECT_EQ(s[2].body, all.substr(size_t{8} << 20));
  EXPECT_EQ(s[3].query, "type=tail&file=rec.webm&offset=0&length=1024");
  EXPECT_EQ(s[3].body, all.substr(0, 1024));
  EXPECT_FALSE(uploader_->uploading());
}

TEST_F(RecordUploaderTest, AShortFilesTailIsTheWholeFile) {
  uploader_->on_new_file(path_);
  const std::string all = append(700, 'q');
  uploader_->on_file_finished();
  auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].query, "type=tail&file=rec.webm&offset=0&length=700");
  EXPECT_EQ(s[2].body, all);
}

TEST_F(RecordUploaderTest, RepliesCountByTheirErrorMemberAndStatus) {
  struct Case {
    testing::WebApiReply reply;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{200, R"({"error":"x"})"}, "\"x\""},
      {{200, R"({"error":{"code":3}})"}, R"({"code":3})"},
      {{200, "stored, thanks"}, std::nullopt},
      {{200, R"({"ok":true})"}, std::nullopt},
      {{500, "oops"}, "HTTP status 500 Internal Server Error"},
      {{413, ""}, "HTTP status 413 <unknown status code>"},
      // A hostile server: read strictly, never recursed into.
      {{200, R"({"error":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
       "The record server's answer cannot be read: invalid JSON"},
      {{200, R"({"error":"a","error":"b"})"}, "The record server's answer cannot be read: repeated member in JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body.substr(0, 64));
    server_->script_replies("/api/record", {c.reply});
    auto st = uploader_->send_request({{"type", "remove"}, {"file", "a b.webm"}}, "");
    ASSERT_EQ(st.ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(st.error(), *c.error);
    }
  }
  EXPECT_EQ(sent().back().query, "type=remove&file=a+b.webm");
}

TEST_F(RecordUploaderTest, AFailedPartStopsTheFileAndKeepsItsOffset) {
  uploader_->on_new_file(path_);
  append(2000, 'e');
  server_->script_replies("/api/record", {{400, "no"}});
  uploader_->on_file_finished();
  EXPECT_FALSE(uploader_->uploading());
  EXPECT_EQ(uploader_->offset(), 0u);
  EXPECT_EQ(sent().size(), 2u);  // no tail after the refused part
  uploader_->on_data_written();
  uploader_->on_file_removed();
  EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
}  // namespace marivolte::kmrs_http
