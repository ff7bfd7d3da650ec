// The port-forward window's tabs over a recording core and fake window
// controls: calls from other windows, the title, closing.
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTest>

#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/pages/port_forward_page.hpp"
#include "ui/desktop/pages/port_forward_tab_page.hpp"
#include "ui/common/theme.hpp"
#include "ui/models/desktop_tab_controller.hpp"

namespace veltrano::ui::testing {
namespace {

QString arg(const QString& id, bool rdp = false) {
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{"id", id}, {"isRDP", rdp}, {"password", "pw-" + id}}).toJson(QJsonDocument::Compact));
}

QStringList keys(const DesktopTabController& t) {
  QStringList out;
  for (const TabInfo& tab : t.tabs()) out << tab.key;
  return out;
}

class PortForwardTabPageTest : public UiFixture {
 protected:
  PortForwardTabPageTest() { becomeSessionWindow(2, WindowType::PortForward, DesktopType::portForward); }
  std::unique_ptr<PortForwardTabPage> make(bool rdp = false) {
    return std::make_unique<PortForwardTabPage>(engine, QVariantMap{{"id", "p1"}, {"windowId", 2}, {"isRDP", rdp}});
  }
  int closes() const { return static_cast<int>(hostWindow.calls.filter("platform close").size()); }
};

TEST_F(PortForwardTabPageTest, TwoCallsForTwoPeersGiveThreeTabsAndARepeatOnlyRaisesTheWindow) {
  auto w = make();
  std::unique_ptr<QWidget> view(w->buildView());
  w->handleMethod("new_port_forward", arg("p2"), 0);
  w->handleMethod("new_port_forward", arg("p3"), 0);
  EXPECT_EQ(keys(w->tabs()), (QStringList{"p1", "p2", "p3"}));
  const int selected = w->tabs().selected();
  LogCapture log;
  w->handleMethod("new_port_forward", arg("p1"), 7);
  EXPECT_TRUE(log.has("[Port Forward] call new_port_forward from window 7"));
  EXPECT_FALSE(log.has("pw-p1")) << "the argument stays out of the log";
  EXPECT_TRUE(log.has("Bring window '2' on top"));
  EXPECT_TRUE(log.has("port forward p1 exists"));
  EXPECT_EQ(keys(w->tabs()), (QStringList{"p1", "p2", "p3"}));
  EXPECT_EQ(w->tabs().selected(), selected) << "the existing tab is not selected";
  EXPECT_EQ(core.argsOf("session_add_sync").size(), 3u);
  EXPECT_EQ(w->page("p2")->params().password, "pw-p2");
  // Each tab shows a forward arrow.
  EXPECT_FALSE(w->tabs().tabs()[0].selectedIcon.isNull());
  EXPECT_FALSE(w->tabs().tabs()[0].unselectedIcon.isNull());
}

TEST_F(PortForwardTabPageTest, FrameHasTheThemesBorderAndTheSelectedTabABlueLine) {
  auto w = make();
  std::unique_ptr<QWidget> view(w->buildView());
  view->resize(800, 400);
  view->show();
  settle();
  const QImage shot = view->grab().toImage();
  EXPECT_EQ(shot.pixelColor(0, 200), MyTheme::current().color.panelBorder);
  QWidget* tab = nullptr;
  for (QWidget* t : view->findChildren<QWidget*>("tabItem"))
    if (t->property("selected").toBool()) tab = t;
  ASSERT_NE(tab, nullptr);
  const QPoint bottom = tab->mapTo(view.get(), QPoint(tab->width() / 2, tab->height() - 1));
  EXPECT_EQ(shot.pixelColor(bottom).name(), "#0071ff");
  EXPECT_FALSE(view->findChildren<QLabel*>("tabIcon").isEmpty());
}

TEST_F(PortForwardTabPageTest, ATabAddedByACallUsesThatCallsKind) {
  auto w = make(false);
  w->handleMethod("new_port_forward", arg("p2", true), 0);
  EXPECT_FALSE(w->page("p1")->params().isRDP);
  EXPECT_TRUE(w->page("p2")->params().isRDP);
  EXPECT_EQ(core.argsOf("session_add_sync")[1].value(5), true);
  auto r = std::make_unique<PortForwardTabPage>(engine, QVariantMap{{"id", "p9"}, {"windowId", 3}, {"isRDP", true}});
  EXPECT_TRUE(r->isRDP());
  EXPECT_TRUE(r->page("p9")->params().isRDP);
}

TEST_F(PortForwardTabPageTest, TitleFollowsTheSelectedTabAndTheLastTabClosesTheWindow) {
  auto w = make();
  settle();  // the first page reports itself selected after its first frame
  EXPECT_TRUE(window->windowTitle().startsWith("p1 - ")) << window->windowTitle().toStdString();
  w->handleMethod("new_port_forward", arg("p2"), 0);
  w->tabs().jumpTo(1);
  EXPECT_TRUE(window->windowTitle().startsWith("p2 - "));
  w->tabs().closeBy("p2");
  EXPECT_EQ(closes(), 0);
  EXPECT_EQ(w->page("p2"), nullptr);
  w->tabs().closeBy("p1");
  EXPECT_EQ(w->tabs().length(), 0);
  EXPECT_EQ(closes(), 1);
  EXPECT_EQ(core.argsOf("session_close").size(), 2u);
}

TEST_F(PortForwardTabPageTest, CloseButtonAndOnDestroyRemoveEveryTab) {
  auto w = make();
  w->handleMethod("new_port_forward", arg("p2"), 0);
  std::optional<bool> answer;
  w->handleWindowCloseButton([&](bool yes) { answer = yes; });
  EXPECT_EQ(answer, true);
  EXPECT_EQ(w->tabs().length(), 0);
  EXPECT_EQ(core.argsOf("session_close").size(), 2u);
  w->handleMethod("new_port_forward", arg("p3"), 0);
  w->handleMethod("onDestroy", {}, 0);
  EXPECT_EQ(w->tabs().length(), 0);
  EXPECT_EQ(w->page("p3"), nullptr);
  w->handleMethod("something_else", {}, 0);  // ignored
}

}  // namespace
}  // namespace veltrano::ui::testing
