// The link fixture with a fake rendezvous server of its own per test,
// stopped before the temporary home goes.
#pragma once

#include <memory>
#include <utility>

#include "kmr_common/config/config.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "link_fixture.hpp"

namespace marivolte::testing {

class RendezvousServerFixture : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    auto s = veltrano::fakes::FakeRendezvousServer::start();
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
  }
  void TearDown() override {
    if (server_) server_->stop();
    LinkFixture::TearDown();
  }
  // The fake becomes the configured rendezvous server.
  void use_as_custom_server() {
    kmr_common::config::Config::set_option("custom-rendezvous-server", server_->address());
  }

  std::unique_ptr<veltrano::fakes::FakeRendezvousServer> server_;
};

}  // namespace marivolte::testing
