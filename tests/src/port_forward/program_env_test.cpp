// The neighbours the program's port forward runs with: each step's companion
// is the HC connection, started only when the server's feedback asks for it.
#include <gtest/gtest.h>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "port_forward/listener.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::port_forward {
namespace {

using kmr_common::testing::run_until;
using veltrano::fakes::FakeRendezvousServer;

class ProgramPortForwardEnv : public marivolte::testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    kmr_common::log::set_level(kmr_common::log::Level::debug);
  }
  void TearDown() override {
    kmr_common::log::set_level(kmr_common::log::Level::info);
    LinkFixture::TearDown();
  }
  kmr_common::log::ScopedCapture logs_;
};

TEST_F(ProgramPortForwardEnv, TheCompanionIsTheHcConnectionTheServerAsksFor) {
  auto fake = FakeRendezvousServer::start();
  ASSERT_TRUE(fake.ok()) << fake.error();
  kmr_common::config::Config::set_option("key", (*fake)->key_base64());
  const PortForwardEnv env = program_port_forward_env();
  ASSERT_TRUE(env.companion);
  const auto ex = io_.get_executor();
  EXPECT_EQ(env.companion(ex, (*fake)->address(), 0, "token-4"), nullptr);
  EXPECT_EQ(env.companion(ex, (*fake)->address(), 1, ""), nullptr);
  auto handle = env.companion(ex, (*fake)->address(), 1, "token-4");
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(run_until(io_, [&] { return logs_.contains("keep_alive: 30000ms"); }));
  const auto got = (*fake)->received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].message && got[0].message->has_hc());
  EXPECT_EQ(got[0].message->hc().token, "token-4");
  handle.reset();
  ASSERT_TRUE(run_until(io_, [&] { return logs_.contains("HC connection is closed as controlling connection exits"); }));
}

}  // namespace
}  // namespace marivolte::port_forward
