// The remote toolbar on a remote page, real widgets offscreen over the
// recording core: the frame's states, auto-hide on the manual clock, the
// pin, the chat and voice-call menus, the record and close buttons, the
// menu items and the edge slider.
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QApplication>
#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "tests/ui/remote_toolbar_fixture.hpp"
#include "ui/desktop/widgets/draggable.hpp"
#include "ui/common/options.hpp"
#include "ui/models/input/wayland_keyboard_dialog.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/pages/remote_page_toolbar.hpp"
#include "ui/desktop/pages/session_window.hpp"
#include "ui/desktop/widgets/remote_input/relative_mouse_hint.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/desktop/widgets/chat_page.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"
#include "ui/models/toolbar_state.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/quality_monitor_model.hpp"

namespace veltrano::ui::testing {
namespace {

// Compares the whole tooltip list, so an added, missing or moved button fails here as well as a
// renamed one.
TEST_F(RemoteToolbarTest, ExpandedBodyHoldsTheButtonsInOrder) {
  openToolbar();
  ASSERT_TRUE(toolbar->isVisible());
  EXPECT_EQ(tooltips(), (QStringList{"Pin Toolbar", "Chat", "Start session recording", "Close"}));
  EXPECT_EQ(toolbar->root()->objectName(), "remote_toolbar_root");
  // Docked at the top, centred.
  EXPECT_EQ(toolbar->root()->y(), 0);
  // QRect::center() works from right(), which is left + width - 1, so an even width rounds the
  // middle by a pixel. The tolerance of 1 absorbs that.
  EXPECT_NEAR(toolbar->root()->geometry().center().x(), 600, 1);
  EXPECT_EQ(toolbar->strip()->height(), kToolbarStripThickness);
  EXPECT_GT(toolbar->strip()->y(), toolbar->body()->y());  // the strip faces the middle
}

// Opens the page directly instead of through openToolbar, so the toolbar is installed before a
// display is known. Docking is not ready in that state and becomes ready once displays are set and
// the model signals a change.
TEST_F(RemoteToolbarTest, WithoutPeerInfoNothingIsDrawnUntilThePageRedraws) {
  RemotePage::Args a;
  a.installToolbar = [this](RemotePage& p) { toolbar = installRemoteToolbar(p); };
  open(std::move(a));
  settle();
  EXPECT_FALSE(toolbar->docking().ready());
  EXPECT_FALSE(toolbar->isVisible());
  peerDisplays({display(0, 0, 1920, 1080)});
  emit page->ffiModel().changed();
  settle();
  EXPECT_TRUE(toolbar->docking().ready());
}

TEST_F(RemoteToolbarTest, UnpinnedCollapsesFiveSecondsAfterThePointerEnteredWithoutStoringIt) {
  openToolbar();
  page->enterView();
  // The manual clock makes the limit exact: one millisecond short of it the body is still open,
  // and the next millisecond folds it.
  clock.advance(kToolbarAutoHideMs - 1);
  EXPECT_FALSE(collapsed());
  clock.advance(1);
  settle();
  EXPECT_TRUE(collapsed());
  EXPECT_TRUE(toolbar->strip()->isVisible());
  // Checked before the click below, so the single toggle call counted later must come from the
  // click and not from the timed collapse.
  EXPECT_EQ(calls("session_toggle_option"), 0);  // "collapse_toolbar" stays as stored
  // The collapse switch flips the stored toggle as well.
  auto* expand = toolbar->findChild<QToolButton*>("remote_toolbar_collapse");
  EXPECT_EQ(expand->toolTip(), "Show Toolbar");
  QTest::mouseClick(expand, Qt::LeftButton);
  settle();
  EXPECT_FALSE(collapsed());
  ASSERT_EQ(calls("session_toggle_option"), 1);
  EXPECT_EQ(core.argsOf("session_toggle_option")[0].value(1).toString(), "collapse_toolbar");
}

// Three separate reasons not to fold, tried in turn on one toolbar: the pointer has left the
// picture, a drag is running, the toolbar is pinned. Each phase enters the view anew, because
// entering is what starts the countdown.
TEST_F(RemoteToolbarTest, NoAutoCollapseOffTheImageWhilePinnedOrWhileDragging) {
  openToolbar();
  page->enterView();
  page->leaveView();
  clock.advance(kToolbarAutoHideMs);
  settle();
  EXPECT_FALSE(collapsed());

  page->enterView();
  toolbar->docking().dragStart({1200, 800});
  clock.advance(kToolbarAutoHideMs);
  EXPECT_FALSE(collapsed());
  // The drag ends before the pin phase, so that the pin alone has to hold the toolbar open in the
  // last check.
  toolbar->docking().dragEnd();
  settle();

  page->toolbar().switchPin();
  settle();
  page->enterView();
  // Three full delays rather than one, so a countdown that was merely restarted or postponed by
  // the pin would still be caught.
  clock.advance(3 * kToolbarAutoHideMs);
  settle();
  EXPECT_FALSE(collapsed());
}

TEST_F(RemoteToolbarTest, PinningStoresExactlyThePinObject) {
  openToolbar();
  QTest::mouseClick(button("Pin Toolbar"), Qt::LeftButton);
  settle();
  // The button is looked up again by its new tooltip, since pinning changes the text that button()
  // searches for.
  ASSERT_NE(button("Unpin Toolbar"), nullptr);
  EXPECT_EQ(button("Unpin Toolbar")->shownColor(), ToolbarTheme::active());
  QTest::mouseClick(button("Unpin Toolbar"), Qt::LeftButton);
  settle();
  const auto writes = core.argsOf("set_local_ux_option");
  // Two clicks give two writes. The texts are compared literally, so another key in the stored
  // object, or a space in it, would fail.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (QVariantList{"remoteMenubarState", R"({"pin":true})"}));
  EXPECT_EQ(writes[1], (QVariantList{"remoteMenubarState", R"({"pin":false})"}));
}

TEST_F(RemoteToolbarTest, TheStoredPinIsReadBackAndBadTextLeavesItUnpinned) {
  // Only the JSON boolean true pins. A missing key, empty text, text that does not parse and the
  // string "yes" all read as unpinned.
  const std::vector<std::pair<QString, bool>> cases = {
      {R"({"pin":true})", true}, {R"({})", false}, {"", false}, {"{not json", false}, {R"({"pin":"yes"})", false}};
  for (const auto& [text, pinned] : cases) {
    uxOptions["remoteMenubarState"] = text;
    // A new state is built per case, after the option is set, so that each text is read from the
    // store and no pin carries over from the case before.
    ToolbarState s(core);
    EXPECT_EQ(s.pin(), pinned) << text.toStdString();
  }
}

TEST_F(RemoteToolbarTest, HideDrawsNothingStripIncluded) {
  // Set before the toolbar opens, so the hidden state is what it starts in; switchHide below then
  // brings the body and the strip back together.
  toggles["hide-toolbar"] = true;
  openToolbar();
  EXPECT_TRUE(page->toolbar().hide());
  EXPECT_FALSE(toolbar->isVisible());
  page->toolbar().switchHide(page->sessionId());
  settle();
  EXPECT_TRUE(toolbar->isVisible());
  EXPECT_TRUE(toolbar->strip()->isVisible());
}

TEST_F(RemoteToolbarTest, HiddenVoiceCallGivesOneTextChatButton) {
  core.buildinOptions["hide-toolbar-voice-call"] = "Y";
  openToolbar();
  EXPECT_EQ(tooltips(), (QStringList{"Pin Toolbar", "Text chat", "Start session recording", "Close"}));
  // The tooltip list above has already shown that the button exists, so a null cast means it is a
  // plain button and not one that opens a submenu.
  EXPECT_EQ(dynamic_cast<IconSubmenuButton*>(button("Text chat")), nullptr);
}

// The toolbar's text chat opens and closes the chat window, as does the
// window's own close button; Enter sends the trimmed text through the
// session, blanks send nothing; a peer's message opens the window, shows as
// written and counts as unread on a tab that is not selected.
TEST_F(RemoteToolbarTest, TheTextChatButtonAndThePeersMessagesDriveTheChatWindow) {
  // Without the voice call the chat slot is a plain button, so one click opens or closes the chat
  // with no menu in between.
  core.buildinOptions["hide-toolbar-voice-call"] = "Y";
  DesktopTabController tabs{engine, DesktopTabType::remoteScreen};
  putTabs(tabs);
  for (const char* key : {"other", "peer1"})
    tabs.add({.key = key, .label = key, .selectedIcon = {}, .unselectedIcon = {}, .closable = true, .onClose = {},
              .onTap = {}, .page = nullptr});
  // Index 1 is "peer1", so the session's own tab is selected for the first half. The unread check
  // further down moves to index 0 for that reason.
  tabs.jumpTo(1, false);
  openToolbar();
  // Searches again at each use, because the window is created and removed during the test and a
  // kept pointer could dangle. findChild also finds hidden widgets, so a null result means the
  // window has left the page and is not just hidden.
  const auto chatWindow = [&] { return page->widget()->findChild<DraggableChatWindow*>("chatWindow"); };
  EXPECT_EQ(chatWindow(), nullptr);
  QTest::mouseClick(button("Text chat"), Qt::LeftButton);
  ASSERT_NE(chatWindow(), nullptr);
  EXPECT_EQ(chatWindow()->size(), QSize(kChatWindowWidth, kChatWindowHeight));
  {  // the open chat blocks the picture, never the toolbar: its Close takes the click
    auto* overlay = page->widget()->findChild<BlockableOverlay*>("remote_overlay");
    // Opened below the toolbar: the toolbar, always on top, hides none of its title.
    QWidget* title = chatWindow()->titleBar();
    // The title bar is mapped into the overlay's coordinates, the system topViewArea() is compared
    // in. Rectangles from two different systems would make the intersection test meaningless.
    const QRect titleAt(title->mapTo(overlay, QPoint(0, 0)), title->size());
    // A null rectangle intersects nothing, so without this the next check would pass even if no
    // toolbar area had been set.
    ASSERT_TRUE(overlay->topViewArea().isValid());
    EXPECT_FALSE(titleAt.intersects(overlay->topViewArea()));
    QWidget* close = button("Close");
    ASSERT_NE(close, nullptr);
    // The block has to be in force here, or the hit test below would prove nothing about clicks
    // getting past it.
    ASSERT_TRUE(overlay->middleBlocked());
    // childAt returns the deepest widget at the point, which can be a child inside the button, so
    // both the button and its descendants count as a hit.
    QWidget* hit = overlay->childAt(close->mapTo(overlay, close->rect().center()));
    EXPECT_TRUE(hit == close || close->isAncestorOf(hit)) << (hit ? hit->objectName().toStdString() : "nothing");
  }
  auto* page0 = chatWindow()->findChild<ChatPage*>();
  ASSERT_NE(page0, nullptr);
  // Three blanks trim to nothing, so Enter sends no message. The later "  hello " trims to
  // "hello", and the count of exactly one send covers both cases.
  QTest::keyClicks(page0->input(), "   ");
  QTest::keyClick(page0->input(), Qt::Key_Return);
  EXPECT_TRUE(core.argsOf("session_send_chat").empty());
  page0->input()->setText("  hello ");
  QTest::keyClick(page0->input(), Qt::Key_Return);
  ASSERT_EQ(core.argsOf("session_send_chat").size(), 1u);
  EXPECT_EQ(core.argsOf("session_send_chat")[0], (QVariantList{page->ffi().sessionIdBytes(), "hello"}));
  QTest::mouseClick(button("Text chat"), Qt::LeftButton);
  settle();
  EXPECT_EQ(chatWindow(), nullptr);
  EXPECT_FALSE(page->widget()->findChild<BlockableOverlay*>("remote_overlay")->middleBlocked());

  tabs.jumpTo(0, false);  // the peer's tab is not the one shown
  // Markup in the user name and in the message shows whether either is treated as rich text on its
  // way to the screen.
  page->ffiModel().pi.username = "<b>bob</b>";
  page->ffi().onEvent(QJsonObject{{"name", "chat_client_mode"}, {"text", "<img src=x>"}});
  settle();
  ASSERT_NE(chatWindow(), nullptr);
  auto* page1 = chatWindow()->findChild<ChatPage*>();
  EXPECT_TRUE(page1->bubbleTexts().contains("<img src=x>"));
  // A QLabel left on its default automatic format would render text that looks like HTML, so the
  // bubbles must be set to plain text explicitly.
  for (auto* l : page1->findChildren<QLabel*>("bubble")) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  EXPECT_EQ(page1->conversationMenu()->itemText(0), "<b>bob</b>");
  // The message counts as unread because tab 0, "other", is selected and not the peer's tab. The
  // check after it shows that an arriving message does not switch tabs.
  EXPECT_EQ(UnreadChatCountState::find(engine, "peer1").value()->value(), 1);
  EXPECT_EQ(tabs.selected(), 0);
  page->ffi().onEvent(QJsonObject{{"name", "chat_client_mode"}, {"text", ""}});  // nothing to show
  EXPECT_EQ(UnreadChatCountState::find(engine, "peer1").value()->value(), 1);
  {  // the window's own close button in its title closes it as the toolbar's button does
    auto* close = chatWindow()->titleBar()->findChild<QAbstractButton*>("chatWindowClose");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), "Close");
    QTest::mouseClick(close, Qt::LeftButton);
    settle();
    EXPECT_EQ(chatWindow(), nullptr);
    EXPECT_FALSE(page->widget()->findChild<BlockableOverlay*>("remote_overlay")->middleBlocked());
    // A further message must open the window again, which shows that closing from the title bar
    // leaves the chat able to reopen.
    page->ffi().onEvent(QJsonObject{{"name", "chat_client_mode"}, {"text", "again"}});
    settle();
    EXPECT_NE(chatWindow(), nullptr);
  }
}

