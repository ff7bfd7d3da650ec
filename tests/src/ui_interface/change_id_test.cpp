#include "ui_interface/change_id.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core_main/core_main.hpp"
#include "common/process.hpp"
#include "common/thread_entries.hpp"
#include "fake_ipc_server.hpp"
#include "ipc/auth.hpp"
#include "ipc/block_on.hpp"
#include "kmr_common/config/config.hpp"
#include "ipc/copy_owner.hpp"
#include "kmr_common/config/paths.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/src/ui_interface/ui_fixture.hpp"

namespace marivolte::ui_interface::test {
namespace {

namespace data = ipc::data;
using kmr_common::config::Config;
using veltrano::fakes::FakeRendezvousServer;
using R = kmr::RegisterPkResponse::Result;

// The background server as the ID change sees it: its server list and the
// store of the new ID, read back as the real server answers it.
struct Background {
  std::mutex mu;
  std::optional<std::string> servers;
  std::string id = "oldid123";
  bool refuse_id = false;
  std::optional<ipc::Data> answer(const ipc::Data& d) {
    std::lock_guard lock(mu);
    auto* c = std::get_if<data::Config>(&d);
    if (!c) return std::nullopt;
    if (c->name == "salt" && !c->value) return ipc::Data{data::Config{c->name, std::nullopt}};
    if (c->name == "rendezvous_servers" && !c->value) return ipc::Data{data::Config{c->name, servers}};
    if (c->name == "id") {
      if (c->value) {
        if (!refuse_id) id = *c->value;
        return std::nullopt;
      }
      return ipc::Data{data::Config{"id", id}};
    }
    return std::nullopt;
  }
};

class ChangeIdTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    auto rz = FakeRendezvousServer::start();
    ASSERT_TRUE(rz.ok()) << rz.error();
    rz_ = std::move(*rz);
    Config::set_option("key", rz_->key_base64());
    Config::set_option("custom-rendezvous-server", rz_->address());
  }
  void start_background() {
    bg_server_ = std::make_unique<marivolte::testing::FakeIpcServer>(
        kmr_common::config::ConfigPaths::ipc_path(""), [this](const ipc::Data& d) { return bg_.answer(d); });
    ASSERT_TRUE(bg_server_->listening());
  }
  size_t register_pks() const {
    size_t n = 0;
    for (const auto& r : rz_->received()) n += r.message && r.message->has_register_pk();
    return n;
  }

  std::unique_ptr<FakeRendezvousServer> rz_;
  Background bg_;
  std::unique_ptr<marivolte::testing::FakeIpcServer> bg_server_;
};

TEST_F(ChangeIdTest, ServerRefusalsBecomeTheirTexts) {
  start_background();
  struct Case {
    R result;
    std::string text;
  };
  const std::vector<Case> cases = {{R::ID_EXISTS, "Not available"},   {R::TOO_FREQUENT, "Too frequent"},
                                   {R::NOT_SUPPORT, "server_not_support"}, {R::SERVER_ERROR, "Server error"},
                                   {R::UUID_MISMATCH, "Unknown error"},    {R::INVALID_ID_FORMAT, "Invalid format"}};
  for (const auto& c : cases) {
    rz_->script_register_pk({FakeRendezvousServer::register_pk_response(c.result, 0)});
    EXPECT_EQ(change_id_blocking("newid123", "oldid123"), c.text) << static_cast<int>(c.result);
    EXPECT_EQ(main_get_async_status(), c.text);
  }
  std::lock_guard lock(bg_.mu);
  EXPECT_EQ(bg_.id, "oldid123");  // never stored after a refusal
}

TEST_F(ChangeIdTest, SuccessSecuresTheLinkAndStoresTheId) {
  start_background();
  EXPECT_EQ(change_id_blocking("newid123", "oldid123"), "");
  EXPECT_EQ(main_get_async_status(), "");
  {
    std::lock_guard lock(bg_.mu);
    EXPECT_EQ(bg_.id, "newid123");
  }
  const auto got = rz_->received();
  ASSERT_EQ(register_pks(), 1u);
  for (const auto& r : got) {
    if (!r.message || !r.message->has_register_pk()) continue;
    EXPECT_TRUE(r.secured);  // RegisterPk went only over the secured link
    const auto& pk = r.message->register_pk();
    EXPECT_EQ(pk.id, "newid123");
    EXPECT_EQ(pk.old_id, "oldid123");
    EXPECT_TRUE(pk.pk.empty());
    EXPECT_FALSE(pk.no_register_device);
    EXPECT_EQ(pk.uuid, kmr_common::Bytes::from_string(ipc::copy_owner::registration_uuid()));
  }
}

