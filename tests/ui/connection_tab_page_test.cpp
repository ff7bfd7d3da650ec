// The remote-desktop tab window over a recording core: tabs of test pages
// that own a real FFI, the window method calls, the close rules, the tab menu
// and tooltip, the end-of-session note on closing a tab, the coordinates.
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTest>
#include <QTextDocument>

#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/audit_dialogs.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/desktop/pages/connection_tab_page.hpp"
#include "ui/models/toolbar_state.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/platform_ffi.hpp"

namespace veltrano::ui::testing {
namespace {

class TestPage final : public SessionPage {
 public:
  TestPage(UiEngine& engine, OverlayDialogManager& dialogs, const QString& peer, QUuid uuid)
      : ffi_(engine.platformFFI(), uuid), model_(engine, ffi_, dialogs) {
    ffi_.start(peer, {});
    initSharedStates(engine, peer);
  }
  ~TestPage() override { ffi_.close(!released_); }
  QString peerId() const override { return ffi_.id(); }
  QString sessionId() const override { return model_.sessionId(); }
  FFI& ffi() override { return ffi_; }
  FfiModel& ffiModel() override { return model_; }
  QWidget* widget() override { return &widget_; }
  ToolbarState& toolbar() override { return toolbar_; }
  void releaseForTabTransfer() override { released_ = true; }
  std::optional<QString> windowCoords() override { return coords; }
  std::optional<QString> coords;