// A remote-desktop start empties the client-mode conversation; the other
// session kinds keep it.
TEST_F(RemoteToolbarTest, ARemoteDesktopStartEmptiesTheSessionsConversation) {
  openToolbar();
  // A missing window or page gives a marker text instead of an empty list. Otherwise the final
  // isEmpty() check would also pass when the chat had simply disappeared.
  const auto bubbles = [&] {
    auto* w = page->widget()->findChild<DraggableChatWindow*>("chatWindow");
    auto* p = w ? w->findChild<ChatPage*>() : nullptr;
    return p ? p->bubbleTexts() : QStringList{"no chat page"};
  };
  page->ffi().onEvent(QJsonObject{{"name", "chat_client_mode"}, {"text", "first"}});
  settle();
  ASSERT_TRUE(bubbles().contains("first"));
  FFI::Start fileTransfer;
  fileTransfer.isFileTransfer = true;
  fileTransfer.tabWindowId = 1;  // no new core session
  page->ffi().start("peer1", fileTransfer);
  settle();
  EXPECT_TRUE(bubbles().contains("first"));
  // No session kind is flagged, which makes this a remote-desktop start. It differs from the start
  // above only in isFileTransfer, so that flag decides whether the conversation is kept.
  FFI::Start remote;
  remote.tabWindowId = 1;
  page->ffi().start("peer1", remote);
  settle();
  EXPECT_TRUE(bubbles().isEmpty());
}

