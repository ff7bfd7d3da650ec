// The remote page's image view and keyboard grab, with real widgets
// offscreen: the layouts of the image, the painted cursor, and the grab as
// the recorded enterOrLeave calls while the window, the focus, the pointer
// and the full-screen changes move.
#include <QCursor>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include "tests/ui/remote_fixture.hpp"
#include "ui/desktop/widgets/remote_input/soft_keyboard_field.hpp"
#include "ui/desktop/widgets/draggable.hpp"
#include "ui/models/input/wayland_keyboard_dialog.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/widgets/remote/mobile_actions.hpp"
#include "ui/common/theme.hpp"
#include "ui/models/quality_monitor_model.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/cursor_model.hpp"
#include "ui/models/image_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/texture_model.hpp"
#include "ui/models/session_event_dispatch.hpp"
#include "tests/ui/gui_wait.hpp"

namespace veltrano::ui::testing {
namespace {

class RemotePageTest : public RemoteFixture {
 protected:
  // The page in the shown, active window.
  RemotePage& shown(RemotePage::Args a = {}) {
    open(std::move(a));
    auto* lay = new QVBoxLayout(window.get());
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(page->widget());
    QCursor::setPos(5000, 5000);  // the pointer is nowhere near: the tests move it in and out
    window->show();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    page->didChangeAppLifecycleState(AppLifecycle::resumed);
    state.setFocused(true);
    settle();
    grabs.clear();
    return *page;
  }
  // The grab's changes: the enterOrLeave calls without the re-assertions of
  // an enter that already holds.
  QStringList changes() const {
    QStringList out;
    for (const QString& g : grabs)
      if (out.isEmpty() || out.back() != g) out << g;
    return out;
  }
  void enterImage() {
    QWidget* s = page->view().imageSurface();
    QEnterEvent e(QPointF(5, 5), QPointF(5, 5), s->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(s, &e);
    settle();
  }
  void leaveImage() {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(page->view().imageSurface(), &e);
    settle();
  }
  void style(const QString& view, const QString& scroll) {
    page->canvasModel().setStoredViewStyle(view, std::nullopt);
    page->canvasModel().updateViewStyle();
    page->canvasModel().applyScrollStyle(scroll);
  }
};

TEST_F(RemotePageTest, MinimisingReleasesAndOnlyReentryGrabsAgain) {
  shown();
  enterImage();
  ASSERT_EQ(changes(), QStringList({"enter"}));
  EXPECT_TRUE(page->inputEntered());
  window->showMinimized();
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return window->windowHandle()->windowState() == Qt::WindowMinimized; }, 5000)) << "window->windowHandle()->windowState() == Qt::WindowMinimized";
  settle();
  EXPECT_EQ(changes(), QStringList({"enter", "leave"}));
  EXPECT_FALSE(page->cursorOverImage());
  window->showNormal();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  page->onWindowFocus();
  settle();
  EXPECT_EQ(changes(), QStringList({"enter", "leave"}));  // focus alone does not grab
  enterImage();
  EXPECT_EQ(changes(), QStringList({"enter", "leave", "enter"}));
}

TEST_F(RemotePageTest, TheWakeLockIsHeldWhileTheSessionIsShown) {
  shown();
  EXPECT_TRUE(wakeLock->held());
  window->showMinimized();
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return window->windowHandle()->windowState() == Qt::WindowMinimized; }, 5000)) << "window->windowHandle()->windowState() == Qt::WindowMinimized";
  settle();
  EXPECT_FALSE(wakeLock->held());
  window->showNormal();
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return window->windowHandle()->windowState() == Qt::WindowNoState; }, 5000)) << "window->windowHandle()->windowState() == Qt::WindowNoState";
  settle();
  EXPECT_TRUE(wakeLock->held());
  EXPECT_EQ(wakeLock->takes, 2);
  page.reset();
  EXPECT_FALSE(wakeLock->held());
}

