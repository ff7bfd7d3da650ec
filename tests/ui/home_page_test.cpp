// The home window's status line, help cards, password board and the main
// window's method handler, over a recording core and a manual clock.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QScrollArea>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "ui/common/main_window_methods.hpp"
#include "ui/desktop/pages/connection_page.hpp"
#include "ui/desktop/pages/desktop_home_page.hpp"
#include "ui/desktop/widgets/desktop_controls.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/desktop/widgets/online_status.hpp"
#include "ui/models/home_models.hpp"
#include "ui_fixture.hpp"
#include "gui_wait.hpp"
#include "tests/ui/gui_wait.hpp"

namespace veltrano::ui {
namespace {

using testing::UiFixture;
using testing::guiUntil;

class HomePageTest : public UiFixture {
 protected:
  HomePageTest() {
    core.answers["main_get_connect_status"] = R"({"status_num":-1})";
    core.answer = [this](const QString& name, const QVariantList&) -> QVariant {
      auto it = permissions.find(name);
      return it == permissions.end() ? QVariant() : QVariant(it->second);
    };
  }
  DesktopHomePage& page() {
    if (!page_) {
      page_ = new DesktopHomePage(engine, models, window.get());
      page_->resize(900, 600);
      window->show();
    }
    return *page_;
  }
  QString cardKey() {
    QWidget* c = page().helpCard();
    return c ? c->property("contentKey").toString() : QString();
  }
  std::map<QString, bool> permissions;
  HomeModels models{engine.platformFFI()};
  DesktopHomePage* page_ = nullptr;
};

TEST_F(HomePageTest, StatusLineByServiceStatusStopFlagAndServer) {
  auto stopped = std::make_shared<Reactive<bool>>(false);
  putInstance(engine, kStopServiceTag, stopped);
  core.answers["main_get_connect_status"] = R"({"status_num":1,"video_conn_count":2})";
  core.answers["main_is_using_public_server"] = true;
  OnlineStatusWidget line(engine);
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return (line.statusText()) == (QString("Ready")); }, 5000)) << "line.statusText() == QString(\"Ready\")";
  EXPECT_EQ(line.dotColor(), kStatusGreen);
  EXPECT_TRUE(line.setupTipShown());
  EXPECT_FALSE(line.startServiceShown());
  EXPECT_FALSE(line.setIdServerShown());
  EXPECT_EQ(state.videoConnCount, 2);
  stopped->set(true);
  EXPECT_EQ(line.dotColor(), kStatusOrange);
  EXPECT_EQ(line.statusText(), "Service is not running");
  EXPECT_TRUE(line.startServiceShown());
  EXPECT_FALSE(line.setupTipShown());
  stopped->set(false);
  // A status the line does not know is "not ready"; a broken reply changes nothing.
  core.answers["main_get_connect_status"] = R"({"status_num":2})";
  clock.advance(1000);
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return (line.statusText()) == (QString("id_server_unreachable_status")); }, 5000)) << "line.statusText() == QString(\"id_server_unreachable_status\")";
  EXPECT_EQ(line.dotColor(), kStatusRed);
  EXPECT_TRUE(line.setIdServerShown());  // how to set one, beside the direct-access alternative
  EXPECT_FALSE(line.setupTipShown());
  for (const char* bad : {"not json", R"({"status_num":"1"})", R"([1])"}) {
    core.answers["main_get_connect_status"] = QString(bad);
    clock.advance(1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(line.statusText(), "id_server_unreachable_status") << bad;
  }
  // A registered server with no display says why a peer would see nothing.
  core.answers["main_get_connect_status"] = R"({"status_num":1,"nothing_to_capture":true})";
  clock.advance(1000);
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return (line.statusText()) == (QString("Ready · nothing_to_capture_status")); }, 5000)) << "line.statusText() == QString(\"Ready · nothing_to_capture_status\")";
  EXPECT_EQ(line.dotColor(), kStatusGreen);
  core.answers["main_get_connect_status"] = R"({"status_num":0,"nothing_to_capture":true})";
  clock.advance(1000);
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return (line.statusText()) == (QString("connecting_status · nothing_to_capture_status")); }, 5000)) << "line.statusText() == QString(\"connecting_status · nothing_to_capture_status\")";
  core.answers["main_get_connect_status"] = R"({"status_num":1})";
  clock.advance(1000);
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return (line.statusText()) == (QString("Ready")); }, 5000)) << "line.statusText() == QString(\"Ready\")";
}

