// A remote page that starts in a window of its own from a running session (a
// tab moved there, or one display opened as a window): it attaches to the
// session without a new login, asks the window it came from for the
// session's data and rebuilds its view from it; without usable data it says
// so, and its OK closes the tab.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTest>
#include <QTextDocument>

#include "tests/ui/remote_fixture.hpp"
#include "ui/desktop/widgets/tabbar/connection_icon.hpp"
#include "ui/models/image_model.hpp"
#include "ui/models/peer_states.hpp"

namespace veltrano::ui::testing {
namespace {

QString compact(const QJsonValue& v) {
  return QString::fromUtf8(v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                                       : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
}

// A Linux peer with two displays side by side, as its first window keeps it.
QJsonObject peerInfo() {
  const QJsonArray displays{QJsonObject{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                            QJsonObject{{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 720}}};
  return {{"name", "peer_info"}, {"version", "1.5.5"},        {"username", "u"},
          {"hostname", "h"},     {"platform", "Linux"},      {"sas_enabled", "false"},
          {"displays", compact(displays)}, {"current_display", "0"}, {"features", "{}"}};
}

const QString kSealedWith = "0a 1b 2c 3d 4e 5f 60 71 82 93 a4 29 5d 7c 7d 8e 9f b0 c1 d2 e3 f4 05 16";

QString cachedText(const QJsonObject& info) {
  return compact(QJsonObject{{"updatePrivacyMode", QJsonObject()},
                             {"peerInfo", info},
                             {"lastCursorId", QJsonObject{{"id", "42"}}},
                             {"permissions", QJsonObject{{"keyboard", false}, {"restart", true}}},
                             {"secure", true},
                             {"direct", false},
                             {"streamType", "vp9"},
                             {"byAddress", true},
                             {"fingerprint", kSealedWith}});
}

class MovedTabTest : public RemoteFixture {
 protected:
  MovedTabTest() {
    core.versionNumbers = {{"1.2.0", 1002000}, {"1.5.5", 1005005}};
    tabs.add({.key = "peer1", .label = "peer1", .selectedIcon = {}, .unselectedIcon = {}, .closable = true,
              .onClose = {}, .onTap = {}, .page = nullptr});
    putTabs(tabs);
  }
  // The page of a tab that came from window 5; `display` set: one display of it.
  RemotePage& moved(std::optional<int> display, bool camera = false) {
    RemotePage::Args a;
    a.isViewCamera = camera;
    a.sessionId = QUuid("6f1c1c38-0000-4000-8000-000000000001");
    a.tabWindowId = 5;
    if (display) {
      a.display = *display;
      a.displays = QList<int>{*display};
    }
    a.tabController = &tabs;
    open(std::move(a));
    page->widget()->setParent(window.get());
    page->widget()->resize(window->size());
    window->show();
    settle();
    return *page;
  }
  QStringList dialogTexts() {
    QStringList out;
    for (const QString& tag : page->dialogs().tags())
      if (QWidget* v = page->dialogs().view(tag))
        for (auto* l : v->findChildren<QLabel*>()) out << l->text();
    return out;
  }
  DesktopTabController tabs{engine, DesktopTabType::remoteScreen};
};

TEST_F(MovedTabTest, ItRebuildsTheViewFromTheDataOfItsFirstWindow) {
  struct Case {
    const char* name;
    std::optional<int> display;
    int sessionsOfPeer;  // UI sessions on the peer once this one is attached
    const char* stream;
    bool closeSource;
    int shown;
    QRectF rect;
    bool camera = false;
  };
  for (const Case& c : {Case{"tab moved", std::nullopt, 1, "session_start", true, 0, QRectF(0, 0, 1920, 1080)},
                        Case{"display 2 in a window", 1, 2, "session_start_with_displays", false, 1,
                             QRectF(1920, 0, 1280, 720)},
                        Case{"camera tab moved", std::nullopt, 1, "session_start", true, 0, QRectF(0, 0, 1920, 1080),
                             true}}) {
    SCOPED_TRACE(c.name);
    core.calls.clear();
    core.streams.clear();
    hostWindow.calls.clear();
    hostWindow.invokedArgs.clear();
    core.answers["peer_get_sessions_count"] = c.sessionsOfPeer;
    hostWindow.methodAnswer = [](int target, const QString& method, const QVariant&) -> QVariant {
      return target == 5 && method == "get_cached_session_data" ? QVariant(cachedText(peerInfo())) : QVariant();
    };
    moved(c.display, c.camera);
    const QVariant sid = page->ffi().sessionIdBytes();
    // Attached to the running session: no new one, no login.
    EXPECT_TRUE(core.argsOf("session_add_sync").empty());
    EXPECT_TRUE(core.argsOf("session_login").empty());
    EXPECT_EQ(core.argsOf("session_add_existed_sync").size(), c.display ? 1u : 0u);
    EXPECT_EQ(core.streams.count(c.stream), 1u);
    ASSERT_EQ(hostWindow.calls.filter("5 get_cached_session_data").size(), 1);
    const QJsonObject asked = QJsonDocument::fromJson(hostWindow.invokedArgs.back().toString().toUtf8()).object();
    EXPECT_EQ(asked, (QJsonObject{{"id", "peer1"}, {"close", c.closeSource}}));

    FfiModel& m = page->ffiModel();
    EXPECT_TRUE(m.pi.isSet);
    EXPECT_EQ(m.pi.platform, "Linux");
    EXPECT_EQ(m.pi.displaysCount(), 2);
    EXPECT_EQ(m.pi.currentDisplay, c.shown);
    EXPECT_EQ(m.rect, c.rect);  // the pointer maps into this display
    EXPECT_FALSE(m.keyboard());
    // A camera session sends no keys: its keyboard state is not the permission's.
    if (!c.camera) {
      EXPECT_FALSE(KeyboardEnabledState::find(engine, "peer1").value()->value());
    }
    EXPECT_EQ(m.cachedPeerData.lastCursorId, (QJsonObject{{"id", "42"}}));
    ConnectionType* type = ConnectionTypeState::find(engine, "peer1");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->secure.value(), "secure");
    EXPECT_EQ(type->streamType.value(), "vp9");
    EXPECT_TRUE(type->byAddress.value());  // its tab still says who answers is not verified
    // The padlock's tip offers the key the session was sealed with to compare.
    std::unique_ptr<ConnectionIcon> icon(makeConnectionIcon(engine, "peer1", nullptr));
    ASSERT_NE(icon, nullptr);
    QTextDocument tip;
    tip.setHtml(icon->toolTip());
    const QString shown = tip.toPlainText();
    const qsizetype at = shown.indexOf("Fingerprint:\n");
    ASSERT_GE(at, 0) << shown.toStdString();
    EXPECT_EQ(shown.mid(at + 13).remove('\n'), kSealedWith) << shown.toStdString();
    EXPECT_EQ(core.argsOf("session_refresh"), (std::vector<QVariantList>{{sid, c.shown}}));
    EXPECT_EQ(core.argsOf("session_request_new_display_init_msgs"), (std::vector<QVariantList>{{sid, c.shown}}));
    EXPECT_FALSE(dialogTexts().contains("Connecting..."));
    page.reset();
    EXPECT_EQ(core.argsOf("session_close").size(), 1u);  // this window's own end of the session
  }
}

// The picture comes at once, the peer's information with the other window's
// answer: a frame before it waits unacknowledged and is drawn after it.
TEST_F(MovedTabTest, AFrameBeforeTheHandOverIsDrawnOnceTheDataIsThere) {
  hostWindow.methodAnswer = [](int, const QString&, const QVariant&) { return QVariant(cachedText(peerInfo())); };
  hostWindow.holdAnswers = true;
  styles["session_get_view_style"] = "original";
  moved(std::nullopt);
  park(0, 64, 36, 0xff336699);
  core.streams["session_start"](QVariantList{1, 0});
  settle();
  EXPECT_EQ(acks(), 0);
  EXPECT_EQ(page->imageModel().image(), nullptr);
  ASSERT_EQ(hostWindow.heldAnswers.size(), 1u);
  hostWindow.heldAnswers.front()();
  settle();
  EXPECT_EQ(acks(), 1);
  ASSERT_TRUE(guiUntil([&] { return page->imageModel().image() != nullptr; }, 5000));
  EXPECT_EQ(page->imageModel().image()->size(), QSize(64, 36));
  page.reset();
}

TEST_F(MovedTabTest, WithoutUsableDataItSaysSoAndItsOkClosesTheTab) {
  QJsonObject noPlatform = peerInfo();
  noPlatform.remove("platform");
  struct Case {
    const char* name;
    QVariant answer;
    const char* logged;
  };
  for (const Case& c : {Case{"no answer", QVariant(), "Unreachable, the cached data is empty."},
                        Case{"not the data", QVariant("{\"peerInfo\":"), "Unreachable, the cached data cannot be decoded."},
                        Case{"peer info refused", QVariant(cachedText(noPlatform)),
                             "Unreachable, the cached data cannot be decoded."}}) {
    SCOPED_TRACE(c.name);
    if (tabs.length() == 0)
      tabs.add({.key = "peer1", .label = "peer1", .selectedIcon = {}, .unselectedIcon = {}, .closable = true,
                .onClose = {}, .onTap = {}, .page = nullptr});
    hostWindow.methodAnswer = [answer = c.answer](int, const QString&, const QVariant&) { return answer; };
    LogCapture log;
    moved(std::nullopt);
    EXPECT_EQ(log.count(c.logged), 1) << log.lines().join("\n").toStdString();
    EXPECT_FALSE(page->ffiModel().pi.isSet);
    const QStringList texts = dialogTexts();
    EXPECT_TRUE(texts.contains("The session could not be moved to this window.")) << texts.join("|").toStdString();
    EXPECT_FALSE(texts.contains("Connecting..."));
    const QStringList tags = page->dialogs().tags();
    ASSERT_EQ(tags.size(), 1);
    auto* ok = page->dialogs().view(tags[0])->findChild<QPushButton*>("OK");
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(ok, Qt::LeftButton);
    settle();
    EXPECT_EQ(tabs.length(), 0);
    page.reset();
  }
}

}  // namespace
}  // namespace veltrano::ui::testing