// The tab bar that holds the page: its selection callback runs once the
// page is up, a change of the selected tab moves the grab, and the
// "Connecting..." box closes the selected tab when cancelled.
TEST_F(RemotePageTest, TheTabBarAndTheConnectingBox) {
  DesktopTabController tabs(engine, DesktopTabType::remoteScreen);
  putTabs(tabs);
  for (const char* key : {"peer1", "peer2"})
    tabs.add({.key = key, .label = key, .selectedIcon = {}, .unselectedIcon = {}, .closable = true, .onClose = {},
              .onTap = {}, .page = nullptr});
  tabs.jumpTo(0, false);
  QStringList selected;
  tabs.onSelected = [&](const QString& key) { selected << key; };
  RemotePage::Args a;
  a.tabController = &tabs;
  shown(std::move(a));
  EXPECT_EQ(selected, QStringList{"peer1"});
  const QStringList tags = page->dialogs().tags();
  ASSERT_EQ(tags.size(), 1);
  QWidget* box = page->dialogs().view(tags[0]);
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(page->widget()->isAncestorOf(box));
  QStringList texts;
  for (auto* l : box->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("Connecting...")) << texts.join("|").toStdString();

  enterImage();
  ASSERT_EQ(changes(), QStringList({"enter"}));
  tabs.jumpTo(1, false);
  settle();
  EXPECT_EQ(changes(), QStringList({"enter", "leave"}));
  tabs.jumpTo(0, false);
  EXPECT_EQ(changes(), QStringList({"enter", "leave"}));  // in a later turn
  clock.advance(0);
  settle();
  EXPECT_EQ(changes(), QStringList({"enter", "leave", "enter"}));

  QTest::keyClick(box, Qt::Key_Escape);
  settle();
  ASSERT_EQ(tabs.length(), 1);
  EXPECT_EQ(tabs.tabs()[0].key, "peer2");
  page.reset();
}

// The error of a peer that refused at once, come before the page's first
// turn, stays on top: the "Connecting..." box never covers it. An error
// after the box replaces it.
TEST_F(RemotePageTest, TheFirstErrorOfAFreshStartStaysOnTop) {
  const QJsonObject refused{{"name", "msgbox"},    {"type", "error"}, {"title", "Connection Error"},
                            {"text", "Connection refused"}, {"link", ""},     {"hasRetry", "true"}};
  const auto shownTexts = [&] {
    QStringList out;
    for (const QString& tag : page->dialogs().tags())
      if (QWidget* v = page->dialogs().view(tag))
        for (auto* l : v->findChildren<QLabel*>()) out << l->text();
    return out;
  };
  for (bool errorFirst : {true, false}) {
    SCOPED_TRACE(errorFirst);
    open();
    page->widget()->setParent(window.get());
    window->show();
    if (errorFirst) dispatchSessionEvent(page->ffiModel(), "peer1", refused);
    settle();
    if (!errorFirst) {
      ASSERT_TRUE(shownTexts().contains("Connecting..."));
      dispatchSessionEvent(page->ffiModel(), "peer1", refused);
      settle();
    }
    EXPECT_EQ(page->dialogs().tags().size(), 1);
    EXPECT_TRUE(shownTexts().contains("Connection Error")) << shownTexts().join("|").toStdString();
    EXPECT_FALSE(shownTexts().contains("Connecting...")) << shownTexts().join("|").toStdString();
    page.reset();
  }
}

// A Linux peer on Wayland is switched to keyboard mode "map" once; other
// peers, a session without "map" and one already in it are left alone.
TEST_F(RemotePageTest, AWaylandPeerIsDrivenInMapMode) {
  struct Case {
    const char* platform;
    bool wayland, supported;
    const char* mode;
    bool asks, sets;
  } cases[] = {
      {"Linux", true, true, "legacy", true, true},   {"Linux", true, true, "map", true, false},
      {"Linux", true, false, "legacy", false, false}, {"Linux", false, true, "legacy", false, false},
      {"Mac OS", true, true, "legacy", false, false}, {"Windows", true, true, "legacy", false, false},
  };
  for (const Case& c : cases) {
    core.calls.clear();
    core.answers["session_is_keyboard_mode_supported"] = c.supported;
    core.answers["session_get_keyboard_mode"] = QString(c.mode);
    open();
    auto& pi = page->ffiModel().pi;
    pi.platform = c.platform;
    pi.platformAdditions["is_wayland"] = c.wayland;
    pi.isSet = true;
    emit page->ffiModel().changed();
    emit page->ffiModel().changed();  // a second rebuild while the first runs
    settle();
    settle();
    const std::string what = std::string(c.platform) + (c.wayland ? " wayland " : " x11 ") + c.mode;
    EXPECT_EQ(core.argsOf("session_get_keyboard_mode").size(), c.asks ? 1u : 0u) << what;
    const auto sets = core.argsOf("session_set_keyboard_mode");
    ASSERT_EQ(sets.size(), c.sets ? 1u : 0u) << what;
    if (c.sets) {
      EXPECT_EQ(sets[0].value(1).toString(), "map");
    }
    EXPECT_EQ(page->waylandKeyboardModeNormalized(), c.asks) << what;
    emit page->ffiModel().changed();
    settle();
    EXPECT_EQ(core.argsOf("session_get_keyboard_mode").size(), c.asks ? 1u : 0u) << what;  // done once
    page.reset();
  }
  // Closing the session forgets its "don't ask again" for Wayland typing; a tab moved away keeps it.
  for (bool moved : {false, true}) {
    open();
    const std::string sid = page->sessionId().toStdString();
    waylandPromptSuppression(engine).suppress(sid);
    if (moved) page->releaseForTabTransfer();
    page.reset();
    EXPECT_EQ(waylandPromptSuppression(engine).isSuppressed(sid), moved);
  }
}

