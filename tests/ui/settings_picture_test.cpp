// Under a private Xvfb: the two-factor dialog's QR code, read back from the
// screen by zbarimg, is exactly the setup link the core gave.
#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/fakes/platform/xvfb_server.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/widgets/two_factor_dialogs.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/testing/fake_host.hpp"
#include "ui/testing/manual_clock.hpp"
#include "ui/testing/recording_core.hpp"

namespace veltrano::ui::testing {
namespace {

TEST(SettingsPicture, TheTwoFactorQrCodeReadsBackAsTheLink) {
  const QString zbar = QStandardPaths::findExecutable("zbarimg");
  if (zbar.isEmpty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  auto xvfb = fakes::XvfbServer::start({.screen = "1024x768x24", .randr = false});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "ui_settings_controls_picture_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ManualClock clock;
  FakeHost host;
  auto core = std::make_shared<RecordingCore>();
  const QString link =
      "otpauth://totp/Veltrano%20Connection:123456789?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Veltrano%20Connection";
  core->answers["main_has_valid_2fa_sync"] = false;
  core->answers["main_generate2fa"] = link;
  UiEngine engine(core, host);
  engine.clock = &clock;
  QWidget page;
  page.setGeometry(0, 0, 800, 700);
  host.own = &page;
  engine.composeWindow(&page);
  OverlayDialogManager& dialogs = *globalDialogs(engine);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  change2fa(engine, dialogs, {});
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  ASSERT_FALSE(dialogs.tags().isEmpty());
  auto* qr = dialogs.view(dialogs.tags().back())->findChild<QrCodeView*>();
  ASSERT_NE(qr, nullptr);
  ASSERT_EQ(qr->size(), QSize(160, 160));
  page.repaint();
  QApplication::processEvents();
  const QPoint at = qr->mapTo(&page, QPoint(0, 0));
  const QImage shot = page.screen()->grabWindow(page.winId(), at.x(), at.y(), 160, 160).toImage();
  ASSERT_EQ(shot.size(), QSize(160, 160));
  // The margin is white right up to the area's edge.
  EXPECT_EQ(shot.pixelColor(1, 1), QColor(Qt::white));
  QTemporaryDir dir;
  const QString file = dir.filePath("qr.png");
  ASSERT_TRUE(shot.save(file));
  QProcess zbarimg;
  zbarimg.start(zbar, {"--raw", "-q", file});
  ASSERT_TRUE(zbarimg.waitForFinished(60000));
  EXPECT_EQ(zbarimg.exitCode(), 0);
  EXPECT_EQ(QString::fromUtf8(zbarimg.readAllStandardOutput()).trimmed(), link);
  dialogs.dismissAll();
}

}  // namespace
}  // namespace veltrano::ui::testing
