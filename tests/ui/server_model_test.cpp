// The controlled side's server model over a recording core: the client
// records of the core's JSON, the client list of the cm events, the shown
// password and the rules that show, hide, minimise and close the window.
#include <QJsonArray>
#include <QJsonDocument>

#include "tests/ui/ui_fixture.hpp"
#include "ui/models/server_model.hpp"

namespace veltrano::ui::testing {
namespace {

QJsonObject clientJson(int id, const QString& peer, bool authorized = false) {
  Client c;
  c.id = id;
  c.peerId = peer;
  c.name = "peer " + peer;
  c.authorized = authorized;
  c.keyboard = true;
  return c.toJson();
}
QString text(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }
QJsonObject added(const QJsonObject& client) { return {{"name", "add_connection"}, {"client", text(client)}}; }

class ServerModelTest : public UiFixture {
 protected:
  ServerModelTest() {
    engine.currentDesktopType = DesktopType::cm;
    model.window.show = [this] { windowCalls << "show"; };
    model.window.hide = [this] { windowCalls << "hide"; };
    model.window.close = [this] { windowCalls << "close"; };
    model.window.minimize = [this] { windowCalls << "minimize"; };
    model.window.onTop = [this] { windowCalls << "onTop"; };
  }
  void add(const QJsonObject& client) { model.onEvent("add_connection", added(client)); }
  void tick() {
    clock.advance(kServerRefreshMs);
    settle();
  }
  ServerModel model{engine};
  QStringList windowCalls;
};

TEST_F(ServerModelTest, ClientRecordsReadTheCoresTwentyOneKeysAndRejectMissingOnes) {
  const QJsonObject full = clientJson(7, "123");
  EXPECT_EQ(full.size(), 21);
  auto back = Client::fromJson(full);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().toJson(), full);

