// The session controller over a recording core: its stage only moves forward
// and its signals come once per event the one dispatcher decoded, the events
// arriving as the core's stream delivers them.
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include "tests/ui/ui_fixture.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/session_controller.hpp"

namespace veltrano::ui::testing {
namespace {

using Stage = SessionController::Stage;

QString displays(int n) {
  QJsonArray a;
  for (int i = 0; i < n; ++i) a.append(QJsonObject{{"x", i * 1280}, {"y", 0}, {"width", 1280}, {"height", 800}});
  return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

QJsonObject peerInfo() {
  return {{"name", "peer_info"}, {"version", "1.5.5"},   {"username", "u"},         {"hostname", "h"},
          {"platform", "Linux"}, {"sas_enabled", "false"}, {"displays", displays(2)}, {"current_display", "0"},
          {"features", "{}"},    {"resolutions", "[]"},      {"platform_additions", ""}};
}

QJsonObject box(const QString& type, const QString& text, bool retry = false,
               const QString& title = "Connection Error") {
  return {{"name", "msgbox"}, {"type", type}, {"title", title}, {"text", text}, {"link", ""},
          {"hasRetry", retry ? "true" : ""}};
}

class SessionControllerTest : public UiFixture {
 protected:
  SessionControllerTest() {
    becomeSessionWindow(1, WindowType::RemoteDesktop, DesktopType::remote);
    initSharedStates(engine, "p1");
    ConnectionTypeState::init(engine, "p1");
    session.start("p1", {});
  }
  ~SessionControllerTest() override { removeSharedStates(engine, "p1"); }
  // As the core's stream hands an event to the session.
  void event(const QJsonObject& e) {
    session.ffi().onStreamItem(
        QVariantList{0, QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact))});
  }

  SessionController session{engine, QUuid::createUuid(), window.get()};
  QSignalSpy stages{&session, &SessionController::stageChanged};
  QSignalSpy connected{&session, &SessionController::connected};
  QSignalSpy failed{&session, &SessionController::failed};
};

TEST_F(SessionControllerTest, TheStageOnlyMovesForward) {
  EXPECT_EQ(session.stage(), Stage::connecting);
  event(box("input-password", ""));
  EXPECT_EQ(session.stage(), Stage::loggingIn);
  event(peerInfo());
  EXPECT_EQ(session.stage(), Stage::connected);
  // A late password question (a reconnect asks again) and a late peer info move nothing back nor again.
  event(box("input-password", ""));
  event(peerInfo());
  EXPECT_FALSE(session.advance(Stage::connecting));
  EXPECT_FALSE(session.advance(Stage::connected));
  EXPECT_EQ(session.stage(), Stage::connected);
  EXPECT_EQ(connected.count(), 1);
  // An error the session retries, or one that is not the connection's, leaves the stage; one it does not retry ends it.
  event(box("error", "Connection reset", true));
  event(box("error", "Failed to listen on 8080", false, "Error"));
  EXPECT_EQ(session.stage(), Stage::connected);
  EXPECT_EQ(failed.count(), 0);
  event(box("error", "Connection refused"));
  EXPECT_EQ(session.stage(), Stage::failed);
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), "Connection refused");
  session.close();
  event(box("error", "late"));  // the stream is closed: nothing reaches the controller
  EXPECT_FALSE(session.advance(Stage::failed));
  EXPECT_EQ(session.stage(), Stage::closed);
  EXPECT_EQ(failed.count(), 1);
  QList<Stage> seen;
  for (const auto& s : stages) seen << s.at(0).value<Stage>();
  EXPECT_EQ(seen, (QList<Stage>{Stage::loggingIn, Stage::connected, Stage::failed, Stage::closed}));
}

TEST_F(SessionControllerTest, EachDecodedEventSignalsOnce) {
  QSignalSpy shown(&session, &SessionController::displaysChanged);
  QSignalSpy allowed(&session, &SessionController::permissionsChanged);
  struct Case {
    QJsonObject event;
    int displays, permissions, connected;
  };
  const Case cases[] = {
      {peerInfo(), 1, 0, 1},
      {{{"name", "sync_peer_info"}, {"displays", displays(3)}}, 1, 0, 0},
      {{{"name", "switch_display"}, {"display", "1"}, {"x", "1280"}, {"y", "0"}, {"width", "1920"},
        {"height", "1080"}, {"cursor_embedded", "0"}},
       1, 0, 0},
      {{{"name", "permission"}, {"keyboard", "false"}}, 0, 1, 0},
      {{{"name", "sync_peer_info"}, {"displays", "not a list"}}, 0, 0, 0},  // refused by its row
      {{{"name", "no_such_event"}}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    shown.clear();
    allowed.clear();
    connected.clear();
    event(c.event);
    const QString name = c.event.value("name").toString();
    EXPECT_EQ(shown.count(), c.displays) << name.toStdString();
    EXPECT_EQ(allowed.count(), c.permissions) << name.toStdString();
    EXPECT_EQ(connected.count(), c.connected) << name.toStdString();
  }
  EXPECT_EQ(session.model().pi.displays.size(), 3);
  EXPECT_FALSE(session.model().keyboard());
}

}  // namespace
}  // namespace veltrano::ui::testing