TEST_F(HomePageTest, PermissionCardsOneAtATimeAndGoneWithinATickOfTheGrant) {
  permissions["main_is_can_screen_recording"] = false;
  permissions["main_is_process_trusted"] = false;
  EXPECT_EQ(cardKey(), "config_screen");
  QTest::mouseClick(page().helpCard()->findChild<QPushButton*>("help-card-button"), Qt::LeftButton);
  permissions["main_is_can_screen_recording"] = true;  // granted
  clock.advance(1000);
  EXPECT_EQ(cardKey(), "config_acc");
  permissions["main_is_process_trusted"] = true;
  clock.advance(1000);
  EXPECT_EQ(page().helpCard(), nullptr);
}

TEST_F(HomePageTest, AClosedNewVersionCardStaysHiddenAndAnErrorShowsThen) {
  state.updateUrl = "https://example.com/new";
  EXPECT_EQ(page().helpCard()->findChild<QLabel*>("help-card-title")->text(), "Status");
  QTest::mouseClick(page().helpCard()->findChild<QToolButton*>("help-card-close"), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(page().helpCard(), nullptr);
  core.answers["main_get_error"] = QString("<b>disk</b> failed");
  clock.advance(1000);
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return page().helpCard() != nullptr; }, 5000)) << "page().helpCard() != nullptr";
  auto* content = page().helpCard()->findChild<QLabel*>("help-card-content");
  EXPECT_EQ(content->text(), "<b>disk</b> failed");
  EXPECT_EQ(content->textFormat(), Qt::PlainText);
}

TEST_F(HomePageTest, HideHelpCardsKeepsOnlyTheDaemonCard) {
  core.buildinOptions["hide-help-cards"] = "Y";
  permissions["main_is_can_input_monitoring"] = false;
  EXPECT_EQ(page().helpCard(), nullptr);
  permissions["main_is_can_input_monitoring"] = true;
  core.installed = true;
  permissions["main_is_installed_daemon"] = false;
  clock.advance(1000);
  EXPECT_EQ(cardKey(), "install_daemon_tip");
  // "stop-service" set: the daemon is not offered.
  core.options["stop-service"] = "Y";
  clock.advance(1000);
  EXPECT_EQ(page().helpCard(), nullptr);
}

TEST_F(HomePageTest, OwnIdGroupedAndTheOneTimePasswordBoard) {
  core.answers["main_get_my_id"] = QString("123456789");
  core.answers["main_get_temporary_password"] = QString("abc123");
  page();
  EXPECT_TRUE(guiUntil([&] { return page().idField()->text() == "123 456 789"; }, 5000)) << page().idField()->text().toStdString();
  // A press on the refresh sign turns it once and asks for a new password.
  auto* refresh = page().findChild<AnimatedRotationWidget*>("refresh-password");
  ASSERT_NE(refresh, nullptr) << "the refresh sign does not turn";
  ASSERT_TRUE(guiUntil([&] { return refresh->isVisible(); }, 5000));
  for (int press = 1; press <= 2; ++press) {
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_EQ(refresh->turns(), press);
    EXPECT_EQ(core.argsOf("main_update_temporary_password").size(), static_cast<size_t>(press));
  }
  // Accepting by click alone, or by the permanent password alone, leaves no
  // one-time password to give out: the field shows "-" and nothing to refresh.
  const auto field = [&] { return page().passwordField()->text().toStdString(); };
  for (const auto& [key, value] : {std::pair{"approve-mode", "click"}, {"verification-method", "use-permanent-password"}}) {
    SCOPED_TRACE(key);
    core.options.remove("approve-mode");
    core.options.remove("verification-method");
    clock.advance(1000);
    EXPECT_TRUE(guiUntil([&] { return field() == "abc123"; }, 5000)) << field();
    EXPECT_FALSE(refresh->isHidden());
    core.options[key] = value;
    clock.advance(1000);
    EXPECT_TRUE(guiUntil([&] { return field() == "-"; }, 5000)) << field();
    EXPECT_TRUE(refresh->isHidden());
  }
  EXPECT_NE(page().editPasswordButton(), nullptr);
  EXPECT_NE(findInstance<Reactive<bool>>(engine, kStopServiceTag), nullptr);
  delete page_;
  EXPECT_EQ(findInstance<Reactive<bool>>(engine, kStopServiceTag), nullptr);
}

