// A signed-in account against the fake web API server on loopback: the
// user, the address-book model and the group model wired by the main window's
// own wiring, with helpers that script a current or a legacy server.
#pragma once

#include <QLabel>
#include <QTest>

#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/models/account_ab_model.hpp"
#include "ui/models/account_group_model.hpp"
#include "ui/models/account_models.hpp"
#include "ui/models/user_model.hpp"
#include "tests/ui/kmrs_http_route.hpp"

namespace veltrano::ui::testing {

using marivolte::testing::FakeWebApiServer;
using marivolte::testing::WebApiReply;

class AccountFixture : public UiFixture {
 protected:
  AccountFixture() {
    window->show();
    auto s = FakeWebApiServer::start();
    EXPECT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
    api = QString::fromStdString(server->base_url());
    core.localOptions["enable-ux-http-on-core"] = "N";
    core.localOptions["access_token"] = "tok";
    core.answer = [this](const QString& name, const QVariantList& args) -> QVariant {
      if (name == "main_get_api_server") return api;
      if (name == "main_get_proxy_status") return false;
      if (name == "main_load_ab") return abCache;
      if (name == "main_save_ab") {
        abCache = args.value(0).toString();
        return QString();
      }
      if (name == "main_clear_ab") {
        abCache.clear();
        return QString();
      }
      if (name == "get_local_ux_option") return uxOptions.value(args.value(0).toString());
      if (extra) return extra(name, args);
      return {};
    };
    (void)user.getLoginResponseFromAuthBody(
        QJsonObject{{"type", "access_token"}, {"access_token", "tok"}, {"user", QJsonObject{{"name", "alice"}}}});
    connectAccountModels(user, ab, group);
  }
  ~AccountFixture() override { server->stop(); }
  // A pull of the list and the current book, waited for.
  bool pull(std::optional<ForcePullAb> force = ForcePullAb::listAndCurrent) {
    bool done = false;
    ab.pullAb(force, false, [&] { done = true; });
    return waitUntil([&] { return done; });
  }
  bool pullGroups() {
    bool done = false;
    group.pull(true, [&] { done = true; });
    return waitUntil([&] { return done; });
  }
  template <class T>
  T wait(std::function<void(std::function<void(T)>)> start) {
    std::optional<T> got;
    start([&](T v) { got = std::move(v); });
    EXPECT_TRUE(waitUntil([&] { return got.has_value(); }));
    return got.value_or(T{});
  }
  // A current server: the personal book "g-me" (its peers and tags given)
  // and shared profiles; tags lists empty unless set.
  void currentServer(const std::vector<std::string>& profiles = {}, int maxPeers = 0) {
    server->script_replies("/api/ab/personal", std::vector<WebApiReply>(8, WebApiReply{200, R"({"guid":"g-me"})"}));
    if (maxPeers > 0) {
      server->script_replies("/api/ab/settings",
                             {WebApiReply{200, R"({"max_peer_one_ab":)" + std::to_string(maxPeers) + "}"}});
    }
    server->set_list("/api/ab/shared/profiles", profiles);
    server->set_list("/api/ab/tags/g-me", {});
    server->set_list("/api/ab/peers?ab=g-me", {});
  }
  std::vector<std::string> sent(const std::string& path) { return server->bodies(path); }

  std::unique_ptr<FakeWebApiServer> server;
  QString api, abCache;
  QMap<QString, QString> uxOptions;
  std::function<QVariant(const QString&, const QVariantList&)> extra;
  KmrsHttpRoute route;
  HttpService http{engine, &route};
  UserModel user{engine, http};
  AccountAbModel ab{engine, http, user, engine.platformFFI(), false};
  AccountGroupModel group{engine, http, user, engine.platformFFI()};
};

}  // namespace veltrano::ui::testing
