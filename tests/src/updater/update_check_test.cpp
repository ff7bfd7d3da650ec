// The update check against a local update host, and the release URL and
// version rules.
#include <gtest/gtest.h>

#include "kmr_common/config/settings_maps.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "updater/update_check.hpp"

namespace marivolte::updater {
namespace {

using testing::CannedResponse;
using testing::TestHttpServer;

// Runs the update check against a local HTTP server, with hooks that send it there and record what
// is announced. The stored URL and the TLS cache outlive a single test, so they are emptied around
// each one. A test sets the server's answer with reply(), runs a check, then compares the stored
// URL with the recorded events.
class UpdateCheckTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    clear_software_update_url();
    // A TLS choice left on record by another test would change the number of tries that
    // GetIsBoundedAndRetriedOnceWithNativeTls counts.
    kmrs_http::reset_tls_cache();
    auto s = TestHttpServer::start();
    ASSERT_TRUE(s.ok()) << s.error();
    host_ = std::move(s).value();
    // The base ends in a slash, and the check puts "veltrano/son/surum.json" after it.
    hooks_.base_url = host_->base_url() + "/indir/";
    // Reads the stored URL at the moment of the event, which is the only way to tell storing
    // before announcing from the reverse order; afterwards both look the same.
    hooks_.push_global_event = [this](std::string_view channel, std::string json) {
      events_.emplace_back(std::string(channel), json);
      url_at_push_ = software_update_url();
    };
  }
  void TearDown() override {
    host_->stop();
    clear_software_update_url();
    LinkFixture::TearDown();
  }
  void reply(int status, std::string body) { host_->respond(CannedResponse{status, {}, std::move(body)}); }

  std::unique_ptr<TestHttpServer> host_;
  UpdateCheckHooks hooks_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::string url_at_push_;
};

constexpr std::string_view kNewer = "https://download.veltrano.com/indir/veltrano/v1.2.3";

TEST_F(UpdateCheckTest, NewerReleaseIsStoredThenAnnounced) {
  // The extra "notes" field must neither fail the parse nor turn up in the event, which is
  // compared as a whole string below.
  reply(200, R"({"url":")" + std::string(kNewer) + R"(","notes":"x"})");
  auto r = check_software_update(hooks_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(software_update_url(), kNewer);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "main");
  EXPECT_EQ(events_[0].second, R"({"name":"check_software_update_finish","url":")" + std::string(kNewer) + R"("})");
  EXPECT_EQ(url_at_push_, kNewer) << "the URL is stored before the event goes out";
  ASSERT_EQ(host_->requests().size(), 1u);
  EXPECT_EQ(host_->requests()[0].method, "GET");
  EXPECT_EQ(host_->requests()[0].target, "/indir/veltrano/son/surum.json");
}

