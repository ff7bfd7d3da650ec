// The terminal window over a recording core: tabs of a peer share one
// session, the padding centres whole rows, persistence decides which remote
// terminals a close ends, restore adds the missing tabs, the window's keys,
// and typing in the real view reaches the peer.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCheckBox>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWheelEvent>
#include <QTest>

#include "tests/ui/note_dialog_driver.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/audit_dialogs.hpp"
#include "ui/common/toast.hpp"
#include "ui/desktop/pages/terminal_tab_page.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/desktop/widgets/terminal/terminal_view.hpp"
#include "ui/models/terminal_model.hpp"
#include "ui/models/terminal_session.hpp"

namespace veltrano::ui::testing {
namespace {

class TerminalWindowTest : public UiFixture {
 protected:
  TerminalWindowTest() {
    becomeSessionWindow(7, WindowType::Terminal, DesktopType::terminal);
    page = std::make_unique<TerminalTabPage>(engine, QVariantMap{{"windowId", 7}, {"id", "123456789"}}, window.get());
    view = page->buildView(window.get());
    view->resize(800, 600);
    window->show();
    settle();
  }
  ~TerminalWindowTest() override {
    page.reset();
    settle();
  }
  int starts() const { return static_cast<int>(core.argsOf("session_start").size()); }
  void opened(TerminalSession& s, qint64 id, const QJsonArray& persistent = {}) {
    QJsonObject e{{"type", "opened"}, {"terminal_id", id}, {"success", true}, {"message", "ok"}};
    if (!persistent.isEmpty()) e["persistent_sessions"] = persistent;
    s.routeTerminalResponse(e);
    settle();
  }
  QStringList keys() const {
    QStringList out;
    for (const auto& t : page->tabs().tabs()) out << t.key;
    return out;
  }
  std::unique_ptr<TerminalTabPage> page;
  QWidget* view = nullptr;
};

TEST_F(TerminalWindowTest, TabsOfOnePeerShareOneSession) {
  page->addNewTerminal("123456789");
  settle();
  EXPECT_EQ(keys(), (QStringList{"123456789_1", "123456789_2"}));
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(page->connections().getTerminalCount("123456789"), 2);
  // The second tab opens at once: the session is already there.
  EXPECT_EQ(core.argsOf("session_open_terminal").size(), 1u);
  page->closeTab("123456789_2");
  settle();
  EXPECT_EQ(page->connections().getTerminalCount("123456789"), 1);
  EXPECT_TRUE(page->connections().hasConnection("123456789"));
}

TEST_F(TerminalWindowTest, ClosingATabOrTheWindowOffersTheEndOfSessionNote) {
  core.localOptions["allow-ask-for-note"] = "Y";
  core.answers["session_get_audit_server_sync"] = "conn-server";
  core.answers["session_get_audit_guid"] = "G-1";
  core.answers["will_session_close_close_session"] = true;
  page->closeTab("123456789_1");
  settle();
  ASSERT_TRUE(pressNoteDialog("Cancel"));
  settle();
  EXPECT_EQ(keys(), QStringList{"123456789_1"});
  std::optional<bool> mayClose;
  page->handleWindowCloseButton([&](bool yes) { mayClose = yes; });
  settle();
  ASSERT_TRUE(pressNoteDialog("Cancel"));
  settle();
  EXPECT_EQ(mayClose, false);
  EXPECT_EQ(keys(), QStringList{"123456789_1"});
  EXPECT_TRUE(core.argsOf("session_close").empty());
}

TEST_F(TerminalWindowTest, PaddingCentresWholeRows) {
  EXPECT_EQ(terminalPadding(100, 17.0), QMargins(5, 7, 5, 8));  // 5 rows, 15 px left
  EXPECT_EQ(terminalPadding(100, std::nullopt), QMargins(5, 2, 5, 2));
  EXPECT_EQ(terminalPadding(0, 17.0), QMargins(5, 2, 5, 2));
  EXPECT_EQ(terminalPadding(10, 17.0), QMargins(5, 2, 5, 2));
}

TEST_F(TerminalWindowTest, PersistenceKeepsTheLastTerminalsAndRestoreAddsTheMissing) {
  core.answer = [](const QString& n, const QVariantList& a) -> QVariant {
    if (n == "session_get_toggle_option_sync" && a.value(1) == "terminal-persistent") return true;
    return {};
  };
  TerminalSession& s = *page->connections().getExistingConnection("123456789");
  page->addNewTerminal("123456789", 3);
  settle();
  opened(s, 1);
  opened(s, 3);
  // A reconnect lists [5, 3]: only 5 is added.
  page->restoreSessions(R"({"peer_id":"123456789","persistent_sessions":[5,3]})");
  settle();
  EXPECT_EQ(keys(), (QStringList{"123456789_1", "123456789_3", "123456789_5"}));
  page->restoreSessions(R"({"peer_id":"987654321","persistent_sessions":[9]})");  // no seed tab
  EXPECT_EQ(keys().size(), 3);
  opened(s, 5);
  // Closing one of several closes its remote terminal.
  page->closeTab("123456789_5");
  settle();
  settle();
  EXPECT_EQ(core.argsOf("session_close_terminal").size(), 1u);
  // Closing the window closes none.
  page->handleMethod("onDestroy", {}, 0);
  settle();
  EXPECT_EQ(core.argsOf("session_close_terminal").size(), 1u);
}

TEST_F(TerminalWindowTest, RestoreIsCappedAt32Tabs) {
  QJsonArray ids;
  for (int i = 1000; i > 0; --i) ids.append(i);
  page->restoreSessions(QString::fromUtf8(
      QJsonDocument(QJsonObject{{"peer_id", "123456789"}, {"persistent_sessions", ids}}).toJson()));
  for (int i = 0; i < 40; ++i) clock.advance(TerminalTabPage::kRestoreGapMs);
  settle();
  EXPECT_EQ(keys().size(), 32);  // 1 was there; 2..32 added
  EXPECT_EQ(keys().back(), "123456789_32");
}

TEST_F(TerminalWindowTest, WindowKeys) {
  QKeyEvent closeKey(QEvent::KeyPress, Qt::Key_W, Qt::MetaModifier);
  EXPECT_FALSE(page->handleKey(&closeKey));  // one tab: passes on
  QKeyEvent newKey(QEvent::KeyPress, Qt::Key_T, Qt::MetaModifier);
  EXPECT_TRUE(page->handleKey(&newKey));
  settle();
  EXPECT_EQ(keys().size(), 2);
  QKeyEvent first(QEvent::KeyPress, Qt::Key_1, Qt::MetaModifier);
  EXPECT_TRUE(page->handleKey(&first));
  EXPECT_EQ(page->tabs().selected(), 0);
  QKeyEvent ninth(QEvent::KeyPress, Qt::Key_9, Qt::MetaModifier);
  EXPECT_FALSE(page->handleKey(&ninth));
  QKeyEvent ctrlW(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(page->handleKey(&ctrlW));  // Ctrl keys reach the shell
  EXPECT_TRUE(page->handleKey(&closeKey));
  settle();
  EXPECT_EQ(keys().size(), 1);
}

TEST_F(TerminalWindowTest, TypingInTheViewReachesThePeer) {
  TerminalPage* p = page->page("123456789_1");
  ASSERT_TRUE(p);
  p->session().onRow("peer_info", {});
  opened(p->session(), 1);
  settle();
  TerminalView& v = p->view();
  EXPECT_GT(p->model().terminal().cols(), 10);
  QTest::keyClicks(&v, "echo hi");
  QTest::keyClick(&v, Qt::Key_Return);
  QTest::keyClick(&v, Qt::Key_C, Qt::ControlModifier);
  QStringList sent;
  for (const auto& a : core.argsOf("session_send_terminal_input")) sent << a.value(2).toString();
  EXPECT_EQ(sent.join(""), "echo hi\r\x03");
  // The peer's output shows in the view's cells.
  p->session().routeTerminalResponse({{"type", "data"}, {"terminal_id", 1}, {"data", "aGkNCg=="}});
  settle();
  EXPECT_EQ(p->model().terminal().lineText(0), "hi");
}

TEST_F(TerminalWindowTest, AfterThePasswordDialogTheKeysGoToTheTerminal) {
  TerminalPage* p = page->page("123456789_1");
  ASSERT_TRUE(p);
  // The keys start elsewhere, as when the page's first focus request comes before its tab is selected.
  auto* strip = window->findChild<QWidget*>("tabStrip");
  ASSERT_TRUE(strip);
  strip->setFocus();
  // The peer asks for a password; its field takes the keys, and Enter logs in.
  ASSERT_TRUE(p->session().ffi().onEvent);
  p->session().ffi().onEvent({{"name", "msgbox"}, {"type", "input-password"}, {"title", "Password Required"},
                              {"text", ""}, {"link", ""}, {"hasRetry", ""}});
  settle();
  clock.advance(60);  // the field's autofocus
  settle();
  QWidget* field = window->focusWidget();
  ASSERT_TRUE(qobject_cast<QLineEdit*>(field)) << (field ? field->metaObject()->className() : "no focus");
  QTest::keyClicks(field, "pw");
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  p->session().ffi().onEvent({{"name", "peer_info"}, {"version", "1.4.0"}, {"username", "u"}, {"hostname", "h"},
                              {"platform", "Linux"}, {"current_display", "0"}, {"features", "{}"}, {"displays", "[]"}});
  opened(p->session(), 1);
  settle();
  // With the dialog gone the typing goes to the shell, with no click.
  EXPECT_TRUE(p->session().dialogs().tags().isEmpty());
  ASSERT_EQ(window->focusWidget(), &p->view()) << (window->focusWidget() ? window->focusWidget()->objectName().toStdString() : "none");
  QTest::keyClicks(window->focusWidget(), "ls");
  QStringList sent;
  for (const auto& a : core.argsOf("session_send_terminal_input")) sent << a.value(2).toString();
  EXPECT_EQ(sent.join(""), "ls");
}

TEST_F(TerminalWindowTest, ConnectingCoversThePageUntilThePeerInfoComes) {
  TerminalPage* first = page->page("123456789_1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session().dialogs().tags().size(), 1);
  first->session().onRow("peer_info", {});
  EXPECT_TRUE(first->session().dialogs().tags().isEmpty());
  // A peer whose information comes before the page's first frame: no
  // "Connecting..." is left over the working terminal.
  page->handleMethod("new_terminal", R"({"id":"987654321","terminalId":1})", 0);
  TerminalPage* early = page->page("987654321_1");
  ASSERT_TRUE(early);
  early->session().onRow("peer_info", {});
  settle();
  EXPECT_TRUE(early->session().dialogs().tags().isEmpty());
}

// The window hides when its last tab closes; a new terminal, or the main
// window asking for this peer, shows this window again (not the main one).
TEST_F(TerminalWindowTest, ANewTerminalOrTheActivePeerBringsThisWindowUp) {
  window->hide();
  hostWindow.calls.clear();
  page->handleMethod("new_terminal", R"({"id":"987654321","terminalId":1})", 0);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(hostWindow.calls, QStringList({"0 show {id=7}"}));
  hostWindow.calls.clear();
  EXPECT_EQ(page->handleMethod("active_session", "987654321", 0), QVariant(true));
  EXPECT_EQ(hostWindow.calls, QStringList({"0 show {id=7}"}));
}

TEST_F(TerminalWindowTest, ThePictureShowsTheCellColours) {
  TerminalPage* p = page->page("123456789_1");
  ASSERT_TRUE(p);
  auto& t = p->model().terminal();
  p->session().routeTerminalResponse(
      {{"type", "data"}, {"terminal_id", 1}, {"data", QString::fromLatin1(QByteArray("\x1b[48;2;255;0;0m   \x1b[0m").toBase64())}});
  settle();
  TerminalView& v = p->view();
  const QImage img = v.viewport()->grab().toImage();
  for (int c = 0; c < 3; ++c) EXPECT_EQ(img.pixelColor(v.cellRect(c, 0).center()), QColor(0xFF, 0, 0)) << c;
  EXPECT_EQ(img.pixelColor(v.cellRect(5, 2).center()), QColor(0x1E, 0x1E, 0x1E));
  EXPECT_EQ(t.cellAt(0, 0).bg, 0xFF0000u);
}

TEST_F(TerminalWindowTest, WheelAndDragReportThroughTheView) {
  TerminalPage* p = page->page("123456789_1");
  ASSERT_TRUE(p);
  opened(p->session(), 1);
  p->session().routeTerminalResponse(
      {{"type", "data"}, {"terminal_id", 1}, {"data", QString::fromLatin1(QByteArray("\x1b[?1002h\x1b[?1006h").toBase64())}});
  settle();
  TerminalView& v = p->view();
  auto sent = [&] {
    QStringList out;
    for (const auto& a : core.argsOf("session_send_terminal_input")) out << a.value(2).toString();
    return out;
  };
  const QPoint at = v.cellRect(9, 4).center();
  QWheelEvent wheel(at, v.viewport()->mapToGlobal(at), {}, QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(v.viewport(), &wheel);
  EXPECT_EQ(sent().back(), "\x1b[<64;10;5M");
  QTest::mousePress(v.viewport(), Qt::LeftButton, {}, v.cellRect(1, 1).center());
  QMouseEvent move(QEvent::MouseMove, QPointF(v.cellRect(2, 1).center()), v.viewport()->mapToGlobal(QPointF(v.cellRect(2, 1).center())),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(v.viewport(), &move);
  QTest::mouseRelease(v.viewport(), Qt::LeftButton, {}, v.cellRect(2, 1).center());
  const QStringList last = sent().mid(sent().size() - 3);
  EXPECT_EQ(last, (QStringList{"\x1b[<0;2;2M", "\x1b[<32;3;2M", "\x1b[<0;3;2m"}));
}

TEST_F(TerminalWindowTest, ASelectionDraggedAboveTheViewScrollsALinePer50Ms) {
  TerminalPage* p = page->page("123456789_1");
  ASSERT_TRUE(p);
  QByteArray lines;
  for (int i = 0; i < 200; ++i) lines += "line " + QByteArray::number(i) + "\r\n";
  p->session().routeTerminalResponse({{"type", "data"}, {"terminal_id", 1}, {"data", QString::fromLatin1(lines.toBase64())}});
  settle();
  TerminalView& v = p->view();
  const int bottom = v.topLine();
  ASSERT_GT(bottom, 100);
  QTest::mousePress(v.viewport(), Qt::LeftButton, {}, v.cellRect(3, 2).center());
  const QPointF above(20, -20);
  QMouseEvent move(QEvent::MouseMove, above, v.viewport()->mapToGlobal(above), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(v.viewport(), &move);
  EXPECT_EQ(v.topLine(), bottom - 1);  // one line at once
  clock.advance(TerminalView::kAutoScrollMs);
  EXPECT_EQ(v.topLine(), bottom - 2);
  clock.advance(TerminalView::kAutoScrollMs * 3);
  EXPECT_EQ(v.topLine(), bottom - 5);
  EXPECT_TRUE(v.hasSelection());
  QTest::mouseRelease(v.viewport(), Qt::LeftButton, {}, above.toPoint());
  clock.advance(TerminalView::kAutoScrollMs * 3);
  EXPECT_EQ(v.topLine(), bottom - 5);
}

TEST_F(TerminalWindowTest, BlockedWritesGetOneNoticeActingOnTheNewer) {
  TerminalPage* p = page->page("123456789_1");
  ASSERT_TRUE(p);
  QStringList written;
  p->model().clipboardWriter = [&](const QString& t) {
    written << t;
    return true;
  };
  auto osc = [&](const QByteArray& text) {
    p->session().routeTerminalResponse(
        {{"type", "data"}, {"terminal_id", 1}, {"data", QString::fromLatin1(("\x1b]52;c;" + text.toBase64() + "\a").toBase64())}});
    settle();
  };
  osc("one");
  osc("two");
  ASSERT_TRUE(page->notice());
  EXPECT_TRUE(page->notice()->isVisible());
  auto* enable = page->notice()->findChild<QPushButton*>("positive");
  auto* decline = page->notice()->findChild<QPushButton*>("negative");
  EXPECT_EQ(enable->text(), "Enable");
  EXPECT_EQ(decline->text(), "Decline");
  EXPECT_TRUE(written.isEmpty());
  // Enable writes the newer text through the platform clipboard and stores "Y".
  QTest::mouseClick(enable, Qt::LeftButton);
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "two");
  EXPECT_TRUE(core.changes().contains("main_set_local_option allow-terminal-clipboard-write=Y"));
  EXPECT_FALSE(page->notice()->isVisible());
  // From now on writes go straight to the clipboard.
  osc("three");
  EXPECT_EQ(written, QStringList{"three"});
}

TEST_F(TerminalWindowTest, TheTabMenuAndTheActiveSessionQuery) {
  core.answer = [](const QString& n, const QVariantList& a) -> QVariant {
    if (n == "session_get_toggle_option_sync" && a.value(1) == "terminal-persistent") return true;
    return {};
  };
  EXPECT_EQ(page->handleMethod("active_session", "123456789", 0), QVariant(true));
  EXPECT_EQ(page->handleMethod("active_session", "987654321", 0), QVariant(false));
  std::unique_ptr<QMenu> bad(page->tabMenu("nokey"));
  EXPECT_TRUE(bad->actions().isEmpty());

  // A blocked write's notice is on screen; "New tab" closes it.
  TerminalPage* p = page->page("123456789_1");
  ASSERT_TRUE(p);
  p->session().routeTerminalResponse(
      {{"type", "data"}, {"terminal_id", 1}, {"data", QString::fromLatin1(QByteArray("\x1b]52;c;b25l\a").toBase64())}});
  settle();
  ASSERT_TRUE(page->notice() && page->notice()->isVisible());
  // So is a toast; "New tab" takes it down too.
  QPointer<QLabel> toast = showToast(engine, p, "earlier");
  ASSERT_TRUE(toast);
  std::unique_ptr<QMenu> menu(page->tabMenu("123456789_1"));
  menu->popup(QPoint(10, 10));
  settle();
  auto* add = menu->findChild<QPushButton*>("newTab");
  auto* keep = menu->findChild<QCheckBox*>("keepSessions");
  ASSERT_TRUE(add && keep);
  EXPECT_EQ(add->text(), "New tab");
  EXPECT_EQ(keep->text(), "Keep terminal sessions on disconnect");
  EXPECT_TRUE(keep->isChecked());
  EXPECT_EQ(add->height(), 20);
  EXPECT_EQ(keep->height(), 20);
  QTest::mouseClick(add, Qt::LeftButton);
  settle();
  EXPECT_EQ(keys(), (QStringList{"123456789_1", "123456789_2"}));
  EXPECT_FALSE(page->notice()->isVisible());
  EXPECT_FALSE(toast);
  QTest::mouseClick(keep, Qt::LeftButton);
  settle();
  ASSERT_EQ(core.argsOf("session_toggle_option").size(), 1u);
  EXPECT_EQ(core.argsOf("session_toggle_option")[0].value(1), "terminal-persistent");
}

TEST_F(TerminalWindowTest, TheNoticeButtonsWaitWhileAnActionRuns) {
  TerminalPage* p = page->page("123456789_1");
  ASSERT_TRUE(p);
  p->session().routeTerminalResponse(
      {{"type", "data"}, {"terminal_id", 1}, {"data", QString::fromLatin1(QByteArray("\x1b]52;c;b25l\a").toBase64())}});
  settle();
  ASSERT_TRUE(page->notice());
  auto* enable = page->notice()->findChild<QPushButton*>("positive");
  auto* decline = page->notice()->findChild<QPushButton*>("negative");
  EXPECT_TRUE(enable->isEnabled() && decline->isEnabled());
  ASSERT_TRUE(page->coordinator().claimCurrentAction());
  EXPECT_FALSE(enable->isEnabled() || decline->isEnabled());
  QTest::mouseClick(decline, Qt::LeftButton);  // refused while it runs
  settle();
  EXPECT_FALSE(core.changes().contains("main_set_local_option allow-terminal-clipboard-write=N"));
  page->coordinator().releaseAction();
  EXPECT_TRUE(enable->isEnabled() && decline->isEnabled());
  QTest::mouseClick(decline, Qt::LeftButton);
  settle();
  EXPECT_TRUE(core.changes().contains("main_set_local_option allow-terminal-clipboard-write=N"));
  EXPECT_FALSE(page->notice()->isVisible());
}

}  // namespace
}  // namespace veltrano::ui::testing