 private:
  FFI ffi_;
  FfiModel model_;
  QWidget widget_;
  ToolbarState toolbar_;
  bool released_ = false;
};

// A key of 32 bytes as the core writes it: the 14th byte starts the 40th character.
const QString kKeyText = "0a 1b 2c 3d 4e 5f 60 71 82 93 a4 29 5d 7c 7d 8e 9f b0 c1 d2 e3 f4 05 16 27 38 49 5a 6b 7c 8d 9e";

QString arg(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

class ConnectionTabPageTest : public UiFixture {
 protected:
  ConnectionTabPageTest() { becomeSessionWindow(3, WindowType::RemoteDesktop, DesktopType::remote); }
  std::unique_ptr<ConnectionTabPage> make(QVariantMap params) {
    params["windowId"] = 3;
    return std::make_unique<ConnectionTabPage>(engine, params, [this](const QVariantMap& p) {
      const int n = ++made;
      return std::make_unique<TestPage>(engine, *dialogs, p.value("id").toString(),
                                        QUuid(QString("00000000-0000-0000-0000-00000000000%1").arg(n)));
    });
  }
  QVariant call(ConnectionTabPage& w, const QString& m, const QVariant& a = {}) { return w.handleMethod(m, a, 0); }
  int closes() const { return static_cast<int>(hostWindow.calls.filter("platform close").size()); }
  int made = 0;
};

TEST_F(ConnectionTabPageTest, MethodCallsOfOtherWindows) {
  auto w = make({{"id", "p1"}});
  EXPECT_EQ(RemoteCountState::find(engine)->value(), 1);
  call(*w, "new_remote_desktop", arg({{"id", "p2"}}));
  EXPECT_EQ(w->tabs().length(), 2);
  EXPECT_EQ(RemoteCountState::find(engine)->value(), 2);
  EXPECT_EQ(call(*w, "get_session_id_list").toString(),
            "p1,00000000-0000-0000-0000-000000000001;p2,00000000-0000-0000-0000-000000000002");
  EXPECT_EQ(call(*w, "get_remote_list").toString(), "p1,p2");
  // An open peer: its tab is selected, no tab and no session are added.
  w->tabs().jumpTo(1);
  call(*w, "new_remote_desktop", arg({{"id", "p1"}}));
  EXPECT_EQ(w->tabs().length(), 2);
  EXPECT_EQ(w->tabs().selected(), 0);
  EXPECT_EQ(made, 2);
  EXPECT_FALSE(call(*w, "active_session", "nobody").toBool());
  EXPECT_TRUE(call(*w, "active_session", "p2").toBool());
  EXPECT_EQ(w->tabs().selected(), 1);
  // The tab of a peer is selected only when it shows the asked display.
  w->page("p1")->ffiModel().pi.currentDisplay = 2;
  EXPECT_FALSE(call(*w, "active_display_session", arg({{"id", "p1"}, {"display", 0}})).toBool());
  EXPECT_EQ(w->tabs().selected(), 1);
  EXPECT_TRUE(call(*w, "active_display_session", arg({{"id", "p1"}, {"display", 2}})).toBool());
  EXPECT_EQ(w->tabs().selected(), 0);
  w->tabs().jumpTo(1);
  // A hand-over: the data, the tab removed, the core session kept.
  w->page("p2")->ffiModel().setConnectionType("p2", true, false, "vp9");
  const QString data = call(*w, "get_cached_session_data", arg({{"id", "p2"}, {"close", true}})).toString();
  ASSERT_TRUE(CachedPeerData::fromString(data));
  EXPECT_EQ(CachedPeerData::fromString(data)->streamType, "vp9");
  EXPECT_EQ(w->tabs().length(), 1);
  EXPECT_EQ(core.argsOf("session_close").size(), 0u);
  EXPECT_FALSE(call(*w, "get_cached_session_data", arg({{"id", "p2"}, {"close", true}})).isValid());
  // An invalid session id makes no tab.
  call(*w, "new_remote_desktop", arg({{"id", "p3"}, {"session_id", "not-a-uuid"}}));
  EXPECT_EQ(w->tabs().length(), 1);
}

TEST_F(ConnectionTabPageTest, LastTabClosesTheWindowAtMostTwentyTimes) {
  window->show();
  auto w = make({{"id", "p1"}});
  w->tabs().closeBy("p1");
  EXPECT_EQ(closes(), 1);
  clock.advance(99);
  EXPECT_EQ(closes(), 1);
  clock.advance(1);
  EXPECT_EQ(closes(), 2);
  clock.advance(10000);
  EXPECT_EQ(closes(), kLoopCloseRounds);
  // Hidden, the window is asked no more.
  hostWindow.calls.clear();
  call(*w, "new_remote_desktop", arg({{"id", "p2"}}));
  clock.advance(0);  // the new tab's window steps bring the window up
  w->tabs().closeBy("p2");
  window->hide();
  clock.advance(10000);
  EXPECT_EQ(closes(), 1);
}

// A window closed as a whole empties its tabs without a removal per tab: their
// sessions end after that turn of the loop; a peer opened again before then
// gets a page of its own in place of the old one.
TEST_F(ConnectionTabPageTest, AWindowEmptiedWholeEndsItsSessions) {
  auto w = make({{"id", "p1"}});
  call(*w, "new_remote_desktop", arg({{"id", "p2"}}));
  w->tabs().clear();
  EXPECT_TRUE(core.argsOf("session_close").empty());
  call(*w, "new_remote_desktop", arg({{"id", "p1"}}));
  EXPECT_EQ(core.argsOf("session_close").size(), 1u);  // the old page of p1
  clock.advance(0);
  EXPECT_EQ(core.argsOf("session_close").size(), 2u);  // p2's, left without a tab
  ASSERT_EQ(w->tabs().length(), 1);
  EXPECT_NE(w->page("p1"), nullptr);
  EXPECT_EQ(made, 3);
  EXPECT_EQ(w->page("p2"), nullptr);
}

TEST_F(ConnectionTabPageTest, CloseButtonWithTwoTabsAndNoConfirmRemovesBoth) {
  core.localOptions["enable-confirm-closing-tabs"] = "N";
  auto w = make({{"id", "p1"}});
  call(*w, "new_remote_desktop", arg({{"id", "p2"}}));
  std::optional<bool> answer;
  w->handleWindowCloseButton([&](bool yes) { answer = yes; });
  EXPECT_EQ(answer, true);
  EXPECT_EQ(w->tabs().length(), 0);
  EXPECT_EQ(core.argsOf("session_close").size(), 2u);
}

TEST_F(ConnectionTabPageTest, TabMenuEntriesFollowThePeerAndMoveTheTab) {
  auto w = make({{"id", "p1"}});
  const auto texts = [&](const QString& key) {
    QStringList out;
    for (const auto& e : w->tabMenu(key)) out << e.text;
    return out;
  };
  EXPECT_EQ(texts("p1"), (QStringList{"Hide Toolbar", "Insert Lock", "", "Copy Fingerprint", "Close"}));
  w->tabMenu("p1")[0].run();
  EXPECT_TRUE(w->page("p1")->toolbar().hide());
  EXPECT_EQ(texts("p1").first(), "Show Toolbar");
  call(*w, "new_remote_desktop", arg({{"id", "p2"}}));
  FfiModel& m = w->page("p2")->ffiModel();
  m.pi.platform = "Linux";
  const auto menu = w->tabMenu("p2");
  QStringList names;
  for (const auto& e : menu) names << e.text;
  EXPECT_EQ(names, (QStringList{"Hide Toolbar", "Move tab to new window", "Restart remote device", "Insert Lock",
                                "Insert Ctrl + Alt + Del", "", "Copy Fingerprint", "Close"}));
  menu[1].run();
  EXPECT_TRUE(hostWindow.calls.contains("0 move_tab_to_new_window {}"));
  ASSERT_EQ(hostWindow.calls.filter("move_tab_to_new_window").size(), 1);
  EXPECT_EQ(hostWindow.invokedArgs.back().toString(), "3,p2," + w->page("p2")->sessionId() + ",RemoteDesktop");
  // Without keyboard control no keys are offered.
  m.updatePermission(QJsonObject{{"keyboard", "false"}}, "p2");
  QStringList after;
  for (const auto& e : w->tabMenu("p2")) after << e.text;
  EXPECT_FALSE(after.contains("Insert Lock"));
  EXPECT_FALSE(after.contains("Insert Ctrl + Alt + Del"));
}

TEST_F(ConnectionTabPageTest, ConnectionIconShowsThePeerFingerprintAsWritten) {
  auto w = make({{"id", "p1"}});
  std::unique_ptr<ConnectionIcon> icon(w->connectionIcon("p1"));
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(icon->isHidden());  // the connection type is not known yet
  EXPECT_EQ(icon->mark(), "");
  w->page("p1")->ffiModel().setConnectionType("p1", true, false, "vp9");
  FingerprintState::find(engine, "p1").value()->set("<b>x</b><img src=\"http://127.0.0.1:9/\">");
  EXPECT_EQ(icon->mark(), "secure_relay");
  QTextDocument shown;
  shown.setHtml(icon->toolTip());
  EXPECT_EQ(shown.toPlainText(), w->tooltipOf("p1"));
  EXPECT_TRUE(w->tooltipOf("p1").endsWith("Fingerprint:\n<b>x</b><img src=\"http://127.0.0.1:9/\">"));
  for (const auto& e : w->tabMenu("p1")) {
    if (e.text == "Copy Fingerprint") e.run();
  }
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "<b>x</b><img src=\"http://127.0.0.1:9/\">");
}

// The tip's fingerprint, its lines joined, is what Copy Fingerprint copies:
// no character is lost where a line breaks, none is longer than a line.
TEST_F(ConnectionTabPageTest, TheTipsFingerprintJoinedIsTheCopiedOne) {
  auto w = make({{"id", "p1"}});
  std::unique_ptr<ConnectionIcon> icon(w->connectionIcon("p1"));
  ASSERT_NE(icon, nullptr);
  w->page("p1")->ffiModel().setConnectionType("p1", true, true, "vp9");
  FingerprintState::find(engine, "p1").value()->set(kKeyText);
  QTextDocument shown;
  shown.setHtml(icon->toolTip());
  const QString tip = shown.toPlainText();
  const QString label = "Fingerprint:\n";
  ASSERT_GE(tip.indexOf(label), 0) << tip.toStdString();
  const QString lines = tip.mid(tip.indexOf(label) + label.size());
  for (const QString& line : lines.split('\n')) EXPECT_LE(line.size(), kFingerprintLine) << line.toStdString();
  for (const auto& e : w->tabMenu("p1")) {
    if (e.text == "Copy Fingerprint") e.run();
  }
  EXPECT_EQ(QString(lines).remove('\n'), QGuiApplication::clipboard()->text());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kKeyText);
}

// With a note to ask (option on, audit server, GUID, no note yet), each way
// of closing one tab offers it, and its Cancel keeps the tab.
TEST_F(ConnectionTabPageTest, ClosingATabOffersTheEndOfSessionNote) {
  window->show();
  core.localOptions["allow-ask-for-note"] = "Y";
  core.answers["session_get_audit_server_sync"] = "conn-server";
  core.answers["session_get_audit_guid"] = "G-1";
  core.answers["will_session_close_close_session"] = true;
  auto w = make({{"id", "p1"}});
  const auto top = [&]() -> QWidget* {
    settle();
    return dialogs->tags().isEmpty() ? nullptr : dialogs->view(dialogs->tags().back());
  };
  const auto press = [&](const char* name) {
    QWidget* d = top();
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->findChild<NoteEdit*>("note"), nullptr);
    QTest::mouseClick(d->findChild<QPushButton*>(name), Qt::LeftButton);
    settle();
  };
  std::optional<bool> windowMayClose;
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"tab close button", [&] { w->tabs().tabs()[0].onClose(); }},
      {"tab menu Close", [&] { w->tabMenu("p1").back().run(); }},
      {"window close button", [&] { w->handleWindowCloseButton([&](bool yes) { windowMayClose = yes; }); }},
  };
  for (const auto& [name, close] : ways) {
    close();
    press("Cancel");
    EXPECT_EQ(w->tabs().length(), 1) << name;
    EXPECT_TRUE(core.argsOf("session_close").empty()) << name;
  }
  EXPECT_EQ(windowMayClose, false);
  // OK with an empty note uploads nothing and closes the tab.
  w->handleWindowCloseButton([&](bool yes) { windowMayClose = yes; });
  press("OK");
  EXPECT_EQ(windowMayClose, true);
  EXPECT_EQ(w->tabs().length(), 0);
  EXPECT_EQ(core.argsOf("session_close").size(), 1u);
  EXPECT_TRUE(core.argsOf("main_get_api_server").empty());
}