// Each case first stores a newer release, so an empty URL at the end shows that it was cleared and
// not that it was never set.
TEST_F(UpdateCheckTest, EveryOtherOutcomeClearsTheStoredUrl) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success without an event; "*": any error
  };
  // The first two are successes without news: 1.0.0, here without its "v", is the running version
  // and 0.9.9 is older. The rest are errors, and they clear the URL just the same.
  const Case cases[] = {
      {200, R"({"url":"https://download.veltrano.com/indir/veltrano/1.0.0"})", ""},
      {200, R"({"url":"https://download.veltrano.com/indir/veltrano/v0.9.9"})", ""},
      {200, R"({"other":1})", "*"},  // the URL parser's own text
      {200, "not json", "parse error"},
      {404, "", "Software update check failed with HTTP status: 404"},
      {200, R"({"url":"https://download.veltrano.com/indir/veltrano/v1.2"})",
       "Release id is not a stable display version: v1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    reply(200, R"({"url":")" + std::string(kNewer) + R"("})");
    ASSERT_TRUE(check_software_update(hooks_).ok());
    ASSERT_EQ(software_update_url(), kNewer);
    // The preparing check has announced its release; without this the last expectation would count
    // that event.
    events_.clear();
    reply(c.status, c.body);
    auto r = check_software_update(hooks_);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      if (c.error != "*") {
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      }
    }
    EXPECT_EQ(software_update_url(), "");
    EXPECT_TRUE(events_.empty());
  }
}

// The window's check runs in a child (this program with --check-update); the
// parent stores and announces only a release URL the rules accept, and a
// child that fails, prints anything else or names an older release clears
// the stored URL, announcing nothing.
TEST_F(UpdateCheckTest, TheChildsAnswerIsCheckedBeforeItIsStoredOrAnnounced) {
  struct Case {
    kmr_common::Result<platform::CommandOutput> child;
    std::string stored;  // SOFTWARE_UPDATE_URL afterwards; set: announced too
    bool ok;
  };
  const std::string newer(kNewer);
  const auto printed = [](int code, std::string out) {
    return kmr_common::Result<platform::CommandOutput>(platform::CommandOutput{code, std::move(out)});
  };
  // Exit code 0 and exactly one acceptable URL are needed. A good URL with exit code 1 is refused,
  // and two lines are refused as a whole instead of taking the first. An empty line is a success
  // that means no newer release.
  const Case cases[] = {
      {printed(0, newer + "\n"), newer, true},
      {printed(0, "\n"), "", true},
      {printed(0, "https://download.veltrano.com/indir/veltrano/v0.9.9\n"), "", true},
      {printed(1, newer + "\n"), "", false},
      {printed(0, "https://evil.example/indir/veltrano/v9.9.9\n"), "", false},
      {printed(0, newer + "\nhttps://download.veltrano.com/indir/veltrano/v9.9.9\n"), "", false},
      {kmr_common::make_error("veltrano did not finish within 70000 ms"), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child.ok() ? c.child->out : c.child.error());
    std::vector<std::vector<std::string>> runs;
    // Takes the place of starting a child. It refers to runs and c of this iteration, so it has to
    // be set anew in each one.
    hooks_.capture_me = [&](const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
      runs.push_back(args);
      EXPECT_EQ(timeout, kCheckUpdateChildTimeout);
      return c.child;
    };
    // This answer is for the check in this process, which stores a URL for the child's answer to
    // replace or clear.
    reply(200, R"({"url":")" + newer + R"("})");
    ASSERT_TRUE(check_software_update(hooks_).ok());  // a URL stored before
    events_.clear();
    EXPECT_EQ(check_software_update_in_child(hooks_).ok(), c.ok);
    // One run and no second try, whatever the child gave. The base URL travels as an argument, so
    // the child asks the same server as its parent would.
    EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{kCheckUpdateArg, hooks_.base_url}}));
    EXPECT_EQ(software_update_url(), c.stored);
    EXPECT_EQ(events_.size(), c.stored.empty() ? 0u : 1u);
  }
}

// The child's side asks the server and gives the URL of a newer release to
// print, nothing for an older one.
TEST_F(UpdateCheckTest, TheChildGivesTheNewerReleaseItFound) {
  reply(200, R"({"url":")" + std::string(kNewer) + R"("})");
  // An empty string is a success with nothing newer, so the caller has to tell it apart from an
  // error by ok().
  auto r = check_update_child(hooks_.base_url);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, kNewer);
  reply(200, R"({"url":"https://download.veltrano.com/indir/veltrano/v0.9.9"})");
  r = check_update_child(hooks_.base_url);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "");
  // One request per call: the answer to the first is not kept for the second.
  EXPECT_EQ(host_->requests().size(), 2u);
}

// A client that records the request and fails it as a connect would.
class RecordingClient final : public kmrs_http::HttpClient {
 public:
  // The check makes a client for each try, so the record lives outside them in a vector that is
  // not owned here and has to outlive each client.
  explicit RecordingClient(std::vector<kmrs_http::ClientRequest>* seen) : seen_(seen) {}
  std::pair<std::optional<kmrs_http::HttpResponse>, kmrs_http::ClientError> send(
      const kmrs_http::ClientRequest& req) override {
    seen_->push_back(req);
    return {std::nullopt, kmrs_http::ClientError{"timed out", true}};
  }

 private:
  std::vector<kmrs_http::ClientRequest>* seen_;
};

