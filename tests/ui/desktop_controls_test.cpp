#include <QLabel>
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/widgets/desktop_controls.hpp"
#include "ui/desktop/widgets/small_controls.hpp"

namespace veltrano::ui::testing {
namespace {

using ControlsTest = UiFixture;

void enter(QWidget* w) {
  QEnterEvent e(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(w, &e);
}
void leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}

TEST_F(ControlsTest, FixedWidthButtonColoursFollowPointerAndPress) {
  int clicks = 0;
  core.translations["Install"] = "Install now, with a much longer translated label";
  FixedWidthButton b(engine, "Install", [&] { ++clicks; });
  EXPECT_EQ(b.width(), 150);
  EXPECT_EQ(b.text(), "Install now, with a much longer translated label");
  EXPECT_EQ(b.labelPixelSize(), 12);
  EXPECT_EQ(b.borderColor(), QColor(Qt::white));
  enter(&b);
  EXPECT_EQ(b.borderColor(), QColor("#999999"));
  QTest::mousePress(&b, Qt::LeftButton);
  EXPECT_EQ(b.borderColor(), QColor("#0071FF"));
  EXPECT_EQ(b.fillColor(), QColor("#0071FF"));
  QTest::mouseRelease(&b, Qt::LeftButton);
  EXPECT_EQ(b.fillColor().alpha(), 0);
  EXPECT_EQ(clicks, 1);
  FixedWidthButton shortLabel(engine, "OK", {});
  EXPECT_EQ(shortLabel.labelPixelSize(), 20);
}

TEST_F(ControlsTest, MenuButtonDraggableDividerAndRotation) {
  int clicks = 0;
  MenuButton menu(QColor("#111111"), QColor("#222222"), new QLabel("x"), "Refresh", 2, [&] { ++clicks; });
  menu.resize(30, 30);
  EXPECT_EQ(menu.boxColor(), QColor("#111111"));
  enter(&menu);
  EXPECT_EQ(menu.boxColor(), QColor("#222222"));
  leave(&menu);
  QTest::mouseClick(&menu, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);

  std::vector<double> moves;
  DraggableDivider divider([&](double dx) { moves.push_back(dx); });
  divider.resize(1, 40);
  QTest::mousePress(&divider, Qt::LeftButton, {}, QPoint(0, 5));
  QTest::mouseMove(&divider, QPoint(7, 5));
  QTest::mouseMove(&divider, QPoint(4, 5));
  QTest::mouseRelease(&divider, Qt::LeftButton, {}, QPoint(4, 5));
  EXPECT_EQ(moves, (std::vector<double>{7, -3}));

  QStringList events;
  AnimatedRotationWidget spin(QIcon(), [&] { events << "click"; }, [&](bool in) { events << (in ? "in" : "out"); });
  spin.show();
  enter(&spin);
  QTest::mouseClick(&spin, Qt::LeftButton);
  QTest::mouseClick(&spin, Qt::LeftButton);
  leave(&spin);
  EXPECT_EQ(spin.turns(), 2);
  EXPECT_EQ(events, (QStringList{"in", "click", "click", "out"}));
}

TEST_F(ControlsTest, RefreshWrapperRebuildsItsContent) {
  engine.currentWindowId = 4;
  int builds = 0;
  RefreshWrapper root(engine, [&] { return new QLabel(QString::number(++builds)); });
  auto* inner = static_cast<QLabel*>(root.content());
  EXPECT_EQ(RefreshWrapper::of(inner), &root);
  static QStringList logged;
  logged.clear();
  auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { logged << m; });
  root.rebuild();
  QLabel outside("x");
  EXPECT_EQ(RefreshWrapper::of(&outside), nullptr);
  qInstallMessageHandler(previous);
  EXPECT_EQ(static_cast<QLabel*>(root.content())->text(), "2");
  EXPECT_TRUE(logged.contains("=====Global State Rebuild (win-4)====="));
  EXPECT_TRUE(logged.contains("RefreshWrapperState not exists in this context, perhaps RefreshWrapper is not exists?"));
}

}  // namespace
}  // namespace veltrano::ui::testing
