// The port-forward window kind started by the real window host: it shows the
// tabs of its start arguments and answers "new_port_forward" from another window.
#include <QJsonDocument>
#include <QJsonObject>

#include "tests/ui/shell_fixture.hpp"
#include "ui/desktop/pages/port_forward_page.hpp"
#include "ui/models/desktop_tab_controller.hpp"

namespace veltrano::ui::testing {
namespace {

QString arg(const QString& id) {
  return QString::fromUtf8(QJsonDocument(QJsonObject{{"id", id}, {"isRDP", false}}).toJson(QJsonDocument::Compact));
}

QStringList keys(const DesktopTabController& t) {
  QStringList out;
  for (const TabInfo& tab : t.tabs()) out << tab.key;
  return out;
}

TEST(PortForwardWindow, TheWindowKindShowsTheTabsAndAnswersOtherWindows) {
  Shell s;
  UiEngine& e = s.openWindow(R"({"type":4,"id":"p1","isRDP":false})");
  DesktopTabController* tabs = anyTabController(e);
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabType(), DesktopTabType::portForward);
  EXPECT_EQ(keys(*tabs), QStringList{"p1"});
  ASSERT_TRUE(waitFor([&] { return e.window()->findChild<PortForwardPage*>() != nullptr; }));
  for (const char* id : {"p2", "p3", "p1"}) s.host.invokeMethod(e.ownWindowId(), "new_port_forward", arg(id), 0, {});
  ASSERT_TRUE(waitFor([&] { return tabs->length() == 3; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(keys(*tabs), (QStringList{"p1", "p2", "p3"}));
  EXPECT_EQ(s.core->argsOf("session_add_sync").size(), 3u);
}

}  // namespace
}  // namespace veltrano::ui::testing