TEST_F(ConnectionTabPageTest, TabsWithoutANoteToAskCloseAtOnceAndAMissingTabIsLogged) {
  auto w = make({{"id", "p1"}});
  call(*w, "new_remote_desktop", arg({{"id", "p2"}}));
  w->tabMenu("p2").back().run();  // "allow-ask-for-note" is off
  EXPECT_EQ(w->tabs().length(), 1);
  EXPECT_TRUE(dialogs->tags().isEmpty());
  LogCapture log;
  std::optional<bool> cancelled;
  desktopTryShowTabAuditDialogCloseCancelled("gone", w->tabs(), {}, [&](bool c) { cancelled = c; });
  EXPECT_EQ(cancelled, false);
  cancelled.reset();
  desktopTryShowTabAuditDialogCloseCancelled(
      "p1", w->tabs(), [](const TabInfo&) { return std::optional<AuditSession>(); }, [&](bool c) { cancelled = c; });
  EXPECT_EQ(cancelled, false);
  EXPECT_EQ(log.count("Failed to show audit dialog: "), 2);
}

TEST_F(ConnectionTabPageTest, RestartFromTheTabMenuAsksFirst) {
  window->show();
  auto w = make({{"id", "p1"}});
  FfiModel& m = w->page("p1")->ffiModel();
  m.pi.platform = "Windows";
  m.pi.username = "alice";
  m.pi.hostname = "desk";
  for (const auto& e : w->tabMenu("p1")) {
    if (e.text == "Restart remote device") e.run();
  }
  settle();
  ASSERT_EQ(dialogs->tags().size(), 1);
  QWidget* d = dialogs->view(dialogs->tags().back());
  EXPECT_EQ(d->findChild<QLabel*>("restartText")->text(), "Are you sure you want to restart \nalice@desk(p1) ?");
  EXPECT_TRUE(core.argsOf("session_restart_remote_device").empty());
  QTest::mouseClick(d->findChild<QPushButton*>("OK"), Qt::LeftButton);
  ASSERT_EQ(core.argsOf("session_restart_remote_device").size(), 1u);
  EXPECT_EQ(core.argsOf("session_restart_remote_device")[0], QVariantList{w->page("p1")->ffi().sessionIdBytes()});
}

