// A real `veltrano --server` of uid 65534 (the IPC folder is per uid) in a
// temporary home of its own, reached by id through the fake rendezvous server
// from this process's bridge, beside a private X screen of the given size.
#pragma once

#include <memory>
#include <string>

#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "ux/bridge.hpp"

namespace marivolte::e2e {

class BridgeServerTest : public ServerProcessTest {
 protected:
  explicit BridgeServerTest(std::string screen) : screen_(std::move(screen)) {}
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped()) return;
    uid_ = kNobody;
    enter_controller_home();
    saved_ = ux::bridge();
    ui_session_interface::SessionEnv env;
    use_fake_rendezvous(env.loop.reach);
    env.server_key = [k = rz_->key_base64()] { return k; };
    env.audio = false;
    env.registry = &ux::registry();
    ux::bridge().session_env = [env] { return env; };
    ux::bridge().count_reporter = nullptr;
    auto x = fakes::XvfbServer::start({.screen = screen_, .randr = true});
    ASSERT_TRUE(x.ok()) << x.error();
    x_ = std::move(x).value();
    display_ = x_->display();
  }
  void TearDown() override {
    for (auto& s : ux::registry().all_sessions()) ux::registry().remove(s->peer_id(), s->conn_type());
    if (!IsSkipped()) ux::bridge() = saved_;
    ServerProcessTest::TearDown();
  }

  std::unique_ptr<fakes::XvfbServer> x_;
  ux::BridgeEnv saved_;

 private:
  std::string screen_;
};

}  // namespace marivolte::e2e