TEST_F(RemoteToolbarTest, CameraSessionsHaveNoKeyboardSlotAndAndroidPeersTheMobileButton) {
  openToolbar("Android");
  EXPECT_EQ(tooltips(), (QStringList{"Pin Toolbar", "Mobile Actions", "Chat", "Start session recording", "Close"}));
  QTest::mouseClick(button("Mobile Actions"), Qt::LeftButton);
  EXPECT_FALSE(page->dialogs().mobileActionsVisible());

  // The menus' slots: the keyboard slot is asked for remote control only.
  auto menusFor = [](QStringList& asked) {
    ToolbarMenus m;
    m.controlMenu = [&asked](QWidget*) -> QWidget* { asked << "control"; return nullptr; };
    m.keyboardMenu = [&asked](QWidget*) -> QWidget* { asked << "keyboard"; return nullptr; };
    return m;
  };
  QStringList remote, camera;
  RemoteToolbarArgs a;
  a.peerId = "peer1";
  a.ffi = &page->ffi();
  a.model = &page->ffiModel();
  a.state = &page->toolbar();
  a.menus = menusFor(remote);
  RemoteToolbar r(engine, a, page->toolbarLayer()->parentWidget());
  settle();
  // Declared before the toolbar that is given its address, so that toolbar is destroyed first. It
  // shares the engine's platform layer with the page, but runs its own session as a camera view.
  FFI cam(engine.platformFFI());
  FFI::Start start;
  start.isViewCamera = true;
  cam.start("peer1", start);
  a.ffi = &cam;
  a.menus = menusFor(camera);
  RemoteToolbar c(engine, a, page->toolbarLayer()->parentWidget());
  settle();
  EXPECT_TRUE(remote.contains("keyboard"));
  // The control slot being asked for shows that the camera toolbar did use its menus, so the
  // missing keyboard request is a real result and not an unused hook.
  EXPECT_TRUE(camera.contains("control"));
  EXPECT_FALSE(camera.contains("keyboard"));
  cam.close();
}

