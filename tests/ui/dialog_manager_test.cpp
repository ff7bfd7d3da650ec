#include <QLabel>
#include <QTest>

#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/models/desktop_tab_controller.hpp"

namespace veltrano::ui::testing {
namespace {

class DialogTest : public UiFixture {
 protected:
  // A dialog with one OK button; results go to `results`.
  Result<QString> showPlain(const QString& tag = {}, std::function<void()> onSubmit = {},
                                        std::function<void()> onCancel = {}) {
    return dialogs->show(
        [this, onSubmit, onCancel](Dialog& d) -> QWidget* {
          ++builds;
          Dialog* dp = &d;
          return new CustomAlertDialog({.title = nullptr,
                                        .content = new QLabel("body"),
                                        .actions = {dialogButton(engine, "First", [this] { pressed << "First"; }),
                                                    dialogButton(engine, "OK", [dp] { dp->close(QVariant(true)); })},
                                        .maxWidth = kDialogMaxWidth,
                                        .onSubmit = onSubmit,
                                        .onCancel = onCancel});
        },
        {.tag = tag, .clickMaskDismiss = false, .onDone = [this](DialogResult r) {
           results << (r ? r->toString() : QString("none"));
         }});
  }
  void addTab(DesktopTabController& c, const QString& key) {
    c.add({.key = key, .label = key, .selectedIcon = {}, .unselectedIcon = {}, .closable = true, .onClose = {},
           .onTap = {}, .page = nullptr});
  }
  int builds = 0;
  QStringList results, pressed;
};

TEST_F(DialogTest, TagsComeFromOneRunningNumber) {
  EXPECT_EQ(*showPlain(), "0");
  EXPECT_EQ(*showPlain(), "1");
  EXPECT_EQ(dialogs->showLoading("Waiting"), "2");
  EXPECT_EQ(*showPlain(), "3");
  EXPECT_EQ(dialogs->tags(), (QStringList{"0", "1", "2", "3"}));
  dialogs->dismissAll();
  EXPECT_TRUE(dialogs->tags().isEmpty());
  EXPECT_EQ(results, (QStringList{"none", "none", "none"}));  // the busy dialog has no caller callback
  EXPECT_EQ(*showPlain(), "4");
}

TEST_F(DialogTest, WithoutAHostNothingIsShownNorNumbered) {
  dialogs->setOverlayHost(nullptr);
  std::optional<LogCapture> log(std::in_place);
  auto r = showPlain();
  EXPECT_TRUE(log->has("Failed to show dialog"));  // never a silent refusal
  log.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "[OverlayDialogManager] Failed to show dialog, _overlayState is null, call [setOverlayState] first");
  dialogs->setOverlayHost(window.get());
  EXPECT_EQ(*showPlain(), "0");
}

TEST_F(DialogTest, ShowingUnderATrackedTagDismissesTheOlderDialog) {
  ASSERT_TRUE(showPlain("x").ok());
  QPointer<QWidget> first = dialogs->view("x");
  ASSERT_TRUE(showPlain("x").ok());
  settle();
  EXPECT_EQ(results, QStringList{"none"});
  EXPECT_TRUE(first.isNull());
  EXPECT_TRUE(dialogs->existing("x"));
  QTest::mouseClick(button("x", "OK"), Qt::LeftButton);
  EXPECT_EQ(results, (QStringList{"none", "true"}));
  EXPECT_FALSE(dialogs->existing("x"));
}

TEST_F(DialogTest, ACloseRemovesTheTagOnlyWhileItNamesThatDialog) {
  Dialog* older = nullptr;
  ASSERT_TRUE(dialogs->show([&](Dialog& d) -> QWidget* { older = &d; return new QLabel("a"); }, withTag("t")).ok());
  ASSERT_TRUE(showPlain("t").ok());
  older->close(QVariant(true));  // its view is still being torn down
  EXPECT_TRUE(dialogs->existing("t"));
  dialogs->dismissByTag("t");
  EXPECT_FALSE(dialogs->existing("t"));
  EXPECT_EQ(results, QStringList{"none"});  // the newer one
}

TEST_F(DialogTest, KeysFollowOnSubmitOnCancelAndTheTabMark) {
  int submits = 0, cancels = 0;
  ASSERT_TRUE(showPlain("k").ok());  // neither callback
  QWidget* view = dialogs->view("k");
  QTest::keyClick(view, Qt::Key_Escape);
  QTest::keyClick(view, Qt::Key_Return);
  EXPECT_TRUE(dialogs->existing("k"));
  EXPECT_TRUE(results.isEmpty());

  ASSERT_TRUE(showPlain("s", [&] { ++submits; }, [&] { ++cancels; }).ok());
  view = dialogs->view("s");
  QTest::keyClick(view, Qt::Key_Return);
  QTest::keyClick(view, Qt::Key_Enter);
  QTest::keyClick(view, Qt::Key_Escape);
  EXPECT_EQ(submits, 2);
  EXPECT_EQ(cancels, 1);
  // One Tab moves the focus to a button; Enter then presses that button.
  window->show();
  QTest::keyClick(view, Qt::Key_Tab);
  ASSERT_NE(window->focusWidget(), nullptr);
  QTest::keyClick(window->focusWidget(), Qt::Key_Return);
  EXPECT_EQ(submits, 2);
  EXPECT_EQ(pressed, QStringList{"First"});
}

TEST_F(DialogTest, ARebuildClearsTheTabMark) {
  int submits = 0;
  Dialog* handle = nullptr;
  ASSERT_TRUE(dialogs
                  ->show(
                      [&](Dialog& d) -> QWidget* {
                        handle = &d;
                        return new CustomAlertDialog({.title = nullptr, .content = new QLabel("c"), .actions = {},
                                                      .maxWidth = kDialogMaxWidth, .onSubmit = [&] { ++submits; },
                                                      .onCancel = {}});
                      },
                      withTag("r"))
                  .ok());
  QTest::keyClick(dialogs->view("r"), Qt::Key_Tab);
  QTest::keyClick(dialogs->view("r"), Qt::Key_Return);
  EXPECT_EQ(submits, 0);
  handle->rebuild();
  QTest::keyClick(dialogs->view("r"), Qt::Key_Return);
  EXPECT_EQ(submits, 1);
}

TEST_F(DialogTest, DialogsAreOverlayChildrenAtMost500Wide) {
  window->show();
  ASSERT_TRUE(dialogs->show([](Dialog&) -> QWidget* {
                        auto* wide = new QLabel(QString(400, 'w'));
                        return new CustomAlertDialog({.title = nullptr, .content = wide, .actions = {},
                                                      .maxWidth = kDialogMaxWidth, .onSubmit = {}, .onCancel = {}});
                      }, withTag("w")).ok());
  QWidget* view = dialogs->view("w");
  settle();
  EXPECT_FALSE(view->isWindow());
  EXPECT_TRUE(window->isAncestorOf(view));
  EXPECT_LE(view->width(), 500);
}

TEST_F(DialogTest, CancellingABusyDialogClosesTheSessionOnlyWithCloseConnection) {
  DesktopTabController tabs(engine, DesktopTabType::remoteScreen);
  putTabs(tabs);
  addTab(tabs, "peer1");
  addTab(tabs, "peer2");
  const QString waiting = dialogs->showLoading("Waiting");
  ASSERT_TRUE(showPlain().ok());
  QTest::mouseClick(button(waiting, "Cancel"), Qt::LeftButton);
  EXPECT_TRUE(dialogs->tags().isEmpty());
  EXPECT_EQ(tabs.length(), 2);

  const QString connecting = dialogs->showLoading("Connecting...", [this] { closeConnection(engine, QString("peer1")); });
  QTest::keyClick(dialogs->view(connecting), Qt::Key_Escape);
  ASSERT_EQ(tabs.length(), 1);
  EXPECT_EQ(tabs.tabs()[0].key, "peer2");
  closeConnection(engine, QString("nobody"));
  EXPECT_EQ(tabs.length(), 1);
}

TEST_F(DialogTest, MobileActionsVisibility) {
  for (auto [stored, visible] : {std::pair{"N", false}, {"Y", true}, {"", true}}) {
    core.localOptions["showMobileActions"] = stored;
    dialogs->loadMobileActionsOverlayVisible();
    EXPECT_EQ(dialogs->mobileActionsVisible(), visible) << stored;
  }
  core.log.clear();
  dialogs->setMobileActionsOverlayVisible(false, false);
  EXPECT_FALSE(dialogs->mobileActionsVisible());
  EXPECT_TRUE(core.changes().isEmpty());
}

}  // namespace
}  // namespace veltrano::ui::testing
