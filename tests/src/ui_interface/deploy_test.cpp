#include "ui_interface/deploy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/signed_text.hpp"
#include "core_main/core_main.hpp"
#include "ipc/auth.hpp"
#include "fake_ipc_server.hpp"
#include "kmr_common/config/config.hpp"
#include "ipc/copy_owner.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/ui_interface/ui_fixture.hpp"

namespace marivolte::ui_interface::test {
namespace {

// The uuid the device registers with, as bytes.
std::vector<uint8_t> uuid_bytes() {
  const std::string u = ipc::copy_owner::registration_uuid();
  return std::vector<uint8_t>(u.begin(), u.end());
}

namespace data = ipc::data;
using kmr_common::config::Config;
using marivolte::testing::CannedResponse;
using marivolte::testing::TestHttpServer;

class DeployTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    auto s = TestHttpServer::start();
    ASSERT_TRUE(s.ok()) << s.error();
    http_ = std::move(*s);
    cache_.replace({{"api-server", http_->base_url()}});
    bg_ = std::make_unique<marivolte::testing::FakeIpcServer>(
        kmr_common::config::ConfigPaths::ipc_path(""), [this](const ipc::Data& d) -> std::optional<ipc::Data> {
          std::lock_guard lock(mu_);
          if (auto* c = std::get_if<data::Config>(&d); c && c->name == "salt" && !c->value)
            return ipc::Data{data::Config{"salt", std::nullopt}};
          if (auto* c = std::get_if<data::Config>(&d); c && c->name == "id") {
            if (c->value) id_ = *c->value;
            else return ipc::Data{data::Config{"id", id_}};
          }
          return std::nullopt;
        });
    ASSERT_TRUE(bg_->listening());
  }
  DeployOutcome deploy(const std::string& token, std::optional<std::string> id, std::string answer) {
    http_->respond(CannedResponse{200, {{"Content-Type", "application/json"}}, std::move(answer)});
    return deploy_device(token, id, default_post_request(), cache_);
  }
  size_t deployed_notices() const {
    size_t n = 0;
    for (const auto& d : bg_->received()) n += std::holds_alternative<data::Deployed>(d);
    return n;
  }

  std::unique_ptr<TestHttpServer> http_;
  OptionCache cache_;
  std::mutex mu_;
  std::string id_ = "123456789";
  std::unique_ptr<marivolte::testing::FakeIpcServer> bg_;
};

TEST_F(DeployTest, PostsTheIdentityWithTheBearerToken) {
  auto r = deploy("  tok-123 \n", std::nullopt, R"({"result":"OK"})");
  EXPECT_EQ(r, (DeployOutcome{DeployResult::kDeployed, ""}));
  auto seen = http_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/devices/deploy");
  bool bearer = false;
  for (auto& [k, v] : seen[0].headers) bearer = bearer || (k == "Authorization" && v == "Bearer tok-123");
  EXPECT_TRUE(bearer);
  auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["id"], "123456789");
  EXPECT_EQ(body["uuid"], common::base64_encode(uuid_bytes(), common::Base64Kind::kStandard));
  EXPECT_EQ(body["pk"], common::base64_encode(Config::get_key_pair().public_key, common::Base64Kind::kStandard));
  ASSERT_TRUE(bg_->wait_for(3));  // id, salt, Deployed
  EXPECT_EQ(deployed_notices(), 1u);
  // The current ID itself is not stored again, and the server is still told.
  r = deploy("tok", std::string("123456789"), R"({"result":"OK"})");
  EXPECT_EQ(r.result, DeployResult::kDeployed);
  // A chosen ID is stored at the background server.
  r = deploy("tok", std::string("987654321"), R"({"result":"OK"})");
  EXPECT_EQ(r.result, DeployResult::kDeployed);
  std::lock_guard lock(mu_);
  EXPECT_EQ(id_, "987654321");
}

TEST_F(DeployTest, Outcomes) {
  struct Case {
    std::string answer;
    DeployOutcome want;
  };
  const std::vector<Case> cases = {
      {R"({"result":"ID_TAKEN"})", {DeployResult::kIdTaken, "555555555"}},
      {R"({"result":"NOT_ENABLED"})", {DeployResult::kNotEnabled, ""}},
      {R"({"result":"INVALID_INPUT"})", {DeployResult::kInvalidInput, ""}},
      {R"({"result":1})", {DeployResult::kFailed, R"({"result":1})"}},
      {"OK", {DeployResult::kFailed, "OK"}},
      {"", {DeployResult::kFailed, "Unknown response."}},
  };
  for (const auto& c : cases) EXPECT_EQ(deploy("tok", std::string("555555555"), c.answer), c.want) << c.answer;
  std::lock_guard lock(mu_);
  EXPECT_EQ(id_, "123456789");
}

TEST_F(DeployTest, RefusedBeforeAnyRequest) {
  EXPECT_EQ(deploy(" \t\n", std::nullopt, "{}"), (DeployOutcome{DeployResult::kFailed, "token is required!"}));
  kmr_common::config::builtin_settings_map().set("register-device", "N");
  EXPECT_EQ(deploy("tok", std::nullopt, "{}"),
            (DeployOutcome{DeployResult::kFailed, "Cannot deploy an unregistrable device!"}));
  EXPECT_TRUE(http_->requests().empty());
  EXPECT_TRUE(bg_->received().empty());
}

TEST_F(DeployTest, ATransportFailureNamesItsCause) {
  http_->stop();
  auto r = deploy("tok", std::nullopt, "{}");
  EXPECT_EQ(r.result, DeployResult::kFailed);
  EXPECT_TRUE(r.text.starts_with("Request failed: ")) << r.text;
}

TEST_F(DeployTest, TheDeployCommandPrintsTheOutcome) {
  if (geteuid() != 0) GTEST_SKIP() << "the admin gate needs root";
  std::error_code ec;
  marivolte::common::testing::set_install_root(std::filesystem::read_symlink("/proc/self/exe", ec).parent_path());
  marivolte::ipc::ipc_auth::testing::set_console_uid(std::optional<uint32_t>(0));
  Config::set_option("api-server", http_->base_url());
  option_cache().replace(Config::get_options());  // the command's process reads its own options
  auto run = [](std::vector<std::string> args, int& status) {
    core_main::CoreMainEnv env;
    env.args = std::move(args);
    std::ostringstream out;
    env.out = &out;
    env.err = &out;
    env.exit = [&status](int s) { status = s; };
    env.services = core_main::default_services();
    EXPECT_TRUE(core_main::core_main(env).ok());
    return out.str();
  };
  int status = 0;
  http_->respond(CannedResponse{200, {}, R"({"result":"OK"})"});
  EXPECT_EQ(run({"--deploy", "--token", "tok-9"}, status), "Device deployed.\n");
  EXPECT_EQ(status, 0);
  auto seen = http_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/devices/deploy");
  EXPECT_EQ(run({"--deploy", "--token", "  "}, status), "token is required!\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(http_->requests().size(), 1u);
  option_cache().replace({});
  marivolte::common::testing::set_install_root(std::nullopt);
  marivolte::ipc::ipc_auth::testing::set_console_uid(std::nullopt);
}

}  // namespace
}  // namespace marivolte::ui_interface::test
