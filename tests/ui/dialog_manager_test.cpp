/*
 * Shows real dialogs through the dialog manager and checks their tags, their results and where
 * keys and clicks end up. A test reaches a dialog by its tag, which leads to its view and buttons,
 * and learns its result through onDone. Tests about focus first show the window and wait until it
 * is active, because Qt reports no focus widget for an inactive application. Views are built and
 * destroyed partly by the event loop, so settle() often stands between an action and the check on
 * its widgets.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRadioButton>
#include <QTest>
#include <QVBoxLayout>

#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/models/desktop_tab_controller.hpp"

namespace veltrano::ui::testing {
namespace {

// Gathers the dialogs' results and the presses of the First button in the order they happen, so a
// test can compare whole lists.
class DialogTest : public UiFixture {
 protected:
  // A dialog with one OK button; results go to `results`.
  Result<QString> showPlain(const QString& tag = {}, std::function<void()> onSubmit = {},
                                        std::function<void()> onCancel = {}) {
    return dialogs->show(
        [this, onSubmit, onCancel](Dialog& d) -> QWidget* {
          ++builds;
          // The button handler runs long after this builder has returned, so it keeps the dialog's
          // address by value.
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
           // A dialog dismissed without a value is recorded as "none", while the OK button's value
           // arrives as "true".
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
  // With no tag given, the manager names the dialog by its counter and returns that name. A busy
  // dialog draws from the same counter, so the plain dialog after it gets 3.
  EXPECT_EQ(*showPlain(), "0");
  EXPECT_EQ(*showPlain(), "1");
  EXPECT_EQ(dialogs->showLoading("Waiting"), "2");
  EXPECT_EQ(*showPlain(), "3");
  EXPECT_EQ(dialogs->tags(), (QStringList{"0", "1", "2", "3"}));
  dialogs->dismissAll();
  EXPECT_TRUE(dialogs->tags().isEmpty());
  EXPECT_EQ(results, (QStringList{"none", "none", "none"}));  // the busy dialog has no caller callback
  // Dismissing the dialogs does not restart the counter, so a number is not handed out twice.
  EXPECT_EQ(*showPlain(), "4");
}

TEST_F(DialogTest, WithoutAHostNothingIsShownNorNumbered) {
  dialogs->setOverlayHost(nullptr);
  // Held in an optional so that the capture can be ended by reset() as soon as the log has been
  // checked.
  std::optional<LogCapture> log(std::in_place);
  auto r = showPlain();
  EXPECT_TRUE(log->has("Failed to show dialog"));  // never a silent refusal
  log.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "[OverlayDialogManager] Failed to show dialog, _overlayState is null, call [setOverlayState] first");
  dialogs->setOverlayHost(window.get());
  // Still 0: the refused call above did not use up a number.
  EXPECT_EQ(*showPlain(), "0");
}

TEST_F(DialogTest, ShowingUnderATrackedTagDismissesTheOlderDialog) {
  ASSERT_TRUE(showPlain("x").ok());
  QPointer<QWidget> first = dialogs->view("x");
  ASSERT_TRUE(showPlain("x").ok());
  // The older view is destroyed by the event loop, so the guarded pointer turns null only after
  // this.
  settle();
  EXPECT_EQ(results, QStringList{"none"});
  EXPECT_TRUE(first.isNull());
  // The tag now names the second dialog, and the press on OK below goes to that one.
  EXPECT_TRUE(dialogs->existing("x"));
  QTest::mouseClick(button("x", "OK"), Qt::LeftButton);
  EXPECT_EQ(results, (QStringList{"none", "true"}));
  EXPECT_FALSE(dialogs->existing("x"));
}

TEST_F(DialogTest, ACloseRemovesTheTagOnlyWhileItNamesThatDialog) {
  // Taken from inside the builder, as show() hands back a result and not the dialog itself.
  Dialog* older = nullptr;
  ASSERT_TRUE(dialogs->show([&](Dialog& d) -> QWidget* { older = &d; return new QLabel("a"); }, withTag("t")).ok());
  // Replaces the first dialog. There must be no settle() between this and the late close below, or
  // the plain pointer to the older dialog could outlive it.
  ASSERT_TRUE(showPlain("t").ok());
  older->close(QVariant(true));  // its view is still being torn down
  // Closing the replaced dialog must not free a tag that has passed to its successor.
  EXPECT_TRUE(dialogs->existing("t"));
  dialogs->dismissByTag("t");
  EXPECT_FALSE(dialogs->existing("t"));
  EXPECT_EQ(results, QStringList{"none"});  // the newer one
}

TEST_F(DialogTest, KeysFollowOnSubmitOnCancelAndTheTabMark) {
  int submits = 0, cancels = 0;
  ASSERT_TRUE(showPlain("k").ok());  // neither callback
  QWidget* view = dialogs->view("k");
  // With neither callback given, Escape and Return do nothing at all: the dialog stays and no
  // result is reported.
  QTest::keyClick(view, Qt::Key_Escape);
  QTest::keyClick(view, Qt::Key_Return);
  EXPECT_TRUE(dialogs->existing("k"));
  EXPECT_TRUE(results.isEmpty());

  ASSERT_TRUE(showPlain("s", [&] { ++submits; }, [&] { ++cancels; }).ok());
  view = dialogs->view("s");
  // Return and the keypad's Enter are different keys in Qt, and both submit, which gives two. The
  // callbacks just count and do not close the dialog, so one view can take all three keys.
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
  // Still 2 from before: the Enter went to the First button, which comes before OK and so is
  // reached by a single Tab.
  EXPECT_EQ(submits, 2);
  EXPECT_EQ(pressed, QStringList{"First"});
}

// Enter on a control that has no use for it (a check box, a radio button, a
// closed combo box, the frame) runs the dialog's action, also after a Tab;
// a focused button presses itself.
TEST_F(DialogTest, EnterOnAControlThatDoesNotUseItRunsTheDialogsAction) {
  window->show();
  // Key focus exists only in an active window; without the wait, QApplication::focusWidget() could
  // be null and the loop below would use it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  const char* const at[] = {"check", "radio", "combo", "frame", "Cancel"};
  for (const char* name : at) {
    SCOPED_TRACE(name);
    QStringList got;
    ASSERT_TRUE(dialogs
                    ->show(
                        [&](Dialog& d) -> QWidget* {
                          auto* content = new QWidget;
                          auto* col = new QVBoxLayout(content);
                          col->addWidget(new QCheckBox("remember"));
                          col->addWidget(new QRadioButton("one"));
                          auto* combo = new QComboBox;
                          combo->addItems({"a", "b"});
                          col->addWidget(combo);
                          // The names match the list above, so the Tab loop can tell by object
                          // name when it has arrived. The Cancel button is found the same way.
                          content->findChild<QCheckBox*>()->setObjectName("check");
                          content->findChild<QRadioButton*>()->setObjectName("radio");
                          combo->setObjectName("combo");
                          Dialog* dp = &d;
                          return new CustomAlertDialog(cancelOkSpec(
                              engine, new QLabel("Title"), content,
                              [&got, dp] {
                                got << "ok";
                                dp->close();
                              },
                              [&got, dp] {
                                got << "cancel";
                                dp->close();
                              }));
                        },
                        withTag("e"))
                    .ok());
    settle();
    QWidget* view = dialogs->view("e");
    ASSERT_NE(view, nullptr);
    // Tabs from the frame until the named control has the keys.
    for (int i = 0; i < 8 && QString(name) != "frame" && QApplication::focusWidget()->objectName() != name; ++i)
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    if (QString(name) == "frame") view->setFocus();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // The Tab loop gives up after eight presses, so a control that cannot be reached fails here
    // instead of looping for ever. The check also matters because three of the controls and the
    // frame expect the same "ok", which would hide an Enter sent to the wrong one.
    ASSERT_EQ(QString(name) == "frame" ? view : view->findChild<QWidget*>(name), QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    settle();
    EXPECT_EQ(got, QStringList{QString(name) == "Cancel" ? "cancel" : "ok"});
    EXPECT_FALSE(dialogs->existing("e"));
  }
}

// A name, Tab, a password and Enter: the dialog takes both and closes. After
// a Tab to Cancel, Enter cancels; a multi-line field keeps its Enter.
TEST_F(DialogTest, EnterAfterTabSubmitsFromAFieldAndPressesAFocusedButton) {
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  struct Case {
    int tabsAfterPassword;
    QString want;
  };
  // The number counts Tabs pressed from the note. Zero puts the focus back into the password
  // field, one reaches Cancel and two reach OK, so the first and last case submit by different
  // ways.
  const Case cases[] = {{0, "ok alice:pw"}, {1, "cancel"}, {2, "ok alice:pw"}};
  for (const Case& c : cases) {
    QStringList got;
    // Each round builds new fields and destroys them with its dialog; guarded pointers turn null
    // then instead of dangling.
    QPointer<QLineEdit> name, password;
    QPointer<QPlainTextEdit> note;
    ASSERT_TRUE(dialogs
                    ->show(
                        [&](Dialog& d) -> QWidget* {
                          auto* content = new QWidget;
                          auto* col = new QVBoxLayout(content);
                          col->addWidget(name = new QLineEdit);
                          col->addWidget(password = new QLineEdit);
                          col->addWidget(note = new QPlainTextEdit);
                          // A plain text edit normally takes Tab as text, which would stop the
                          // walk to the buttons.
                          note->setTabChangesFocus(true);
                          Dialog* dp = &d;
                          auto spec = cancelOkSpec(
                              engine, new QLabel("Title"), content,
                              [&got, dp, name, password] {
                                // The fields are read before close(), since they belong to the
                                // dialog that is going away.
                                got << "ok " + name->text() + ":" + password->text();
                                dp->close();
                              },
                              [&got, dp] {
                                got << "cancel";
                                dp->close();
                              });
                          // Asked for while the view is still being built; the field holds the
                          // focus once the dialog is shown, as checked after settle().
                          focusWhenShown(name);
                          return new CustomAlertDialog(std::move(spec));
                        },
                        withTag("two"))
                    .ok());
    settle();
    ASSERT_TRUE(name && name->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), "alice");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(password->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), "pw");
    // Tab: the note, whose Enter is its own; then Cancel, then OK.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(note->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // The Enter became a line break in the note, and neither handler ran.
    EXPECT_EQ(note->toPlainText(), "\n");
    EXPECT_TRUE(got.isEmpty());
    if (c.tabsAfterPassword == 0) {
      password->setFocus();
    } else {
      for (int i = 0; i < c.tabsAfterPassword; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    settle();
    EXPECT_EQ(got, QStringList{c.want}) << c.tabsAfterPassword;
    EXPECT_FALSE(dialogs->existing("two"));
  }
}

// A click on the title, a label, empty space or the frame of a dialog, or on
// the mask around it, leaves the keys in its field; a click into another
// field gives them to that field.
TEST_F(DialogTest, AClickOnTheDialogsBodyKeepsTheKeysInItsField) {
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QPointer<QLineEdit> field, other;
  QPointer<QLabel> title, text;
  ASSERT_TRUE(dialogs
                  ->show(
                      [&](Dialog& d) -> QWidget* {
                        auto* content = new QWidget;
                        auto* col = new QVBoxLayout(content);
                        col->addWidget(text = new QLabel("Please enter the password"));
                        // Qt lets a label with mouse-selectable text take the focus on a click, so
                        // this label would pull the keys away from the field unless the dialog
                        // prevents it.
                        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
                        col->addWidget(field = new QLineEdit);
                        col->addWidget(other = new QLineEdit);
                        focusWhenShown(field);
                        Dialog* dp = &d;
                        return new CustomAlertDialog(
                            cancelOkSpec(engine, title = new QLabel("Password Required"), content, [dp] { dp->close(); },
                                         [dp] { dp->close(); }));
                      },
                      withTag("pw"))
                  .ok());
  settle();
  ASSERT_TRUE(field && field->hasFocus());
  QWidget* view = dialogs->view("pw");
  // The mask is the view's parent widget, so a point near its corner lies outside the dialog.
  QWidget* mask = view->parentWidget();
  // The title, the text, the frame near its corner, the frame just above its lower edge, and the
  // mask. The focus is checked after each click, so a failure names the spot.
  const std::pair<QWidget*, QPoint> spots[] = {
      {title, title->rect().center()}, {text, text->rect().center()},  {view, QPoint(3, 3)},
      {view, QPoint(view->width() / 2, view->height() - 3)},            {mask, QPoint(2, 2)},
  };
  for (const auto& [w, at] : spots) {
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
    EXPECT_TRUE(field->hasFocus()) << w->metaObject()->className() << " " << at.x() << "," << at.y()
                                   << ": the keys went to "
                                   << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                                                   : "nothing");
  }
  // Typing after the five clicks shows that the keys really arrive in the field, beyond what
  // hasFocus() says.
  QTest::keyClicks(QApplication::focusWidget(), "pw1");
  EXPECT_EQ(field->text(), "pw1");
  QTest::mouseClick(other, Qt::LeftButton);
  EXPECT_TRUE(other->hasFocus());
  // The focus stays with the field that had it last; it does not jump back to the one focused when
  // the dialog opened.
  QTest::mouseClick(title, Qt::LeftButton);
  EXPECT_TRUE(other->hasFocus());
}

TEST_F(DialogTest, DialogsAreOverlayChildrenAtMost500Wide) {
  window->show();
  ASSERT_TRUE(dialogs->show([](Dialog&) -> QWidget* {
                        // 400 letters without a break cannot wrap and want far more than 500
                        // pixels, so the width limit has to act.
                        auto* wide = new QLabel(QString(400, 'w'));
                        return new CustomAlertDialog({.title = nullptr, .content = wide, .actions = {},
                                                      .maxWidth = kDialogMaxWidth, .onSubmit = {}, .onCancel = {}});
                      }, withTag("w")).ok());
  QWidget* view = dialogs->view("w");
  settle();
  // The dialog is no window of its own but a child within the host window.
  EXPECT_FALSE(view->isWindow());
  EXPECT_TRUE(window->isAncestorOf(view));
  EXPECT_LE(view->width(), 500);
}

TEST_F(DialogTest, CancellingABusyDialogClosesTheSessionOnlyWithCloseConnection) {
  DesktopTabController tabs(engine, DesktopTabType::remoteScreen);
  // Makes the controller known to the fixture, so that closeConnection(), which is given just the
  // engine and an id, can find the tabs.
  putTabs(tabs);
  addTab(tabs, "peer1");
  addTab(tabs, "peer2");
  const QString waiting = dialogs->showLoading("Waiting");
  // A second dialog on top, to show that cancelling the busy one dismisses it as well while the
  // tabs stay.
  ASSERT_TRUE(showPlain().ok());
  QTest::mouseClick(button(waiting, "Cancel"), Qt::LeftButton);
  EXPECT_TRUE(dialogs->tags().isEmpty());
  EXPECT_EQ(tabs.length(), 2);

  const QString connecting = dialogs->showLoading("Connecting...", [this] { closeConnection(engine, QString("peer1")); });
  // Escape acts as Cancel here and runs the given callback, which closes the tab of peer1 alone.
  QTest::keyClick(dialogs->view(connecting), Qt::Key_Escape);
  // Must hold before the next line reads the first tab.
  ASSERT_EQ(tabs.length(), 1);
  EXPECT_EQ(tabs.tabs()[0].key, "peer2");
  // An id without a tab leaves the remaining one alone.
  closeConnection(engine, QString("nobody"));
  EXPECT_EQ(tabs.length(), 1);
}

TEST_F(DialogTest, MobileActionsVisibility) {
  for (auto [stored, visible] : {std::pair{"N", false}, {"Y", true}, {"", true}}) {
    // The stored answer is read when loading: N hides the overlay and Y shows it.
    core.answers["get_local_ux_option"] = QString(stored);  // kept among the UI options
    dialogs->loadMobileActionsOverlayVisible();
    EXPECT_EQ(dialogs->mobileActionsVisible(), visible) << stored;
  }
  // Forgets the calls made while loading, so the last check concerns the setter alone.
  core.log.clear();
  // With false as the second argument the visibility changes at once but nothing is written to the
  // options.
  dialogs->setMobileActionsOverlayVisible(false, false);
  EXPECT_FALSE(dialogs->mobileActionsVisible());
  EXPECT_TRUE(core.changes().isEmpty());
}

}  // namespace
}  // namespace veltrano::ui::testing
