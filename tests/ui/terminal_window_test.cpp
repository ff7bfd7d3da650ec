// The terminal window over a recording core: tabs of a peer share one
// session, the padding centres whole rows, persistence decides which remote
// terminals a close ends, restore adds the missing tabs, the window's keys,
// and typing in the real view reaches the peer.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/pages/terminal_tab_page.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab_controller.hpp"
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

}  // namespace
}  // namespace veltrano::ui::testing