TEST_F(RemoteToolbarTest, MonitorSlotsNeedTwoDisplaysAndAPrivacyModeThatAllowsSwitching) {
  core.localOptions["allow-monitor-switch-main-toolbar"] = "Y";
  // Both versions used in the cases get a number here, in the form major * 1000000 + minor * 1000
  // + patch, so 1.4.8 becomes 1004008 and compares above 1.4.7.
  core.versionNumbers = {{"1.4.7", 1004007}, {"1.4.8", 1004008}};
  RemotePage::Args a;
  // The two slots come from separate hooks. Each gets a plain button with its own tooltip, so
  // tooltips() can tell which of them was built.
  a.installToolbar = [this](RemotePage& p) {
    ToolbarMenus m;
    m.mainMonitorSwitch = [this](QWidget* parent) -> QWidget* {
      IconButtonSpec spec;
      spec.tooltip = "Switch";
      return new IconMenuButton(engine, spec, parent);
    };
    m.monitorMenu = [this](QWidget* parent, ToolbarEdge) -> QWidget* {
      IconButtonSpec spec;
      spec.tooltip = "Monitor";
      return new IconMenuButton(engine, spec, parent);
    };
    toolbar = installRemoteToolbar(p, std::move(m));
  };
  openToolbar("Windows", std::move(a));
  EXPECT_FALSE(tooltips().contains("Monitor"));  // one display
  struct Case {
    QString version, impl;
    bool shown;
  };
  // With no privacy mode the slots show. The "mag" mode needs 1.4.8, so 1.4.7 hides them, while
  // the virtual display mode hides them even on 1.4.8.
  for (const Case& c : {Case{"1.4.8", "", true}, Case{"1.4.8", "privacy_mode_impl_mag", true},
                        Case{"1.4.7", "privacy_mode_impl_mag", false}, Case{"1.4.8", "privacy_mode_impl_virtual_display", false}}) {
    page->ffiModel().pi.version = c.version;
    peerDisplays({display(0, 0, 100, 100), display(100, 0, 100, 100)}, "Windows");
    PrivacyModeState::find(engine, "peer1").value()->set(c.impl);
    // Version, displays and privacy mode are all set before this rebuild, so the buttons read next
    // reflect the whole case and not a mix with the previous one.
    toolbar->rebuild();
    EXPECT_EQ(tooltips().contains("Switch"), c.shown) << c.version.toStdString() << " " << c.impl.toStdString();
    EXPECT_EQ(tooltips().contains("Monitor"), c.shown) << c.impl.toStdString();
  }
}

TEST_F(RemoteToolbarTest, RecordButtonFollowsThePermissionUnlessARecordingRuns) {
  openToolbar();
  auto& m = page->ffiModel();
  m.cachedPeerData.permissions["recording"] = false;
  toolbar->rebuild();
  EXPECT_EQ(button("Start session recording"), nullptr);
  // A running recording brings the button back although the permission is still denied, so the
  // user can always stop it.
  page->recording().updateStatus(true);
  settle();
  ASSERT_NE(button("Stop session recording"), nullptr);
  EXPECT_EQ(button("Stop session recording")->shownColor(), ToolbarTheme::redAccent());
  // The entry is removed, not set to true: a permission the peer never mentioned counts as
  // granted.
  m.cachedPeerData.permissions.remove("recording");
  page->recording().updateStatus(false);
  settle();
  ASSERT_NE(button("Start session recording"), nullptr);
  const auto names = [&] {  // the picture and recording calls, in order
    QStringList out;
    for (const auto& c : core.calls)
      if (c.name == "session_refresh" || c.name == "session_record_screen") out << c.name;
    return out;
  };
  // Drops the calls made while opening, so the ordered list below holds just what the click
  // caused.
  core.calls.clear();
  QTest::mouseClick(button("Start session recording"), Qt::LeftButton);
  ASSERT_EQ(calls("session_record_screen"), 1);
  EXPECT_EQ(core.argsOf("session_record_screen")[0].value(1).toBool(), true);
  EXPECT_EQ(names(), (QStringList{"session_refresh", "session_record_screen"}));  // the file starts on a whole picture
  // The click sends a request; the button's state follows the reported status, which the test
  // supplies by hand here.
  page->recording().updateStatus(true);
  settle();
  core.calls.clear();
  QTest::mouseClick(button("Stop session recording"), Qt::LeftButton);
  EXPECT_EQ(names(), (QStringList{"session_record_screen"}));  // a stop needs no fresh picture
  core.localOptions["hide-recording-button"] = "Y";
  toolbar->rebuild();
  EXPECT_EQ(button("Start session recording"), nullptr);
}