// The peer's pointer entering the page blocks it under a half-dark layer; a
// local pointer, or leaving, leaves it usable.
TEST_F(HomePageTest, ThePeersPointerBlocksAndCoversThePage) {
  core.common["is-remote-modify-enabled-by-control-permissions"] = "false";
  page();
  auto* frame = page().findChild<QWidget*>("remoteBlock");
  auto* content = page().findChild<QWidget*>("home-content");
  auto* mask = page().findChild<QWidget*>("remoteBlockMask");
  ASSERT_TRUE(frame && content && mask);
  for (const bool peers : {true, false}) {
    SCOPED_TRACE(peers);
    core.mouseTime = peers ? clock.nowMs() - 50 : 0;
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(frame, &enter);
    clock.advance(120);
    EXPECT_TRUE(guiUntil([&] { return content->isEnabled() == !peers; }, 5000));
    EXPECT_EQ(mask->isHidden(), !peers);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(frame, &leave);
    EXPECT_TRUE(content->isEnabled());
    EXPECT_TRUE(mask->isHidden());
  }
}

// Keys typed on a fresh page go to the remote ID, at once or after one Tab,
// and Tab goes on in reading order: the right pane first, then the left.
TEST_F(HomePageTest, TypingGoesToTheRemoteIdAndTabFollowsReadingOrder) {
  for (bool tabFirst : {false, true}) {
    delete page_;
    page_ = nullptr;
    DesktopHomePage& p = page();
    p.show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    settle();
    QLineEdit* remote = p.connectionPage()->idField();
    EXPECT_FALSE(remote->hasFocus());  // the hint shows
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    if (!tabFirst) remote->setText("987 654");  // the last remote ID, put there at start
    if (tabFirst) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Key by key to whatever has the focus, the loop running between keys as
    // it does for a person: the focus's deferred select-all eats no key.
    for (char c : std::string("123 456")) {
      QTest::keyClick(QApplication::focusWidget(), c);
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(remote->text().remove(' '), "123456") << tabFirst;
    EXPECT_TRUE(remote->hasFocus());
  }
  QStringList order;
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(order.mid(0, 2), (QStringList{"connect-button", "connect-menu-button"}));
  EXPECT_FALSE(page().findChild<QWidget*>("home-left-pane")->isAncestorOf(QApplication::focusWidget()))
      << order.join(",").toStdString();
}

// Every button that shows only a glyph has a name for the accessibility tools.
TEST_F(HomePageTest, GlyphOnlyButtonsHaveAccessibleNames) {
  page();
  settle();
  for (auto* b : page().findChildren<QAbstractButton*>()) {
    bool letters = false;
    for (QChar c : b->text()) letters = letters || c.isLetterOrNumber();
    if (letters || !b->isVisibleTo(&page())) continue;
    EXPECT_FALSE(b->accessibleName().isEmpty()) << b->objectName().toStdString() << " " << b->text().toStdString();
  }
}

// At a large desktop font the left pane holds its whole content: nothing
// reaches past its viewport, so nothing is cut or scrolled sideways.
TEST_F(HomePageTest, TheLeftPaneFitsItsContentAtALargeFont) {
  const QFont saved = QApplication::font();
  QFont big = saved;
  big.setPointSize(16);
  QApplication::setFont(big);  // as the desktop sets it, before the window is built
  page().resize(1100, 700);
  page().show();
  settle();
  auto* pane = page().findChild<QScrollArea*>("home-left-pane");
  ASSERT_NE(pane, nullptr);
  ASSERT_NE(pane->widget(), nullptr);
  EXPECT_LE(pane->widget()->width(), pane->viewport()->width());
  for (auto* b : pane->widget()->findChildren<QAbstractButton*>()) {
    if (!b->isVisibleTo(pane->widget())) continue;
    const QRect r(b->mapTo(pane->viewport(), QPoint(0, 0)), b->size());
    EXPECT_LE(r.right(), pane->viewport()->width()) << b->objectName().toStdString();
  }
  QApplication::setFont(saved);
}

TEST_F(HomePageTest, SettingsAndPasswordEditButtonsOpenTheSettingsTab) {
  DesktopTabController tabs(engine, DesktopTabType::main);
  putTabs(tabs);
  page();
  page().findChild<QToolButton*>("home-settings-button")->click();
  settle();
  ASSERT_EQ(tabs.length(), 1);
  auto* settings = findInstance<DesktopSettingPage>(engine, kSettingPageControllerTag);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->selectedTab(), SettingsTabKey::general);
  page().editPasswordButton()->click();  // the open tab moves to its security page, no second tab
  settle();
  EXPECT_EQ(tabs.length(), 1);
  EXPECT_EQ(settings->selectedTab(), SettingsTabKey::safety);
  // An unreachable ID server: the status line's link opens the tab that sets one.
  core.answers["main_get_connect_status"] = R"({"status_num":-1})";
  clock.advance(1000);
  auto* setIdServer = page().findChild<QLabel*>("set-id-server");
  ASSERT_NE(setIdServer, nullptr);
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return setIdServer->isVisible(); }, 5000));
  QTest::mouseClick(setIdServer, Qt::LeftButton);
  settle();
  EXPECT_EQ(tabs.length(), 1);
  EXPECT_EQ(settings->selectedTab(), SettingsTabKey::network);
  for (const auto& t : tabs.tabs()) delete t.page.data();
  settle();
}

