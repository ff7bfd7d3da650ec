// A shown window, not signed in, whose account model talks to the fake web API
// server on loopback through the test route, the core answering this device's identity.
#pragma once

#include <memory>

#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/ui/kmrs_http_route.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/models/user_model.hpp"

namespace veltrano::ui::testing {

class SignInFixture : public UiFixture {
 protected:
  SignInFixture() {
    window->show();
    auto s = marivolte::testing::FakeWebApiServer::start();
    EXPECT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
    api = QString::fromStdString(server->base_url());
    core.localOptions["enable-ux-http-on-core"] = "N";
    core.answer = [this](const QString& name, const QVariantList&) -> QVariant {
      if (name == "main_get_api_server") return api;
      if (name == "main_get_proxy_status") return false;
      if (name == "main_get_my_id") return QString("123456789");
      if (name == "main_get_uuid") return QString("uuid-1");
      if (name == "main_get_login_device_info") return QString(R"({"os":"linux"})");
      return {};
    };
  }
  ~SignInFixture() override { server->stop(); }

  std::unique_ptr<marivolte::testing::FakeWebApiServer> server;
  QString api;  // what the core names as the API server
  KmrsHttpRoute route;
  HttpService http{engine, &route};
  UserModel user{engine, http};
};

}  // namespace veltrano::ui::testing