TEST_F(RemoteToolbarTest, VoiceCallStates) {
  openToolbar();
  // The device name carries an ampersand and tags. A single & in button text is a mnemonic mark in
  // Qt, so the menu has to double it to show one, while the tags must stay as typed.
  core.answers["main_get_sound_inputs"] = QStringList{"Mic & <b>One</b>", "Headset"};
  core.answers["main_audio_support_loopback"] = false;
  core.answers["get_voice_call_input_device"] = "Headset";
  toolbar->setVoiceCallState(VoiceCallState::incoming);
  EXPECT_EQ(button("Voice call"), nullptr);
  EXPECT_EQ(button("Waiting"), nullptr);
  toolbar->setVoiceCallState(VoiceCallState::waitingForResponse);
  ASSERT_NE(button("Waiting"), nullptr);
  // Giving up a call that has not been answered uses the same core call as stopping a connected
  // one, so the count reaches 2 at the end of the test.
  QTest::mouseClick(button("Waiting"), Qt::LeftButton);
  EXPECT_EQ(calls("session_close_voice_call"), 1);
  toolbar->setVoiceCallState(VoiceCallState::connected);
  settle();
  auto* voice = dynamic_cast<IconSubmenuButton*>(button("Voice call"));
  ASSERT_NE(voice, nullptr);
  voice->openMenu();
  PopupMenu* menu = voice->menu();
  ASSERT_NE(menu, nullptr);
  QStringList shown;
  // A position without a button yields null and is written as "-", which lets one list check the
  // separator's place along with the texts.
  for (int i = 0; i < 4; ++i) shown << (menu->item(i) ? menu->item(i)->text() : QString("-"));
  // "Headset" is ticked because the core named it as the current input. The unticked device gets
  // four spaces in place of the mark, and the stop entry lands at index 3, which the click below
  // relies on.
  EXPECT_EQ(shown, (QStringList{"    Mic && <b>One</b>", "\u2713 Headset", "-", "Stop voice call"}));
  QTest::mouseClick(menu->item(3), Qt::LeftButton);
  EXPECT_EQ(calls("session_close_voice_call"), 2);
}

TEST_F(RemoteToolbarTest, CancelInTheAuditDialogKeepsTheSession) {
  // These answers together bring up the note dialog on Close. Without it the click would have no
  // Cancel to offer.
  core.localOptions["allow-ask-for-note"] = "Y";
  core.answers["session_get_audit_server_sync"] = "https://audit";
  core.answers["session_get_audit_guid"] = "G-1";
  core.answers["will_session_close_close_session"] = true;
  DesktopTabController tabs{engine, DesktopTabType::remoteScreen};
  putTabs(tabs);
  TabInfo t;
  t.key = "peer1";
  tabs.add(t);
  openToolbar();
  QTest::mouseClick(button("Close"), Qt::LeftButton);
  settle();
  // Has to be an ASSERT, since calling front() on an empty list is undefined behaviour.
  ASSERT_FALSE(page->dialogs().tags().isEmpty());
  QWidget* dlg = page->dialogs().view(page->dialogs().tags().front());
  ASSERT_NE(dlg, nullptr);
  auto* cancel = dlg->findChild<QPushButton*>("Cancel");
  ASSERT_NE(cancel, nullptr);
  QTest::mouseClick(cancel, Qt::LeftButton);
  settle();
  EXPECT_EQ(tabs.length(), 1);
}