TEST_F(ChangeIdTest, EveryListedServerIsAskedAndOneRefusalFails) {
  // The host lists the server twice: two tasks, two requests.
  bg_.servers = rz_->address() + "," + rz_->address();
  start_background();
  rz_->script_register_pk({FakeRendezvousServer::register_pk_response(R::OK, 0),
                           FakeRendezvousServer::register_pk_response(R::TOO_FREQUENT, 0)});
  EXPECT_EQ(change_id_blocking("newid123", "oldid123"), "Too frequent");
  EXPECT_EQ(register_pks(), 2u);
  std::lock_guard lock(bg_.mu);
  EXPECT_EQ(bg_.id, "oldid123");
}

TEST_F(ChangeIdTest, AnIdTheHostDidNotStoreIsNoSuccess) {
  bg_.refuse_id = true;
  start_background();
  const std::string r = change_id_blocking("newid123", "oldid123");
  EXPECT_TRUE(r.starts_with("Failed to save the new ID: ")) << r;
  bg_server_.reset();
  const std::string none = change_id_blocking("newid456", "oldid123");
  EXPECT_TRUE(none.starts_with("Failed to save the new ID: ")) << none;
}

TEST_F(ChangeIdTest, ChangesRunOneAtATime) {
  start_background();
  // When the second request reaches the server, the first change has ended
  // and stored its ID.
  std::mutex mu;
  std::vector<std::string> asked, stored_then;
  rz_->set_observer([&](const veltrano::fakes::Received& r) {
    if (!r.message || !r.message->has_register_pk()) return;
    std::string stored;
    {
      std::lock_guard lock(bg_.mu);
      stored = bg_.id;
    }
    std::lock_guard lock(mu);
    asked.push_back(r.message->register_pk().id);
    stored_then.push_back(stored);
  });
  std::string a, b;
  std::thread first([&] { a = change_id_blocking("newid111", "oldid123"); });
  std::thread second([&] { b = change_id_blocking("newid222", "oldid123"); });
  first.join();
  second.join();
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "");
  std::lock_guard lock(mu);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(stored_then[0], "oldid123");
  EXPECT_EQ(stored_then[1], asked[0]);
  rz_->set_observer({});
}

TEST_F(ChangeIdTest, TheBridgeCallRunsInTheBackground) {
  start_background();
  main_change_id("abcde");
  EXPECT_TRUE(eventually([] { return main_get_async_status() == "Invalid format"; }));
  main_change_id("newid777");
  EXPECT_TRUE(eventually([] { return main_get_async_status() == ""; }));
  marivolte::common::join_owned_threads();
  std::lock_guard lock(bg_.mu);
  EXPECT_EQ(bg_.id, "newid777");
}

TEST_F(ChangeIdTest, NoRendezvousServer) {
  const std::string addr = rz_->address();
  rz_->stop();
  Config::set_option("custom-rendezvous-server", addr);
  EXPECT_EQ(change_id_blocking("newid123", "oldid123"), "Failed to connect to rendezvous server");
}

TEST_F(ChangeIdTest, BadIdsAreRefusedWithoutTraffic) {
  start_background();
  for (const std::string id : {"abcde", "a2345678901234567", "1abcdef", "\xEF\xBB\xBF" "abcdef", "abc def"}) {
    EXPECT_EQ(change_id_blocking(id, "oldid123"), "Invalid format") << id;
  }
  EXPECT_EQ(rz_->accepted(), 0u);
  EXPECT_TRUE(bg_server_->received().empty());
}

TEST_F(ChangeIdTest, SetIdCommandPrintsTheOutcome) {
  if (geteuid() != 0) GTEST_SKIP() << "the admin gate needs root";
  std::error_code ec;
  marivolte::common::testing::set_install_root(std::filesystem::read_symlink("/proc/self/exe", ec).parent_path());
  // Root's own requests go to the server this test runs.
  marivolte::ipc::ipc_auth::testing::set_console_uid(std::optional<uint32_t>(0));
  start_background();
  auto run = [](std::vector<std::string> args) {
    core_main::CoreMainEnv env;
    env.args = std::move(args);
    std::ostringstream out;
    env.out = &out;
    env.err = &out;
    env.exit = [](int) {};
    env.services = core_main::default_services();
    auto r = core_main::core_main(env);
    EXPECT_TRUE(r.ok());
    return out.str();
  };
  EXPECT_EQ(run({"--set-id", "abcde"}), "Invalid format\n");
  rz_->script_register_pk({FakeRendezvousServer::register_pk_response(R::ID_EXISTS, 0)});
  EXPECT_EQ(run({"--set-id", "newid123"}), "Not available\n");
  EXPECT_EQ(run({"--set-id", "newid123"}), "Done!\n");
  marivolte::common::testing::set_install_root(std::nullopt);
  marivolte::ipc::ipc_auth::testing::set_console_uid(std::nullopt);
}

}  // namespace
}  // namespace marivolte::ui_interface::test
