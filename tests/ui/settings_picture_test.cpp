// Under a private Xvfb: the two-factor dialog's QR code, read back from the
// screen by zbarimg, is exactly the setup link the core gave; the settings'
// dialogs keep their fields and tables inside their right edge, and each
// icon button shows a mark on a desktop without an icon theme.
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableWidget>
#include <QToolButton>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/qt_runtime_dir.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/widgets/server_settings.hpp"
#include "ui/common/widgets/two_factor_dialogs.hpp"
#include "ui/desktop/widgets/set_password_dialog.hpp"
#include "ui/common/ui_engine.hpp"
#include "tests/ui/support/fake_host.hpp"
#include "tests/ui/support/manual_clock.hpp"
#include "tests/ui/support/recording_core.hpp"

namespace veltrano::ui::testing {
namespace {

// Shows dialogs on a private X server, grabs their pixels from the screen and judges those:
// zbarimg decodes the QR code, and a count of contrasting pixels tells whether an icon was drawn.
// Each test starts the server, sets the environment and only then creates QApplication, because Qt
// picks its platform and display at construction. An engine over a recording core supplies the
// dialogs' data. Events are pumped by hand before a grab, since no exec() loop runs.
TEST(SettingsPicture, TheTwoFactorQrCodeReadsBackAsTheLink) {
  const QString zbar = QStandardPaths::findExecutable("zbarimg");
  if (zbar.isEmpty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  auto xvfb = fakes::XvfbServer::start({.screen = "1024x768x24", .randr = false});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // QApplication keeps references to argc and argv, so both must outlive it.
  int argc = 1;
  char name[] = "ui_settings_controls_picture_tests";
  char* argv[] = {name, nullptr};
  ::marivolte::testing::qt_runtime_dir();
  QApplication app(argc, argv);
  ManualClock clock;
  FakeHost host;
  auto core = std::make_shared<RecordingCore>();
  const QString link =
      "otpauth://totp/Veltrano%20Connection:123456789?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI&issuer=Veltrano%20Connection";
  // With no second factor set up, change2fa asks the core for a link and shows it as a code.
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
  // The grab below takes a fixed area of 160 by 160, so another size would cut the code or add
  // surroundings.
  ASSERT_EQ(qr->size(), QSize(160, 160));
  page.repaint();
  QApplication::processEvents();
  // The grab counts from the window's corner, so the position is mapped to the page and not to the
  // dialog.
  const QPoint at = qr->mapTo(&page, QPoint(0, 0));
  const QImage shot = page.screen()->grabWindow(page.winId(), at.x(), at.y(), 160, 160).toImage();
  ASSERT_EQ(shot.size(), QSize(160, 160));
  // The margin is white right up to the area's edge.
  EXPECT_EQ(shot.pixelColor(1, 1), QColor(Qt::white));
  QTemporaryDir dir;
  const QString file = dir.filePath("qr.png");
  ASSERT_TRUE(shot.save(file));
  QProcess zbarimg;
  // --raw prints the decoded text without its symbol type, and -q leaves out the summary, so only
  // a line break has to be trimmed.
  zbarimg.start(zbar, {"--raw", "-q", file});
  ASSERT_TRUE(zbarimg.waitForFinished(60000));
  EXPECT_EQ(zbarimg.exitCode(), 0);
  EXPECT_EQ(QString::fromUtf8(zbarimg.readAllStandardOutput()).trimmed(), link);
  // Closes the dialog while the page and the engine it was built on still exist.
  dialogs.dismissAll();
}

// The pixels of a widget as the screen shows them that differ clearly from
// its own background (the corner pixel).
int marks(QWidget* top, QWidget* w) {
  const QPoint at = w->mapTo(top, QPoint(0, 0));
  const QImage shot = top->screen()->grabWindow(top->winId(), at.x(), at.y(), w->width(), w->height()).toImage();
  // Taken two pixels in, and the scan below skips a rim of three, so a frame line at the edge is
  // not counted as a mark.
  const QColor bg = shot.pixelColor(2, 2);
  int n = 0;
  for (int y = 3; y < shot.height() - 3; ++y)
    for (int x = 3; x < shot.width() - 3; ++x) {
      const QColor c = shot.pixelColor(x, y);
      // Lightness runs from 0 to 255. On a background of 240 a pixel of 100 counts (140 apart),
      // while one of 200 does not (40 apart).
      if (std::abs(c.lightness() - bg.lightness()) > 60) ++n;
    }
  return n;
}

// Opens three dialogs in turn on one page and measures each in page coordinates, so that frame,
// fields and tables share one scale.
TEST(SettingsPicture, DialogsKeepTheirFieldsInsideAndTheirIconButtonsShowAMark) {
  auto xvfb = fakes::XvfbServer::start({.screen = "1920x1080x24", .randr = false});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("XDG_CURRENT_DESKTOP", "none", 1);  // no icon theme, as on a bare window manager
  int argc = 1;
  char name[] = "ui_settings_controls_picture_tests";
  char* argv[] = {name, nullptr};
  ::marivolte::testing::qt_runtime_dir();
  QApplication app(argc, argv);
  // Clears the theme name as well, so an icon that relies on a theme alone would leave its button
  // blank.
  QIcon::setThemeName("");
  ManualClock clock;
  FakeHost host;
  auto core = std::make_shared<RecordingCore>();
  core->answers["main_get_trusted_devices"] = QString(
      R"({"devices":[{"record_id":[1,2],"time":5,"expires_at":1900000000000,"id":"a-rather-long-device-id",)"
      R"("name":"someone@example.com","platform":"Linux"}]})");
  UiEngine engine(core, host);
  engine.clock = &clock;
  QWidget page;
  page.setGeometry(0, 0, 1280, 720);
  host.own = &page;
  engine.composeWindow(&page);
  OverlayDialogManager& dialogs = *globalDialogs(engine);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  struct Case {
    const char* name;
    std::function<void()> open;
  };
  const std::vector<Case> cases = {
      {"ID/Relay Server", [&] { showServerSettings(engine, dialogs, {[] { return false; }, [](const QString&) {}}); }},
      {"Set Password", [&] { setPasswordDialog(engine); }},
      {"Manage trusted devices", [&] { manageTrustedDeviceDialog(engine, dialogs); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    ASSERT_FALSE(dialogs.tags().isEmpty());
    QWidget* view = dialogs.view(dialogs.tags().back());
    // The view is either the frame itself or a widget that contains it.
    auto* frame = qobject_cast<CustomAlertDialog*>(view);
    if (frame == nullptr) frame = view->findChild<CustomAlertDialog*>();
    ASSERT_NE(frame, nullptr);
    page.repaint();
    QApplication::processEvents();
    const int right = frame->mapTo(&page, QPoint(frame->width(), 0)).x();
    for (QWidget* w : frame->findChildren<QWidget*>()) {
      // Hidden fields are skipped, since their geometry may never have been laid out.
      if (!w->isVisible() || (qobject_cast<QLineEdit*>(w) == nullptr && qobject_cast<QTableWidget*>(w) == nullptr))
        continue;
      EXPECT_LE(w->mapTo(&page, QPoint(w->width(), 0)).x(), right) << w->objectName().toStdString();
    }
    for (auto* t : frame->findChildren<QTableWidget*>())  // every column in view
      EXPECT_LE(t->horizontalHeader()->length(), t->viewport()->width()) << t->objectName().toStdString();
    for (auto* b : frame->findChildren<QToolButton*>()) {
      if (b->isVisible()) {
        // A blank button gives a count near 0; more than four pixels rules out a stray dot.
        EXPECT_GT(marks(&page, b), 4) << b->objectName().toStdString();
      }
    }
    // The dialog must be gone before the next case, which finds its own as the last tag.
    dialogs.dismissAll();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
}

}  // namespace
}  // namespace veltrano::ui::testing