TEST_F(RemoteToolbarTest, ThePointerOverAnOpenMenuBecomesTheLastPointerPosition) {
  RemotePage::Args a;
  a.installInput = installRemotePageInput;
  openToolbar("Mac OS", std::move(a));
  auto* chat = dynamic_cast<IconSubmenuButton*>(button("Chat"));
  ASSERT_NE(chat, nullptr);
  chat->openMenu();
  QPushButton* item = chat->menu()->item(0);
  // One physical point in two systems: (3, 4) inside the menu item becomes a global position, and
  // the expected value is that global position mapped into the picture.
  const QPoint global = item->mapToGlobal(QPoint(3, 4));
  QMouseEvent move(QEvent::MouseMove, QPointF(3, 4), QPointF(global), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  // Sent straight to the item and handled before the call returns, so the result can be read at
  // once without settling.
  QApplication::sendEvent(item, &move);
  EXPECT_EQ(page->ffi().input->lastPointerPos(), QPointF(page->view().imageSurface()->mapFromGlobal(global)));
  chat->menu()->close();
}

// The session shortcuts reach the real window: the core names the action,
// the page's own chat, recording, voice call, pin, displays and tabs act.
TEST_F(RemoteToolbarTest, SessionShortcutsDriveTheWindowsOwnParts) {
  DesktopTabController tabs{engine, DesktopTabType::remoteScreen};
  putTabs(tabs);
  for (const char* key : {"peer1", "other"}) {
    TabInfo t;
    t.key = key;
    tabs.add(t);
  }
  tabs.jumpTo(0, false);
  RemotePage::Args a;
  a.installInput = installRemotePageInput;
  // The tab actions at the end work on this controller, so the page must be given it when it
  // opens.
  a.tabController = &tabs;
  openToolbar("Mac OS", std::move(a));
  peerDisplays({display(0, 0, 1920, 1080), display(1920, 0, 1920, 1080)});
  // Plays the core's part: an event names the action, and settle() lets deferred work such as
  // removing a closed window finish before the checks.
  const auto fire = [&](const char* action) {
    page->ffi().onEvent(QJsonObject{{"name", "shortcut_triggered"}, {"action", action}});
    settle();
  };
  const auto chatWindow = [&] { return page->widget()->findChild<DraggableChatWindow*>("chatWindow"); };
  fire("toggle_chat");
  EXPECT_NE(chatWindow(), nullptr);
  fire("toggle_chat");
  EXPECT_EQ(chatWindow(), nullptr);
  // Counted beforehand, because opening the page may already have asked for pictures; only the
  // increase is tested.
  const int refreshes = calls("session_refresh");
  fire("toggle_recording");
  EXPECT_EQ(calls("session_refresh"), refreshes + 1);  // a start asks for a whole picture first
  ASSERT_EQ(calls("session_record_screen"), 1);
  EXPECT_EQ(core.argsOf("session_record_screen")[0], (QVariantList{page->ffi().sessionIdBytes(), true}));
  // While waiting, the toggle has to end the call instead of requesting another, so the request
  // count stays at 0.
  toolbar->setVoiceCallState(VoiceCallState::waitingForResponse);
  fire("toggle_voice_call");
  EXPECT_EQ(calls("session_close_voice_call"), 1);
  EXPECT_EQ(calls("session_request_voice_call"), 0);
  fire("pin_toolbar");
  EXPECT_TRUE(page->toolbar().pin());
  EXPECT_NE(button("Unpin Toolbar"), nullptr);
  fire("switch_display_next");
  ASSERT_EQ(calls("session_switch_display"), 1);
  // With two displays and the first one current, the next is index 1, passed as a list of one.
  EXPECT_EQ(core.argsOf("session_switch_display")[0].value(2).toList(), QVariantList{1});
  fire("switch_tab_next");
  EXPECT_EQ(tabs.selected(), 1);
  // The previous step selected "other", yet "peer1" is the tab that goes: the action applies to
  // the session it came from and not to the selected tab.
  fire("close_tab");  // no note is asked: the tab goes
  EXPECT_EQ(tabs.indexOf("peer1"), -1);
}

// Over a picture larger than the view the canvas follows the mouse.
TEST_F(RemoteToolbarTest, TheCanvasFollowsTheMouseOverALargePicture) {
  RemotePage::Args a;
  a.installInput = installRemotePageInput;
  openToolbar("Mac OS", std::move(a));
  peerDisplays({display(0, 0, 3840, 2160)});
  // At original size the 3840x2160 picture is larger than the view, which leaves the canvas room
  // to move.
  page->canvasModel().setStoredViewStyle(QStringLiteral("original"), std::nullopt);
  page->canvasModel().updateViewStyle(false);
  settle();
  // The canvas must have been laid out first; the next test covers a hover that arrives before
  // that.
  ASSERT_GT(page->canvasModel().size().width(), 0);
  const double before = page->canvasModel().x();
  QWidget* image = page->view().imageSurface();
  QMouseEvent hover(QEvent::MouseMove, QPointF(300, 200), image->mapToGlobal(QPointF(300, 200)), Qt::NoButton,
                    Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(image, &hover);
  EXPECT_NE(page->canvasModel().x(), before);
}

// A hover before the first picture lays the view out leaves the canvas where
// it is, so the click that follows still lands on the peer's display.
TEST_F(RemoteToolbarTest, AHoverBeforeTheFirstPictureLeavesTheCanvasInPlace) {
  RemotePage::Args a;
  a.installInput = installRemotePageInput;
  openToolbar("Mac OS", std::move(a));
  peerDisplays({display(0, 0, 3840, 2160)});
  settle();
  // Unlike the test above, the view style is never applied, so the canvas has no valid size when
  // the hover arrives.
  ASSERT_FALSE(page->canvasModel().size().isValid());
  const QPointF before(page->canvasModel().x(), page->canvasModel().y());
  QWidget* image = page->view().imageSurface();
  QMouseEvent hover(QEvent::MouseMove, QPointF(300, 200), image->mapToGlobal(QPointF(300, 200)), Qt::NoButton,
                    Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(image, &hover);
  EXPECT_EQ(QPointF(page->canvasModel().x(), page->canvasModel().y()), before);
}

// A drag gathers the other session windows' coordinates from those windows.
TEST_F(RemoteToolbarTest, ADragAsksTheOtherSessionWindowsForTheirCoordinates) {
  RemotePage::Args a;
  a.installInput = installRemotePageInput;
  openToolbar("Mac OS", std::move(a));
  RemoteWindowCoords other;
  // The other window is this one's frame moved 1500 to the right, which is why the expected
  // relative offset is exactly (1500, 0).
  other.windowRect = QRectF(window->frameGeometry()).translated(1500, 0);
  other.remoteRect = QRectF(1920, 0, 1920, 1080);
  hostWindow.subWindows = {3, 5, 6};  // this window is 3; 6 shows no remote picture
  // Only window 5 answers with coordinates. An empty answer, as from 6, must be left out, so the
  // result holds one entry.
  hostWindow.methodAnswer = [&](int target, const QString& method, const QVariant&) -> QVariant {
    if (method != "remote_window_coords" || target != 5) return {};
    return QString::fromUtf8(QJsonDocument(other.toJson()).toJson(QJsonDocument::Compact));
  };
  QWidget* image = page->view().imageSurface();
  QTest::mousePress(image, Qt::LeftButton, Qt::NoModifier, {100, 100});
  // The move carries the left button as held, following the press above; that is what makes it a
  // drag and not a hover.
  QMouseEvent drag(QEvent::MouseMove, QPointF(120, 100), image->mapToGlobal(QPointF(120, 100)), Qt::LeftButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(image, &drag);
  const auto& coords = page->ffi().input->otherWindowCoords();
  ASSERT_EQ(coords.size(), 1u);
  EXPECT_EQ(coords[0].relativeOffset, QPointF(1500, 0));
  EXPECT_EQ(coords[0].remoteRect, other.remoteRect);
  QTest::mouseRelease(image, Qt::LeftButton, Qt::NoModifier, {120, 100});
}

// The remote window's tab bar holds the relative-mode hint of its selected tab.
TEST_F(RemoteToolbarTest, TheRemoteWindowsTabBarShowsTheRelativeModeHint) {
  auto content = makeSessionWindowContent(engine, "remote", {{"id", "peer9"}});
  ASSERT_NE(content, nullptr);
  // Built without a parent, so nothing else owns it and the unique_ptr has to delete it.
  std::unique_ptr<QWidget> view(content->buildView(nullptr));
  auto* hint = view->findChild<RelativeMouseModeHint*>("relative_mouse_hint");
  ASSERT_NE(hint, nullptr);
  // The view is never shown, so isVisible() would be false in either case. isVisibleTo() asks
  // whether the chip would show if its hint did.
  const auto shown = [&] { return hint->findChild<QWidget*>("relative_mouse_hint_chip")->isVisibleTo(hint); };
  EXPECT_FALSE(shown());
  engine.stateGlobal().setRelativeMouseModeState("peer9", true);
  EXPECT_TRUE(shown());
  // The pages are detached before the view is destroyed. The other tests that build this content
  // keep the same order.
  content->detachPages();
  view.reset();
}

// While the peer has not answered, the remote window shows "Connecting..."
// over its black picture, where a person sees it.
TEST_F(RemoteToolbarTest, TheRemoteWindowShowsConnectingWhileThePeerHasNotAnswered) {
  auto content = makeSessionWindowContent(engine, "remote", {{"id", "peer9"}});
  ASSERT_NE(content, nullptr);
  auto* lay = new QVBoxLayout(window.get());
  lay->setContentsMargins(0, 0, 0, 0);
  QWidget* view = content->buildView(window.get());
  lay->addWidget(view);
  window->resize(1000, 700);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  settle();
  // A label covered by a sibling still reports itself visible, so the text and isVisible() alone
  // would not prove that a person can read it.
  const auto shownText = [&]() -> QLabel* {
    for (auto* l : window->findChildren<QLabel*>()) {
      if (l->text() != "Connecting..." || !l->isVisible() || l->visibleRegion().isEmpty()) continue;
      // Nothing covers it: the widget the window has at its middle is the label.
      const QPoint mid = l->mapTo(window.get(), l->rect().center());
      if (window->childAt(mid) == l) return l;
    }
    return nullptr;
  };
  EXPECT_NE(shownText(), nullptr);
  clock.advance(30000);  // a slow peer: still there
  settle();
  EXPECT_NE(shownText(), nullptr);
  content->detachPages();
  // The window belongs to the fixture and outlives the local content, so the view is deleted here
  // instead of being left to its parent.
  delete view;
}

TEST(ToolbarMenuItems, OnlyItemsThatCloseTheMenuResendThePointer) {
  int refreshes = 0, actions = 0;
  auto dismiss = [&] { ++refreshes; };
  QWidget overlay;
  overlay.resize(400, 400);
  // The entries differ in one respect each: no action at all, an action that keeps the menu open,
  // and an action that closes it. All three get the same dismiss callback, so its count shows
  // which of them used it.
  std::vector<MenuEntry> entries = {
      menuButton("Disabled", {}, dismiss),
      rdoMenuButton("Stays open", false, [&] { ++actions; }, false, dismiss),
      rdoMenuButton("Closes", false, [&] { ++actions; }, true, dismiss),
  };
  for (int i = 0; i < 3; ++i) {
    auto* menu = new PopupMenu(entries, &overlay);
    menu->popupAt({0, 0});
    QTest::mouseClick(menu->item(i), Qt::LeftButton);
    // No event loop is running, and deferred deletes are not handled by a plain processing pass,
    // so they are requested by type here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (i < 2) {
      EXPECT_EQ(refreshes, 0) << i;
    }
    if (i == 1) menu->close();  // it stayed open
  }
  // Traced: the first click does nothing, the second runs its action, the third runs its action
  // and dismisses. That gives 2 actions and 1 refresh, and also shows that the close() by hand
  // above did not refresh.
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(actions, 2);
}

TEST(ToolbarMenuItems, EdgeThicknessStopsAtItsEnds) {
  std::vector<double> seen;
  EdgeThicknessControl c(60, [&](double v) { seen.push_back(v); });
  c.resize(300, 30);
  // One step below the range gives 20 and one step above it gives 150. The callback receives the
  // limited values, and the starting 60 is not reported, so it sees exactly 20 and 150.
  c.setValue(19);
  EXPECT_EQ(c.value(), 20);
  EXPECT_EQ(c.thumbText(), "20px");
  EXPECT_EQ(c.thumbRect().size(), QSize(52, 24));
  c.setValue(151);
  EXPECT_EQ(c.value(), 150);
  EXPECT_EQ(c.thumbText(), "150px");
  EXPECT_EQ(seen, (std::vector<double>{20, 150}));
}

// The remote window's tab bar as a person uses it: the plus brings the main
// window up for a new connection, a right-click on a tab whose peer has
// answered opens its menu, and with two tabs the bar's own close control
// asks before it ends both sessions.
TEST_F(RemoteToolbarTest, TheRemoteWindowsTabBarHasThePlusTheTabMenuAndAsksBeforeClosingTwoTabs) {
  // The id 4 must match the windowId passed to the content, since the test later reaches this
  // window through the handler registered under 4.
  becomeSessionWindow(4, WindowType::RemoteDesktop, DesktopType::remote);
  auto content = makeSessionWindowContent(engine, "remote", {{"id", "peer9"}, {"windowId", 4}});
  ASSERT_NE(content, nullptr);
  auto* lay = new QVBoxLayout(window.get());
  lay->setContentsMargins(0, 0, 0, 0);
  QWidget* tabs = content->buildView(window.get());
  lay->addWidget(tabs);
  window->resize(1000, 700);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  settle();
  const auto tabItem = [&](const QString& key) -> QWidget* {
    for (QWidget* w : tabs->findChildren<QWidget*>("tabItem")) {
      if (w->property("tabKey").toString() == key) return w;
    }
    return nullptr;
  };
  // A popup menu is a top-level window, so it is searched for among those. The press must return
  // while the menu is up; a menu run with a blocking exec() would hang the test here.
  const auto openMenu = [&]() -> QMenu* {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) return m;
    }
    return nullptr;
  };

  auto* plus = tabs->findChild<QToolButton*>("addButton");
  ASSERT_NE(plus, nullptr);
  QTest::mouseClick(plus, Qt::LeftButton);
  EXPECT_EQ(hostWindow.calls.filter("main_window_on_top").size(), 1);

  ASSERT_NE(tabItem("peer9"), nullptr);
  QTest::mousePress(tabItem("peer9"), Qt::RightButton, Qt::NoModifier, {10, 10});
  EXPECT_EQ(openMenu(), nullptr);  // no peer info yet
  // The displays and features travel as JSON text inside the JSON object, hence the escaped
  // quotes.
  const QJsonObject info{{"name", "peer_info"}, {"version", "1.5.5"}, {"username", "u"}, {"hostname", "h"},
                         {"platform", "Linux"}, {"current_display", "0"}, {"features", "{}"},
                         {"displays", "[{\"x\":0,\"y\":0,\"width\":800,\"height\":600}]"}};
  stream({0, QString(QJsonDocument(info).toJson(QJsonDocument::Compact))});
  settle();
  QTest::mousePress(tabItem("peer9"), Qt::RightButton, Qt::NoModifier, {10, 10});
  QMenu* menu = openMenu();
  ASSERT_NE(menu, nullptr);
  QStringList entries;
  for (QAction* a : menu->actions()) {
    if (!a->isSeparator()) entries << a->text();
  }
  EXPECT_TRUE(entries.contains("Hide Toolbar")) << entries.join("|").toStdString();
  EXPECT_TRUE(entries.contains("Close")) << entries.join("|").toStdString();
  menu->close();
  settle();

  // Checked first, because operator[] would insert an empty handler for a missing id and the call
  // would then fail.
  ASSERT_TRUE(hostWindow.handlers.count(4));
  hostWindow.handlers[4]("new_remote_desktop", QStringLiteral(R"({"id":"peer8"})"), 0);
  settle();
  ASSERT_NE(tabItem("peer8"), nullptr);
  QTest::mousePress(tabItem("peer9"), Qt::RightButton, Qt::NoModifier, {10, 10});
  menu = openMenu();
  ASSERT_NE(menu, nullptr);
  QAction* move = menu->findChild<QAction*>("Move tab to new window");
  ASSERT_NE(move, nullptr);
  move->trigger();
  menu->close();
  settle();
  // The move is a request sent to target 0, and the fake host does not act on it, so both tabs are
  // still there for the closing checks below.
  EXPECT_EQ(hostWindow.calls.filter("0 move_tab_to_new_window").size(), 1) << hostWindow.calls.join("|").toStdString();
  auto* close = tabs->findChild<QToolButton*>("windowClose");
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton);
  settle();
  ASSERT_EQ(dialogs->tags().size(), 1);  // "Disconnect all devices?"
  QTest::mouseClick(UiFixture::button(dialogs->tags()[0], "Cancel"), Qt::LeftButton);
  settle();
  // Cancel must leave both tabs and the window as they were, and the close control must ask again
  // on the next click.
  EXPECT_NE(tabItem("peer9"), nullptr);
  EXPECT_NE(tabItem("peer8"), nullptr);
  EXPECT_FALSE(controls.hidden);
  QTest::mouseClick(close, Qt::LeftButton);
  settle();
  ASSERT_EQ(dialogs->tags().size(), 1);
  QTest::mouseClick(UiFixture::button(dialogs->tags()[0], "OK"), Qt::LeftButton);
  settle();
  EXPECT_EQ(tabItem("peer9"), nullptr);
  EXPECT_EQ(tabItem("peer8"), nullptr);
  // Confirming removes both tabs and hides the window, which is why the view can still be taken
  // down by hand afterwards.
  EXPECT_TRUE(controls.hidden);
  content->detachPages();
  delete tabs;
}

}  // namespace
}  // namespace veltrano::ui::testing