  struct Case {
    const char* key;
    QJsonValue value;  // undefined: the key is removed
    bool ok;
  };
  const Case cases[] = {
      {"avatar", QJsonValue::Undefined, true},       {"is_terminal", QJsonValue::Undefined, true},
      {"privacy_mode", QJsonValue::Undefined, true}, {"peer_id", QJsonValue::Undefined, false},
      {"id", "7", false},                            {"id", 7.5, false},
      {"authorized", "true", false},                 {"name", 3, false},
      {"incoming_voice_call", QJsonValue::Undefined, false},
  };
  for (const Case& c : cases) {
    QJsonObject o = full;
    if (c.value.isUndefined()) o.remove(c.key);
    else o[c.key] = c.value;
    EXPECT_EQ(Client::fromJson(o).ok(), c.ok) << c.key;
  }
  QJsonObject camera = full;
  camera["is_view_camera"] = true;
  EXPECT_EQ(Client::fromJson(camera).value().type(), ClientType::camera);
  camera["port_forward"] = "h:22";
  camera["is_view_camera"] = false;
  EXPECT_EQ(Client::fromJson(camera).value().type(), ClientType::portForward);
}

TEST_F(ServerModelTest, AddConnectionAddsOneTabPerIdAndASecondEventChangesOnlyPrivacyMode) {
  add(clientJson(1, "111"));
  ASSERT_EQ(model.clients().size(), 1u);
  EXPECT_EQ(model.tabController().length(), 1);
  EXPECT_EQ(model.tabController().tabs()[0].key, "1");
  QJsonObject again = clientJson(1, "111");
  again["privacy_mode"] = true;
  again["name"] = "renamed";
  again["keyboard"] = false;
  add(again);
  ASSERT_EQ(model.clients().size(), 1u);
  EXPECT_EQ(model.tabController().length(), 1);
  EXPECT_TRUE(model.clients()[0]->privacyMode);
  EXPECT_EQ(model.clients()[0]->name, "peer 111");
  EXPECT_TRUE(model.clients()[0]->keyboard);
  EXPECT_TRUE(windowCalls.contains("show"));

  // A broken record changes nothing.
  model.onEvent("add_connection", {{"name", "add_connection"}, {"client", "{\"id\":2}"}});
  model.onEvent("add_connection", {{"name", "add_connection"}, {"client", "not json"}});
  EXPECT_EQ(model.clients().size(), 1u);
}

TEST_F(ServerModelTest, AnAuthorisedEventForAWaitingIdMinimisesThreeSecondsLaterUnlessCancelled) {
  add(clientJson(1, "111"));
  add(clientJson(1, "111", true));
  EXPECT_EQ(model.tabController().length(), 1);
  EXPECT_TRUE(model.clients()[0]->authorized);
  EXPECT_TRUE(model.cmHiddenTimerActive());
  clock.advance(kCmMinimiseMs - 1);
  EXPECT_FALSE(windowCalls.contains("minimize"));
  clock.advance(1);
  EXPECT_TRUE(windowCalls.contains("minimize"));
  EXPECT_FALSE(model.cmHiddenTimerActive());

  windowCalls.clear();
  add(clientJson(2, "222", true));
  model.cancelCmHiddenTimer();
  clock.advance(kCmMinimiseMs);
  EXPECT_FALSE(windowCalls.contains("minimize"));
}

TEST_F(ServerModelTest, AReconnectingPeerReplacesItsDisconnectedCard) {
  add(clientJson(1, "111", true));
  model.onEvent("on_client_remove", {{"name", "on_client_remove"}, {"id", "1"}, {"close", "false"}});
  ASSERT_TRUE(model.clients()[0]->disconnected);
  add(clientJson(2, "111", true));
  ASSERT_EQ(model.clients().size(), 1u);
  EXPECT_EQ(model.clients()[0]->id, 2);
  EXPECT_EQ(model.tabController().length(), 1);
  EXPECT_EQ(model.tabController().tabs()[0].key, "2");
}

TEST_F(ServerModelTest, ClientRemoveKeepsADisconnectedCardOrRemovesIt) {
  add(clientJson(1, "111", true));
  add(clientJson(2, "222", true));
  model.onEvent("on_client_remove", {{"name", "on_client_remove"}, {"id", "1"}, {"close", "false"}});
  EXPECT_EQ(model.clients().size(), 2u);
  EXPECT_TRUE(model.clients()[0]->disconnected);
  model.onEvent("on_client_remove", {{"name", "on_client_remove"}, {"id", "1x"}, {"close", "true"}});
  EXPECT_EQ(model.clients().size(), 2u);
  model.onEvent("on_client_remove", {{"name", "on_client_remove"}, {"id", "1"}, {"close", "true"}});
  ASSERT_EQ(model.clients().size(), 1u);
  EXPECT_EQ(model.tabController().length(), 1);
  EXPECT_EQ(model.tabController().tabs()[0].key, "2");
  windowCalls.clear();
  model.onEvent("on_client_remove", {{"name", "on_client_remove"}, {"id", "2"}, {"close", "true"}});
  EXPECT_TRUE(model.clients().empty());
  EXPECT_EQ(windowCalls, QStringList{"hide"});
}

TEST_F(ServerModelTest, ThePasswordShowsADashForClickApprovalPermanentPasswordOrAStoppedService) {
  struct Case {
    const char* approve;
    const char* method;
    const char* stop;
    const char* shown;
  };
  const Case cases[] = {
      {"click", "use-both-passwords", "", "-"},
      {"", "use-permanent-password", "", "-"},
      {"", "use-both-passwords", "Y", "-"},
      {"password", "use-temporary-password", "", "abc123"},
  };
  for (const Case& c : cases) {
    ServerModel m(engine);
    core.options = {{"approve-mode", c.approve}, {"verification-method", c.method}, {"stop-service", c.stop}};
    core.answers["main_get_temporary_password"] = QString("abc123");
    m.updatePasswordModel();
    settle();
    EXPECT_EQ(m.serverPassword(), c.shown) << c.approve << " " << c.method << " " << c.stop;
  }
  core.options = {{"verification-method", "odd"}, {"temporary-password-length", "7"}};
  model.updatePasswordModel();
  settle();
  EXPECT_EQ(model.verificationMethod(), "use-both-passwords");
  EXPECT_EQ(model.temporaryPasswordLength(), "6");
}

TEST_F(ServerModelTest, ANewPasswordLengthRegeneratesThePasswordButTheFirstReadDoesNot) {
  core.options["temporary-password-length"] = "6";
  model.updatePasswordModel();
  settle();
  EXPECT_TRUE(core.argsOf("main_update_temporary_password").empty());
  core.options["temporary-password-length"] = "8";
  model.updatePasswordModel();
  settle();
  EXPECT_EQ(core.argsOf("main_update_temporary_password").size(), 1u);
  EXPECT_EQ(model.temporaryPasswordLength(), "8");
}

TEST_F(ServerModelTest, TwelveEmptyTicksHideTheWindowAndTheThirteenthClosesIt) {
  for (int i = 0; i < 12; ++i) tick();
  EXPECT_EQ(windowCalls.count("hide"), 12);
  EXPECT_FALSE(windowCalls.contains("close"));
  tick();
  EXPECT_TRUE(windowCalls.contains("close"));

  // A tick with a client starts the count again.
  ServerModel m(engine);
  QStringList calls;
  m.window.hide = [&] { calls << "hide"; };
  m.window.close = [&] { calls << "close"; };
  m.window.show = [&] { calls << "show"; };
  m.window.onTop = [] {};
  for (int i = 0; i < 10; ++i) m.refreshTick();
  settle();
  m.onEvent("add_connection", added(clientJson(1, "111")));
  m.refreshTick();
  settle();
  EXPECT_EQ(m.zeroClientTicks(), 0);
  m.onEvent("on_client_remove", {{"id", "1"}, {"close", "true"}});
  for (int i = 0; i < 12; ++i) m.refreshTick();
  settle();
  EXPECT_FALSE(calls.contains("close"));
}

TEST_F(ServerModelTest, ACountTheCoreDisagreesWithReloadsTheClientList) {
  QJsonArray all{clientJson(4, "444", true), QJsonObject{{"id", 5}}, clientJson(6, "666")};
  core.answers["cm_check_clients_length"] = QString("[]");
  core.answers["cm_get_clients_state"] = QString::fromUtf8(QJsonDocument(all).toJson());
  tick();
  settle();
  ASSERT_EQ(model.clients().size(), 2u);
  EXPECT_EQ(model.clients()[0]->id, 4);
  EXPECT_EQ(model.clients()[1]->id, 6);
  EXPECT_EQ(model.tabController().length(), 2);
  EXPECT_EQ(model.zeroClientTicks(), 0);

  // A broken list leaves the old one in place.
  core.answers["cm_get_clients_state"] = QString("{oops");
  model.updateClientState();
  settle();
  EXPECT_EQ(model.clients().size(), 2u);
}

// The core reads its list, then a login is authorised and its event shown
// here before the list arrives: the older list would show the login waiting
// again, with the same count, for good. It is asked for again instead.
TEST_F(ServerModelTest, AClientListOlderThanAShownEventIsAskedForAgain) {
  const auto list = [](bool authorized) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{clientJson(1, "111", authorized)}).toJson());
  };
  add(clientJson(1, "111"));
  core.answers["cm_get_clients_state"] = list(false);
  model.updateClientState();
  add(clientJson(1, "111", true));
  core.answers["cm_get_clients_state"] = list(true);
  settle();
  settle();
  ASSERT_EQ(model.clients().size(), 1u);
  EXPECT_TRUE(model.clients()[0]->authorized);
  EXPECT_EQ(core.argsOf("cm_get_clients_state").size(), 2u);
}

TEST_F(ServerModelTest, RefusingRemovesTheClientAndJumpToAnUnknownIdSelectsNothing) {
  add(clientJson(1, "111"));
  add(clientJson(2, "222"));
  model.jumpTo(1);
  EXPECT_EQ(model.tabController().selected(), 0);
  model.jumpTo(99);
  EXPECT_EQ(model.tabController().selected(), 0);
  model.sendLoginResponse(model.clients()[1], false);
  settle();
  EXPECT_EQ(core.argsOf("cm_login_res").back(), (QVariantList{2, false}));
  ASSERT_EQ(model.clients().size(), 1u);
  EXPECT_EQ(model.tabController().length(), 1);
  model.closeAll();
  EXPECT_EQ(core.argsOf("cm_close_connection").size(), 1u);
  EXPECT_TRUE(model.clients().empty());
}

}  // namespace
}  // namespace veltrano::ui::testing