// The selected tab's page answers only once its displays are known and it has drawn.
TEST_F(ConnectionTabPageTest, WindowCoordsComeFromTheSelectedTabOnceItsDisplaysAreKnown) {
  auto w = make({{"id", "p1"}});
  call(*w, "new_remote_desktop", arg({{"id", "p2"}}));
  auto* p1 = static_cast<TestPage*>(w->page("p1"));
  auto* p2 = static_cast<TestPage*>(w->page("p2"));
  p1->coords = "coords of p1";
  p2->coords = "coords of p2";
  w->tabs().jumpTo(0);
  EXPECT_FALSE(call(*w, "remote_window_coords").isValid());  // no displays yet
  p1->ffiModel().pi.displays = {Display{}};
  EXPECT_EQ(call(*w, "remote_window_coords").toString(), "coords of p1");
  p1->coords.reset();  // not drawn yet
  EXPECT_FALSE(call(*w, "remote_window_coords").isValid());
  w->tabs().jumpTo(1);
  EXPECT_FALSE(call(*w, "remote_window_coords").isValid());
  p2->ffiModel().pi.displays = {Display{}};
  EXPECT_EQ(call(*w, "remote_window_coords").toString(), "coords of p2");
}

TEST(TabTooltip, FingerprintLines) {
  const QString f40(40, 'a'), f47 = QString(39, 'b') + "-" + "1234567";
  struct Case {
    QString fp, shown;
  } cases[] = {{"", "N/A"},
               {f40, f40},
               {f47, QString(39, 'b') + "-\n1234567"},
               {kKeyText, "0a 1b 2c 3d 4e 5f 60 71 82 93 a4 29 5d \n7c 7d 8e 9f b0 c1 d2 e3 f4 05 16 27 38 \n"
                          "49 5a 6b 7c 8d 9e"}};
  for (const auto& c : cases) EXPECT_EQ(tabTooltip("Secure", "Fingerprint", c.fp), "Secure\nFingerprint:\n" + c.shown);
}

}  // namespace
}  // namespace veltrano::ui::testing