// An outgoing-only build has no ID board: the gear at the bottom left of the
// pane opens the settings at their first tab.
TEST_F(HomePageTest, AnOutgoingOnlyHomeOpensTheSettingsByItsGear) {
  core.outgoingOnly = true;
  DesktopTabController tabs(engine, DesktopTabType::main);
  putTabs(tabs);
  page();
  EXPECT_EQ(page().findChild<QToolButton*>("home-settings-button"), nullptr);
  auto* gear = page().findChild<QToolButton*>("home-settings-gear");
  ASSERT_NE(gear, nullptr);
  auto* last = page().findChild<QWidget*>("home-tip");
  ASSERT_NE(last, nullptr);
  EXPECT_GT(gear->mapTo(&page(), QPoint(0, 0)).y(), last->mapTo(&page(), QPoint(0, 0)).y());  // below the column
  gear->click();
  settle();
  ASSERT_EQ(tabs.length(), 1);
  auto* settings = findInstance<DesktopSettingPage>(engine, kSettingPageControllerTag);
  ASSERT_NE(settings, nullptr);
  ASSERT_FALSE(settingsTabKeys(engine).empty());
  EXPECT_EQ(settings->selectedTab(), settingsTabKeys(engine).front());
  for (const auto& t : tabs.tabs()) delete t.page.data();
  settle();
}

// Captures the log lines of one test.
class LogLines {
 public:
  LogLines() {
    lines() = {};
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { lines() << m; });
  }
  ~LogLines() { qInstallMessageHandler(previous_); }
  static QStringList& lines() {
    static QStringList l;
    return l;
  }

 private:
  QtMessageHandler previous_;
};

TEST_F(HomePageTest, MethodHandlerRejectsBadArgumentsAndKeepsBumpMouseOutOfTheLog) {
  MainWindowHooks hooks;
  QStringList moved;
  hooks.moveTabToNewWindow = [&](int w, const QString& peer, const QString& conn, WindowType t) {
    moved << QString("%1 %2 %3 %4").arg(w).arg(peer, conn, windowTypeName(t));
  };
  hooks.otherRemoteWindowCoords = [](int id) { return QString("coords of %1").arg(id); };
  LogLines log;
  const auto call = [&](const QString& m, const QVariant& a) { return mainWindowMethodHandler(engine, hooks, m, a, 3); };
  EXPECT_FALSE(call("remote_window_coords", "x1").isValid());
  EXPECT_EQ(call("remote_window_coords", "7").toString(), "coords of 7");
  call("move_tab_to_new_window", "x,123,4,RemoteDesktop");
  call("move_tab_to_new_window", "2,123,4,Nowhere");
  EXPECT_TRUE(moved.isEmpty());
  EXPECT_TRUE(LogLines::lines().join("\n").contains("Failed to parse window id 'x'"));
  EXPECT_TRUE(LogLines::lines().join("\n").contains("Failed to parse window type 'Nowhere'"));
  call("move_tab_to_new_window", "2,123,4,RemoteDesktop");
  EXPECT_EQ(moved, QStringList({"2 123 4 RemoteDesktop"}));
  const int before = static_cast<int>(LogLines::lines().size());
  call("bump_mouse", QVariantMap{{"dx", 1}, {"dy", 2}});
  EXPECT_EQ(LogLines::lines().size(), before);
  EXPECT_TRUE(hostWindow.calls.contains("platform bumpMouse"));
  call("show", QVariantMap{{"id", 5}});
  EXPECT_TRUE(LogLines::lines().last().startsWith("[Main] call show with args"));
  EXPECT_TRUE(engine.manager().activeWindows().contains(5));
  const QJsonDocument screens = QJsonDocument::fromJson(call("get_screen_list", {}).toString().toUtf8());
  EXPECT_EQ(screens.array().at(0).toObject().value("frame").toObject().value("r").toDouble(), 1920.0);
}

}  // namespace
}  // namespace veltrano::ui