// With no TLS choice on record the check tries the built-in one first and then the native one, and
// gives up after the second. Each try carries the full timeout, so the two together may take twice
// as long.
TEST_F(UpdateCheckTest, GetIsBoundedAndRetriedOnceWithNativeTls) {
  std::vector<kmrs_http::ClientRequest> seen;
  std::vector<kmrs_http::TlsChoice> choices;
  hooks_.base_url = "https://update.test/indir/";
  hooks_.make_client = [&](kmrs_http::TlsChoice tls, bool accept_invalid) {
    // The retry changes the TLS implementation only; invalid certificates are refused in both
    // tries.
    EXPECT_FALSE(accept_invalid);
    choices.push_back(tls);
    return std::make_unique<RecordingClient>(&seen);
  };
  auto r = check_software_update(hooks_);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) EXPECT_EQ(req.timeout_ms, kUpdateCheckTimeoutMs);
  EXPECT_EQ(choices, (std::vector<kmrs_http::TlsChoice>{kmrs_http::TlsChoice::kBuiltin, kmrs_http::TlsChoice::kNative}));

  // With a choice on record, a failure is not retried.
  kmrs_http::upsert_tls_cache("https://update.test/x", kmrs_http::TlsChoice::kBuiltin, false);
  seen.clear();
  EXPECT_FALSE(check_software_update(hooks_).ok());
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(UpdateCheckTest, ReleaseUrlRules) {
  struct Case {
    std::string url;
    std::string want;  // the release id, or the start of the error
  };
  // One slash after the release id is accepted, a second is not. A port is refused even when it is
  // the default 443 or empty after the colon. The product name is compared with its case, and
  // neither ".." nor an id with a percent escape counts as a release id.
  const Case cases[] = {
      {"https://download.veltrano.com/indir/veltrano/v1.2.3", "v1.2.3"},
      {"https://download.veltrano.com/indir/veltrano/v1.2.3/", "v1.2.3"},
      {"https://download.veltrano.com/indir/veltrano/v1.2.3/x", "Update URL belongs to another product: "},
      {"https://download.veltrano.com/indir/veltrano/v1.2.3//", "Update URL belongs to another product: "},
      {"https://download.veltrano.com/indir/Veltrano/v1.2.3", "Update URL belongs to another product: "},
      {"https://download.veltrano.com:443/indir/veltrano/v1.2.3",
       "Update URL must not contain credentials or an explicit port: "},
      {"https://download.veltrano.com:/indir/veltrano/v1.2.3",
       "Update URL must not contain credentials or an explicit port: "},
      {"https://u:p@download.veltrano.com/indir/veltrano/v1", "Update URL must not contain credentials"},
      {"https://u@download.veltrano.com/indir/veltrano/v1", "Update URL must not contain credentials"},
      {"http://download.veltrano.com/indir/veltrano/v1.2.3", "Update URL is not a Veltrano release URL: "},
      {"https://evil.test/indir/veltrano/v1.2.3", "Update URL is not a Veltrano release URL: "},
      {"https://download.veltrano.com/indir/veltrano/v1.2.3?a=1", "Update URL must not contain query or fragment: "},
      {"https://download.veltrano.com/indir/veltrano/v1.2.3#f", "Update URL must not contain query or fragment: "},
      {"https://download.veltrano.com", "Update URL has no path: "},
      {"https://download.veltrano.com/indir/veltrano/..", "Update URL has no release id: "},
      {"https://download.veltrano.com/indir/veltrano/v1%2e2", "Update URL has no release id: "},
      {"https://download.veltrano.com/indir/veltrano/", "Update URL has no release id: "},
  };
  for (const Case& c : cases) {
    auto r = validate_update_url(c.url);
    const std::string got = r.ok() ? *r : r.error();
    EXPECT_TRUE(got.starts_with(c.want)) << c.url << " -> " << got;
    // An error has to end with the URL as it was given. Together with the prefix checked above
    // this fixes both ends of the message.
    if (!r.ok()) {
      EXPECT_TRUE(got.ends_with(c.url)) << got;
    }
  }
}

TEST(ReleaseVersion, StableThreePartVersionsOnly) {
  struct Case {
    std::string id;
    std::string want;
  };
  // One leading "v" is dropped and a second is an error. Each part goes up to 65535, so 65536.0.0
  // is refused. 0.0.0 has the right form but is refused with a text of its own.
  const Case cases[] = {
      {"v1.2.3", "1.2.3"},
      {"1.2.3", "1.2.3"},
      {"v65535.0.1", "65535.0.1"},
      {"v1.2", "Release id is not a stable display version: v1.2"},
      {"v1.2.3.4", "Release id is not a stable display version: v1.2.3.4"},
      {"v1.2a.3", "Release id is not a stable display version: v1.2a.3"},
      {"v1..3", "Release id is not a stable display version: v1..3"},
      {"v65536.0.0", "Release id is not a stable display version: v65536.0.0"},
      {"vv1.2.3", "Release id is not a stable display version: vv1.2.3"},
      {"v0.0.0", "Release id has invalid display version: v0.0.0"},
  };
  for (const Case& c : cases) {
    auto r = parse_release_version(c.id);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.want) << c.id;
  }
}

TEST_F(UpdateCheckTest, AppNameIsFullyLowerCased) {
  // The literal is split because a hex escape takes in as many hex digits as follow it, and the
  // "c" of "clair" is one. The letter is outside ASCII, so lower-casing byte by byte would leave
  // C3 89 as it is; the expected C3 A9 needs Unicode rules.
  kmr_common::config::APP_NAME().set("\xC3\x89" "clair");  // "Éclair"
  EXPECT_EQ(get_app_name_for_update(), "\xC3\xA9" "clair");
  // The setting is shared by the whole process. Resetting it brings back the default name for the
  // next expectation and leaves nothing changed for other tests.
  kmr_common::config::APP_NAME().reset();
  EXPECT_EQ(get_app_name_for_update(), "veltrano");
}

}  // namespace
}  // namespace marivolte::updater
