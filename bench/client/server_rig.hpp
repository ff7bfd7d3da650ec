// The real server and the controller's home, from the end-to-end fixture,
// driven by a benchmark instead of a test.
#pragma once

#include <string>
#include <utility>

#include "tests/e2e/server_fixture.hpp"

namespace marivolte::bench {

class ServerRig : public e2e::ServerProcessTest {
 public:
  void TestBody() override {}
  using ServerProcessTest::enter_controller_home;
  using ServerProcessTest::hide_virtual_terminals;
  using ServerProcessTest::port_;
  using ServerProcessTest::rz_;
  using ServerProcessTest::set_password;
  using ServerProcessTest::SetUp;
  using ServerProcessTest::start_server;
  using ServerProcessTest::TearDown;
  using ServerProcessTest::use_fake_rendezvous;
  void set_display(std::string d) { display_ = std::move(d); }
};

}  // namespace marivolte::bench