// The soft keyboard's hidden field: opening it resets it and gives it focus
// two 30 ms turns later; its changes reach the peer as keys and text, and
// nothing while the consent dialog holds the input flag off.
TEST_F(RemotePageTest, TheSoftKeyboardFieldTypesOnThePeer) {
  RemotePage::Args a;
  a.installInput = installRemotePageInput;
  shown(std::move(a));
  peerDisplays({display(0, 0, 64, 32)});
  auto* in = page->widget()->findChild<RemotePageInput*>();
  ASSERT_NE(in, nullptr);
  SoftKeyboardField* f = in->softKeyboard();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->isHidden());
  const auto sent = [&] {
    QStringList out;
    for (const auto& c : core.calls) {
      if (c.name == "session_input_key") out << "key " + c.args.value(1).toString();
      if (c.name == "session_input_string") out << "text " + c.args.value(1).toString();
    }
    core.calls.clear();
    return out;
  };
  f->openKeyboard();
  EXPECT_EQ(f->text().size(), 1024);
  EXPECT_TRUE(f->isHidden());
  clock.advance(30);
  EXPECT_FALSE(f->isHidden());
  EXPECT_FALSE(f->hasFocus());
  clock.advance(30);
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return f->hasFocus(); }, 60000)) << "f->hasFocus()";
  sent();
  f->end(false);
  QTest::keyClick(f, Qt::Key_A);
  QTest::keyClick(f, Qt::Key_Space);
  EXPECT_EQ(sent(), (QStringList{"key a", "key VK_SPACE"}));
  f->setText(f->text().left(1021));
  EXPECT_EQ(sent(), QStringList{"key VK_BACK"});
  f->selectAll();
  f->insert("hello");  // a selection replaced
  EXPECT_EQ(sent(), QStringList{"text hello"});
  f->openKeyboard();
  f->end(false);
  f->insert("()");
  EXPECT_EQ(sent(), QStringList{"text ()"});
  EXPECT_EQ(f->text().toStdU16String(), SoftKeyboardInput::initialText());
  EXPECT_TRUE(f->isHidden());  // reopening
  clock.advance(60);
  in->input().softKeyboardInput = false;
  f->end(false);
  QTest::keyClick(f, Qt::Key_B);
  EXPECT_TRUE(sent().isEmpty());
  EXPECT_EQ(f->diff().lastValue(), f->text().toStdU16String());
}

// A mode the core cannot set is logged with its error and tried again at
// the next peer-info change, once the core can.
TEST_F(RemotePageTest, AFailedWaylandModeChangeIsLoggedAndRetried) {
  core.answers["session_is_keyboard_mode_supported"] = true;
  core.answers["session_get_keyboard_mode"] = QString("legacy");
  core.failures["session_set_keyboard_mode"] = "Failed to store the keyboard mode: disk full";
  LogCapture logs;
  open();
  auto& pi = page->ffiModel().pi;
  pi.platform = "Linux";
  pi.platformAdditions["is_wayland"] = true;
  pi.isSet = true;
  emit page->ffiModel().changed();
  settle();
  settle();
  EXPECT_EQ(logs.count("Failed to normalize Wayland keyboard mode: Failed to store the keyboard mode: disk full"), 1);
  EXPECT_FALSE(page->waylandKeyboardModeNormalized());
  core.failures.clear();
  emit page->ffiModel().changed();
  settle();
  settle();
  EXPECT_EQ(core.argsOf("session_set_keyboard_mode").size(), 2u);
  EXPECT_TRUE(page->waylandKeyboardModeNormalized());
}

// The quality monitor over the image's top-right corner shows the peer's
// figures as plain text; a click on it reaches the session but is no
// pointer on the image: no grab, the cursor-over-image flag unchanged.
TEST_F(RemotePageTest, TheQualityMonitorSitsOverTheImageButIsNoPartOfIt) {
  core.answers["session_get_toggle_option"] = true;
  RemotePage::Args a;
  a.installInput = installRemotePageInput;
  shown(std::move(a));
  peerDisplays({display(0, 0, 800, 600)});
  style("original", "scrollauto");
  QualityMonitor* monitor = page->qualityMonitor();
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->isVisible());
  EXPECT_EQ(core.argsOf("session_get_toggle_option").at(0).value(1).toString(), "show-quality-monitor");
  QWidget* overlay = monitor->parentWidget();
  EXPECT_EQ(monitor->geometry().topRight(), QPoint(overlay->width() - 10 - 1, 10));
  const QObjectList& layers = overlay->children();  // bottom to top
  EXPECT_LT(layers.indexOf(&page->view()), layers.indexOf(monitor));
  EXPECT_LT(layers.indexOf(monitor), layers.indexOf(page->toolbarLayer()));
  stream({0, R"({"name":"update_quality_status","speed":"<b>9</b>kb/s","fps":"{}","delay":"","target_bitrate":"",)"
             R"("codec_format":"VP9","chroma":""})"});
  EXPECT_EQ(monitor->valueOf("Speed"), "<b>9</b>kb/s");
  for (auto* l : monitor->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  // Readable over a dark image in either theme: light text on the dark panel.
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    MyTheme::changeDarkMode(engine, mode, true);
    settle();
    const QImage shot = monitor->grab().toImage();
    const QLabel* label = monitor->findChild<QLabel*>("Speed");
    int lightest = 0;
    for (int y = label->y(); y < label->y() + label->height(); ++y)
      for (int x = label->x(); x < label->x() + label->width(); ++x)
        lightest = std::max(lightest, QColor(shot.pixel(x, y)).lightness());
    EXPECT_GT(lightest, 200) << (mode == ThemeMode::light ? "light" : "dark");
  }
  EXPECT_EQ(monitor->geometry().topRight(), QPoint(overlay->width() - 10 - 1, 10));  // still in its corner

  grabs.clear();
  core.calls.clear();
  QTest::mouseClick(monitor, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  settle();
  EXPECT_FALSE(core.argsOf("session_send_mouse").empty());
  EXPECT_TRUE(grabs.isEmpty());
  EXPECT_FALSE(page->cursorOverImage());
  // A click on the image itself takes the grab.
  QTest::mouseClick(page->view().imageSurface(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
  settle();
  EXPECT_EQ(changes(), QStringList({"enter"}));
  EXPECT_TRUE(page->cursorOverImage());
  // Off in the session: hidden.
  core.answers["session_get_toggle_option"] = false;
  page->checkShowQualityMonitor();
  settle();
  EXPECT_FALSE(monitor->isVisible());
}

// An Android peer gets the action bar once its image is shown: bottom
// centre at first, its buttons tap through the input model, hide is stored.
TEST_F(RemotePageTest, AnAndroidPeerGetsItsActionBar) {
  RemotePage::Args a;
  a.installInput = installRemotePageInput;
  shown(std::move(a));
  peerDisplays({display(0, 0, 1600, 1200)}, "Android");
  EXPECT_EQ(page->mobileActions(), nullptr);  // not before the first image
  page->ffiModel().waitForFirstImage = false;
  emit page->ffiModel().changed();
  settle();
  DraggableMobileActions* bar = page->mobileActions();
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  const QWidget* overlay = bar->parentWidget();
  const QObjectList& layers = overlay->children();  // bottom to top
  EXPECT_LT(layers.indexOf(page->qualityMonitor()), layers.indexOf(bar));
  EXPECT_LT(layers.indexOf(bar), layers.indexOf(page->toolbarLayer()));
  const double s = bar->scale();
  EXPECT_DOUBLE_EQ(s, mobileActionsScale(page->canvasModel().scale()));
  EXPECT_GE(s, 0.85);
  EXPECT_EQ(bar->size(), QSize(static_cast<int>(200 * s), static_cast<int>(45 * s)));
  EXPECT_NEAR(bar->x(), (overlay->width() - 200 * s) / 2, 1);
  EXPECT_NEAR(bar->y(), overlay->height() - 125 * s, 1);
  core.calls.clear();
  QTest::mouseClick(bar->findChild<QToolButton*>("mobile_back"), Qt::LeftButton);
  QTest::mouseClick(bar->findChild<QToolButton*>("mobile_home"), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.argsOf("session_send_mouse").size(), 4u);  // a press and a release each
  QTest::mouseClick(bar->findChild<QToolButton*>("mobile_hide"), Qt::LeftButton);
  EXPECT_FALSE(bar->isVisible());
  const auto ux = core.argsOf("set_local_ux_option");  // kept among the UI options
  EXPECT_TRUE(!ux.empty() && ux.back() == (QVariantList{"showMobileActions", "N"}));
  page->dialogs().setMobileActionsOverlayVisible(true);
  EXPECT_TRUE(bar->isVisible());
  // Dragged anywhere on its face; stored where the drag ended.
  const QPoint from = bar->pos();
  const auto mouse = [&](QEvent::Type t, QPoint at, Qt::MouseButtons held) {
    QMouseEvent e(t, QPointF(at), bar->mapToGlobal(QPointF(at)), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(bar, &e);
  };
  mouse(QEvent::MouseButtonPress, {2, 2}, Qt::LeftButton);
  mouse(QEvent::MouseMove, {2 - 30, 2 - 40}, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {2 - 30, 2 - 40}, Qt::NoButton);
  EXPECT_EQ(bar->pos(), from - QPoint(30, 40));
  clock.advance(500);
  EXPECT_EQ(positionFromText(core.localOptions["draggablePositionMobile"]), QPointF(bar->pos()));
}

TEST_F(RemotePageTest, FocusMovingToADialogFieldReleasesUntilReentry) {
  shown();
  auto* field = new QLineEdit(page->widget());
  field->setObjectName("dialog_field");
  field->setGeometry(500, 400, 100, 24);
  field->show();
  settle();
  enterImage();
  ASSERT_EQ(changes(), QStringList({"enter"}));
  field->setFocus();
  settle();
  EXPECT_EQ(changes(), QStringList({"enter", "leave"}));
  EXPECT_TRUE(page->keyboardSuspended());
  // The pointer still over the image, the window refocused: still released.
  page->onWindowFocus();
  settle();
  EXPECT_EQ(changes(), QStringList({"enter", "leave"}));
  EXPECT_TRUE(field->hasFocus());
  leaveImage();
  enterImage();
  EXPECT_EQ(changes(), QStringList({"enter", "leave", "enter"}));
  EXPECT_TRUE(page->view().imageSurface()->hasFocus());
}

TEST_F(RemotePageTest, OfTwoQuickFullScreenChangesOnlyTheNewerTokenActs) {
  core.answers["main_get_input_source"] = "Input source 2";  // the blur below is the window's, not the hook's
  shown();
  enterImage();
  ASSERT_EQ(changes(), QStringList({"enter"}));
  grabs.clear();
  page->onWindowEnterFullScreen();
  page->onWindowLeaveFullScreen();
  EXPECT_TRUE(grabs.isEmpty());  // after the next frame
  clock.advance(0);
  settle();
  // One restore re-asserts the grab, not two.
  EXPECT_EQ(grabs, QStringList({"enter"}));
  // A blur cancels a queued restore.
  page->onWindowEnterFullScreen();
  page->onWindowBlur();
  clock.advance(0);
  EXPECT_EQ(grabs, QStringList({"enter", "leave"}));
}

TEST_F(RemotePageTest, ResizesInRelativeModeGiveOneLockCentreUpdate) {
  shown();
  bool relative = true;
  int centres = 0;
  page->ffiModel().hooks.inRelativeMouseMode = [&] { return relative; };
  page->ffiModel().hooks.updatePointerLockCenter = [&] { ++centres; };
  for (int i = 0; i < 10; ++i) {
    window->resize(700 + i, 500);
    settle();
    clock.advance(20);
  }
  clock.advance(79);
  EXPECT_EQ(centres, 0);
  clock.advance(1);
  EXPECT_EQ(centres, 1);
  clock.advance(1000);
  EXPECT_EQ(centres, 1);
  // Relative mode ending cancels a pending update; outside it nothing is queued.
  window->resize(650, 500);
  settle();
  page->ffiModel().hooks.relativeMouseModeOff();
  clock.advance(200);
  EXPECT_EQ(centres, 1);
  relative = false;
  window->resize(640, 500);
  settle();
  clock.advance(200);
  EXPECT_EQ(centres, 1);
}

TEST_F(RemotePageTest, ATransferredTabKeepsItsCoreSession) {
  shown();
  enterImage();
  page->releaseForTabTransfer();
  EXPECT_EQ(changes(), QStringList({"enter", "leave"}));
  EXPECT_TRUE(page->released());
  enterImage();  // released for good
  EXPECT_EQ(changes(), QStringList({"enter", "leave"}));
  page.reset();
  EXPECT_TRUE(core.argsOf("session_close").empty());
}

// Whichever goes first, the page or its window, and whatever the window does
// while the page goes, nothing of the gone widgets is touched.
TEST_F(RemotePageTest, AWindowGoingWithItsPageNeverReachesTheGoneWidgets) {
  for (const bool windowFirst : {true, false}) {
    SCOPED_TRACE(windowFirst ? "the window goes first" : "the window deactivates while the page goes");
    open();
    auto own = std::make_unique<QWidget>();
    auto* lay = new QVBoxLayout(own.get());
    lay->addWidget(page->widget());
    own->resize(800, 600);
    own->show();
    own->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(own.get()));
    page->didChangeAppLifecycleState(AppLifecycle::resumed);
    state.setFocused(true);
    settle();
    enterImage();
    ASSERT_TRUE(page->inputEntered());
    QWidget other;
    other.resize(100, 100);
    other.show();
    if (windowFirst) {
      own.reset();
    } else {
      QObject::connect(&page->view(), &QObject::destroyed, &other, [&other] {
        other.activateWindow();
        (void)QTest::qWaitForWindowActive(&other);
      });
    }
    page.reset();
    settle();
    EXPECT_TRUE(grabs.endsWith("leave"));
    grabs.clear();
  }
}

TEST_F(RemotePageTest, LayoutsOfTheImage) {
  hostWindow.textures = nullptr;
  shown();
  auto& view = page->view();
  // A 0 x N view shows nothing and makes no texture control.
  peerDisplays({display(0, 0, 300, 200)}, "Mac OS", -1);
  ASSERT_TRUE(view.textureRender());  // all displays: textures even with the flag off
  view.setParent(nullptr);
  view.resize(0, 300);
  view.relayout();
  view.grab();
  EXPECT_FALSE(page->textureModel().hasControl(0));
  view.resize(400, 300);
  view.relayout();
  view.grab();
  EXPECT_TRUE(page->textureModel().hasControl(0));
  // Overflow: scroll bars with "scrollbar" (shown while in use), none with "scrollauto".
  page->ffiModel().pi.currentDisplay = 0;
  peerDisplays({display(0, 0, 3000, 2000)});
  view.resize(800, 600);
  style("original", "scrollbar");
  ASSERT_TRUE(page->canvasModel().imageOverflow());
  EXPECT_EQ(view.horizontalBar()->maximum(), 3000 - 800);
  EXPECT_EQ(view.verticalBar()->maximum(), 2000 - 600);
  EXPECT_EQ(view.imageSurface()->size(), QSize(3000, 2000));
  style("original", "scrollauto");
  EXPECT_TRUE(view.horizontalBar()->isHidden());
  EXPECT_TRUE(view.verticalBar()->isHidden());
  EXPECT_EQ(view.imageSurface()->geometry(), view.rect());
  // Narrower than the view: centred by half the difference, rounded down.
  peerDisplays({display(0, 0, 301, 2000)});
  style("original", "scrollbar");
  EXPECT_EQ(view.imageSurface()->x(), (800 - 301) / 2);
  EXPECT_EQ(view.horizontalBar()->maximum(), 0);
  EXPECT_EQ(view.verticalBar()->maximum(), 2000 - 600);
  view.verticalBar()->setValue(100);
  EXPECT_EQ(view.imageSurface()->y(), -100);
  EXPECT_TRUE(view.horizontalBar()->isHidden());
  EXPECT_FALSE(view.verticalBar()->isHidden());
  // A Linux peer's display scale comes out of the painting scale.
  peerDisplays({display(0, 0, 300, 200, 2)}, "Linux");
  style("adaptive", "scrollauto");
  page->canvasModel().setStoredViewStyle("custom", std::nullopt);  // scale 1
  page->canvasModel().updateViewStyle();
  EXPECT_DOUBLE_EQ(view.paintScale(), 0.5);
  peerDisplays({display(0, 0, 300, 200, 0.8)}, "Linux");
  EXPECT_DOUBLE_EQ(view.paintScale(), 1);
  view.setParent(page->widget());
}

// The pointer is mapped back through the origin and scale the picture is
// painted with: where the paint puts the peer's corners and centre, the
// pointer reaches them, at every view style, scroll style and view size.
TEST_F(RemotePageTest, ThePointerLandsWhereThePictureIsPainted) {
  RemotePage::Args a;
  a.installInput = installRemotePageInput;
  shown(std::move(a));
  constexpr int kW = 1280, kH = 800;
  peerDisplays({display(0, 0, kW, kH)}, "Mac OS", -1);  // textures: each paint's rectangle is recorded
  ASSERT_TRUE(page->ffiModel().rect.has_value());
  QWidget* surface = page->view().imageSurface();
  const struct {
    const char* view;
    const char* scroll;
    QSize size;
  } cases[] = {
      {"original", "scrollbar", {1400, 900}},  {"original", "scrollbar", {1000, 600}},
      {"original", "scrollauto", {1000, 600}}, {"adaptive", "scrollauto", {1000, 600}},
      {"adaptive", "scrollbar", {1400, 950}},  {"adaptive", "scrollbar", {900, 700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QString("%1 %2 %3x%4").arg(c.view, c.scroll).arg(c.size.width()).arg(c.size.height()).toStdString());
    window->resize(c.size);
    settle();
    style(c.view, c.scroll);
    settle();
    for (const QPoint peer : {QPoint(0, 0), QPoint(kW / 2, kH / 2), QPoint(kW - 1, kH - 1), QPoint(7, kH - 2)}) {
      // The picture as painted now (a view that follows the pointer has moved it).
      textures.painted.clear();
      surface->repaint();
      ASSERT_FALSE(textures.painted.isEmpty());
      const QStringList parts = textures.painted.last().split(QRegularExpression("[ ,x]"));
      ASSERT_EQ(parts.size(), 5) << textures.painted.last().toStdString();
      const QRectF painted(parts[1].toDouble(), parts[2].toDouble(), parts[3].toDouble(), parts[4].toDouble());
      const double sx = painted.width() / kW, sy = painted.height() / kH;
      // The middle of the peer pixel as painted, in the surface.
      const QPointF at(painted.x() + (peer.x() + 0.5) * sx, painted.y() + (peer.y() + 0.5) * sy);
      if (!surface->rect().contains(at.toPoint())) continue;  // scrolled out of sight
      core.calls.clear();
      QMouseEvent move(QEvent::MouseMove, at, surface->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(surface, &move);
      const auto sent = core.argsOf("session_send_mouse");
      ASSERT_FALSE(sent.empty()) << peer.x() << "," << peer.y();
      // The peer pixel under the pointer in the picture as painted once the
      // move is applied: a view that pans with the pointer has moved it.
      textures.painted.clear();
      surface->repaint();
      ASSERT_FALSE(textures.painted.isEmpty());
      const QStringList after = textures.painted.last().split(QRegularExpression("[ ,x]"));
      ASSERT_EQ(after.size(), 5) << textures.painted.last().toStdString();
      const QPointF shown((at.x() - after[1].toDouble()) / (after[3].toDouble() / kW),
                          (at.y() - after[2].toDouble()) / (after[4].toDouble() / kH));
      const QJsonObject m = QJsonDocument::fromJson(sent.back().value(1).toString().toUtf8()).object();
      EXPECT_NEAR(m.value("x").toString().toDouble(), shown.x(), 2) << peer.x() << "," << peer.y();
      EXPECT_NEAR(m.value("y").toString().toDouble(), shown.y(), 2) << peer.x() << "," << peer.y();
    }
  }
}

TEST_F(RemotePageTest, TexturesArePaintedWhereTheirDisplaysAre) {
  shown();
  auto& view = page->view();
  peerDisplays({display(0, 0, 100, 50), display(100, 0, 100, 50)}, "Mac OS", -1);
  page->textureModel().updateCurrentDisplay(-1);
  view.resize(200, 50);
  page->canvasModel().setStoredViewStyle("original", std::nullopt);
  page->canvasModel().updateViewStyle();
  view.relayout();
  textures.painted.clear();
  view.grab();
  ASSERT_EQ(textures.painted.size(), 2) << textures.painted.join(";").toStdString();
  EXPECT_TRUE(textures.painted[0].endsWith(" 0,0 100x50"));
  EXPECT_TRUE(textures.painted[1].endsWith(" 100,0 100x50"));
}

// The native cursor's scale by peer platform, zoom, view style and display
// scale; a Linux peer showing all displays takes out the scale of the
// display under the pointer.
TEST_F(RemotePageTest, CursorScaleFollowsThePeersDisplays) {
  shown();
  auto& view = page->view();
  view.setParent(nullptr);
  view.resize(800, 600);
  struct Case {
    const char* platform;
    bool zoom;
    const char* style;  // "adaptive" fits 1600 x 1200 into 800 x 600: 0.5, for a Linux peer at scale 2: 1
    double displayScale;
    int current;
    double expected;
  } cases[] = {
      {"Mac OS", false, "adaptive", 2, 0, 1},    {"Mac OS", true, "adaptive", 3, 0, 1.5},
      {"Mac OS", false, "original", 2, 0, 2},    {"Linux", false, "adaptive", 2, 0, 0.5},
      {"Linux", true, "adaptive", 2, 0, 0.5},   {"Linux", false, "original", 0.8, 0, 1},
      {"Windows", true, "adaptive", 2, 0, 0.5},  {"Windows", false, "adaptive", 2, 0, 1},
      {"Linux", true, "adaptive", 2, -1, 1},   {"Mac OS", true, "adaptive", 2, -1, 0.5},
  };
  for (const Case& c : cases) {
    PeerBoolOption::trySet(engine, "peer1", c.zoom);
    peerDisplays({display(0, 0, 1600, 1200, c.displayScale)}, c.platform, c.current);
    style(c.style, "scrollauto");
    EXPECT_DOUBLE_EQ(view.desktopCursorScale(), c.expected)
        << c.platform << " zoom " << c.zoom << " " << c.style << " display scale " << c.displayScale;
  }

  // All displays of a Linux peer: the pointer over the display of scale 2.
  PeerBoolOption::trySet(engine, "peer1", false);
  peerDisplays({display(0, 0, 800, 600, 1), display(800, 0, 800, 600, 2)}, "Linux", -1);
  page->textureModel().updateCurrentDisplay(-1);
  style("adaptive", "scrollauto");
  textures.painted.clear();
  view.grab();
  ASSERT_EQ(textures.painted.size(), 2) << textures.painted.join(";").toStdString();
  const auto centreOf = [](const QString& painted) {  // "id x,y wxh"
    const QStringList f = painted.split(' ');
    const QStringList xy = f[1].split(','), wh = f[2].split('x');
    return QPointF(xy[0].toDouble() + wh[0].toDouble() / 2, xy[1].toDouble() + wh[1].toDouble() / 2);
  };
  const auto moveTo = [&](QPointF p) {
    QMouseEvent e(QEvent::MouseMove, p, view.imageSurface()->mapToGlobal(p), Qt::NoButton, Qt::NoButton,
                  Qt::NoModifier);
    QApplication::sendEvent(view.imageSurface(), &e);
  };
  EXPECT_DOUBLE_EQ(view.desktopCursorScale(), 1);
  moveTo(centreOf(textures.painted[1]));
  EXPECT_DOUBLE_EQ(view.currentDisplayScale(), 2);
  EXPECT_DOUBLE_EQ(view.desktopCursorScale(), 0.5);
  PeerBoolOption::trySet(engine, "peer1", true);
  EXPECT_DOUBLE_EQ(view.desktopCursorScale(), page->canvasModel().scale() / 2);
  moveTo(centreOf(textures.painted[0]));
  EXPECT_DOUBLE_EQ(view.currentDisplayScale(), 1);
  view.setParent(page->widget());
}

TEST_F(RemotePageTest, TheRingIsPaintedBeforeAnyShapeAtThePeersPosition) {
  shown();
  auto& view = page->view();
  peerDisplays({display(0, 0, 800, 600)});
  view.resize(800, 600);
  page->canvasModel().setStoredViewStyle("original", std::nullopt);
  page->canvasModel().updateViewStyle();
  ShowRemoteCursorState::trySet(engine, "peer1", true);
  stream({0, R"({"name":"cursor_position","x":"400","y":"300"})"});
  settle();
  view.grab();
  EXPECT_EQ(view.cursorRect(), QRect(400 - 16, 300 - 16, 32, 32));
  // The peer's shape replaces the ring; its hot spot places it.
  stream({3, "9", 2, 3, 4, 4, QByteArray(4 * 4 * 4, char(0xff))});
  view.grab();
  EXPECT_EQ(view.cursorRect(), QRect(398, 297, 4, 4));
  // Hidden when the remote cursor is not shown.
  ShowRemoteCursorState::trySet(engine, "peer1", false);
  view.grab();
  EXPECT_TRUE(view.cursorRect().isEmpty());
}

}  // namespace
}  // namespace veltrano::ui::testing
