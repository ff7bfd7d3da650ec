// The connection-manager window's widgets over a recording core: the cards
// of the clients, the click check against the peer's injected clicks, the
// side page's layout.
#include <QJsonArray>
#include <QJsonDocument>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include "tests/ui/hostile_texts.hpp"
#include "tests/ui/cm_fixture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/avatar.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/desktop/pages/server_page.hpp"
#include "ui/desktop/widgets/chat_page.hpp"
#include "ui/models/chat_model.hpp"
#include "ui/desktop/widgets/connection_card.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/session_event_dispatch.hpp"
#include "ui/desktop/widgets/permission_icons.hpp"

namespace veltrano::ui::testing {
namespace {

TEST_F(CmWindowTest, APressRightAfterThePeersClickDoesNothingUnlessRemoteChangesAreAllowed) {
  core.options["approve-mode"] = "click";
  page->server().updatePasswordModel();
  add(client(3));
  core.answers["cm_get_click_time"] = static_cast<double>(clock.nowMs() - 100);
  press(button(3, "Accept"));
  EXPECT_TRUE(core.argsOf("cm_login_res").empty());

  core.localOptions["allow-remote-cm-modification"] = "Y";
  QTest::mouseClick(button(3, "Accept"), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.argsOf("cm_login_res").size(), 1u);
}

TEST_F(CmWindowTest, AcceptAuthorisesMinimisesAndStartsTheClockAtZero) {
  core.options["approve-mode"] = "click";
  page->server().updatePasswordModel();
  settle();
  add(client(3));
  EXPECT_EQ(buttons(3), (QStringList{"Accept", "Cancel"}));
  EXPECT_EQ(card(3)->findChild<QLabel*>("status")->text(), "Request access to your device...");
  core.answers["cm_get_click_time"] = static_cast<double>(clock.nowMs() - 1000);
  press(button(3, "Accept"));
  EXPECT_EQ(core.argsOf("cm_login_res").back(), (QVariantList{3, true}));
  EXPECT_TRUE(page->server().clients()[0]->authorized);
  EXPECT_TRUE(controls.calls.contains("minimize"));
  EXPECT_EQ(card(3)->findChild<QLabel*>("status")->text(), "Connected 00:00:00");
  EXPECT_EQ(buttons(3), QStringList{"Disconnect"});
  clock.advance(2000);
  EXPECT_EQ(card(3)->findChild<QLabel*>("status")->text(), "Connected 00:00:02");
}

TEST_F(CmWindowTest, ButtonSetsFollowApproveModeAndState) {
  core.options["approve-mode"] = "password";
  page->server().updatePasswordModel();
  settle();
  add(client(1));
  EXPECT_EQ(buttons(1), QStringList{"Cancel"});

  Client c = client(2);
  c.authorized = true;
  c.fromSwitch = c.incomingVoiceCall = true;
  add(c);
  EXPECT_EQ(buttons(2), (QStringList{"Accept", "Dismiss", "Switch Sides", "Disconnect"}));
  page->server().onEvent("on_client_remove", {{"id", "2"}, {"close", "false"}});
  settle();
  EXPECT_EQ(buttons(2), QStringList{"Close"});
  EXPECT_TRUE(permissions(2).isEmpty());
  // Close on the last disconnected card closes the window.
  core.answers["cm_get_clients_length"] = 0;
  core.answers["cm_get_click_time"] = 0.0;
  press(button(2, "Close"));
  EXPECT_EQ(core.argsOf("cm_remove_disconnected_connection").size(), 1u);
  EXPECT_TRUE(closed);
}

// Keys the peer types go to the focused widget: nothing in the card column
// takes focus, waiting or connected, so Tab and Space work no button or
// permission; with remote changes allowed the buttons take focus again.
TEST_F(CmWindowTest, NothingInTheCardColumnTakesKeyboardFocusUnlessRemoteChangesAreAllowed) {
  core.options["approve-mode"] = "click";
  core.answers["cm_get_click_time"] = 0.0;
  const auto focusable = [](DesktopServerPage& p) {
    QStringList out;
    for (auto* w : p.findChild<QWidget*>("cmCardColumn")->findChildren<QWidget*>())
      if (w->focusPolicy() != Qt::NoFocus) out << w->metaObject()->className() + QString(":") + w->objectName();
    return out;
  };
  page->server().updatePasswordModel();
  settle();
  add(client(3));
  page->show();
  settle();
  EXPECT_EQ(focusable(*page), QStringList{});
  for (int i = 0; i < 12; ++i) {
    QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : page.get();
    QTest::keyClick(to, i % 3 == 2 ? Qt::Key_Space : Qt::Key_Tab);
    drain();
  }
  EXPECT_TRUE(core.argsOf("cm_switch_permission").empty());
  EXPECT_TRUE(core.argsOf("cm_login_res").empty());
  Client on = client(4);
  on.authorized = true;
  add(on);
  EXPECT_EQ(focusable(*page), QStringList{});

  core.localOptions["allow-remote-cm-modification"] = "Y";
  DesktopServerPage allowed(engine);
  allowed.server().window.onTop = allowed.server().window.show = [] {};
  allowed.server().updatePasswordModel();
  settle();
  allowed.server().onEvent("add_connection", {{"client", text(client(5).toJson())}});
  allowed.show();
  settle();
  EXPECT_TRUE(focusable(allowed).contains("QPushButton:Accept"));
}

// The header of a connected card at the window's width: the status line with
// its clock is shown whole beside the chat or file button of every kind.
TEST_F(CmWindowTest, TheConnectedClockIsShownWholeBesideTheChatButton) {
  page->show();
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file);
    Client c = client(file ? 8 : 7, "Root");
    c.peerId = "127691189";
    c.authorized = true;
    c.isFileTransfer = file;
    add(c);
    const int id = c.id;
    auto* chat = card(id)->findChild<QToolButton*>("chatButton");
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->accessibleName(), file ? "Transfer file" : "Chat");
    clock.advance(17000);
    drain();
    page->setSidePageOpen(true);
    page->resize(kCmWidthWithSidePage, kCmHeight);
    drain();
    ASSERT_LE(card(id)->width(), kCmWidth);
    EXPECT_LE(card(id)->minimumSizeHint().width(), card(id)->width());
    auto* status = card(id)->findChild<QLabel*>("status");
    EXPECT_EQ(status->text(), "Connected 00:00:17");
    const QRect need = status->fontMetrics().boundingRect(QRect(0, 0, status->width(), 1 << 20), Qt::TextWordWrap,
                                                          status->text());
    EXPECT_LE(need.width(), status->width());
    EXPECT_LE(need.height(), status->height());
    EXPECT_LE(status->mapTo(page.get(), QPoint(status->width(), 0)).x(), chat->mapTo(page.get(), QPoint(0, 0)).x());
  }
}

// Closing one card makes the window reload the list from the core: the
// other connection's clock goes on from where it was, not from zero.
TEST_F(CmWindowTest, AReloadOfTheClientsKeepsEachConnectedClock) {
  Client a = client(3), b = client(4);
  a.authorized = b.authorized = true;
  add(a);
  clock.advance(5000);
  add(b);
  clock.advance(2000);
  drain();
  core.answers["cm_get_clients_state"] = QString::fromUtf8(QJsonDocument(QJsonArray{a.toJson()}).toJson());
  page->server().updateClientState();
  drain();
  ASSERT_EQ(page->server().clients().size(), 1u);
  EXPECT_EQ(card(3)->findChild<QLabel*>("status")->text(), "Connected 00:00:07");
  clock.advance(1000);
  EXPECT_EQ(card(3)->findChild<QLabel*>("status")->text(), "Connected 00:00:08");
}

// The window's close button mid-session, or the window manager's close:
// every connection is closed and the process asked to end, not only hidden.
TEST_F(CmWindowTest, ClosingTheWindowClosesEveryConnectionAndEndsTheProcess) {
  for (const bool byButton : {true, false}) {
    SCOPED_TRACE(byButton);
    auto p = std::make_unique<DesktopServerPage>(engine);
    p->server().window.onTop = p->server().window.show = p->server().window.hide = [] {};
    p->resize(kCmWidth, kCmHeight);
    Client c = client(byButton ? 3 : 4);
    c.authorized = true;
    p->server().onEvent("add_connection", {{"client", text(c.toJson())}});
    p->show();
    drain();
    core.calls.clear();
    hostWindow.calls.clear();
    if (byButton) {
      QToolButton* close = nullptr;
      for (auto* b : p->findChildren<QToolButton*>("windowClose"))
        if (b->isVisible()) close = b;
      ASSERT_NE(close, nullptr);
      QTest::mouseClick(close, Qt::LeftButton);
    } else {
      p->findChild<DesktopTab*>()->handleWindowEvent("close");
    }
    drain();
    EXPECT_EQ(core.argsOf("cm_close_connection"), std::vector<QVariantList>{{c.id}});
    EXPECT_TRUE(hostWindow.calls.contains("platform terminate")) << hostWindow.calls.join("; ").toStdString();
  }
}

TEST_F(CmWindowTest, PermissionBoardsByClientKind) {
  core.answers["main_supported_privacy_mode_impls"] = QString("[]");
  Client remote = client(1);
  add(remote);
  EXPECT_EQ(permissions(1), (QStringList{"keyboard", "clipboard", "audio", "file", "restart", "recording"}));
  Client camera = client(2);
  camera.isViewCamera = true;
  add(camera);
  EXPECT_EQ(permissions(2), (QStringList{"audio", "recording"}));
  Client file = client(3);
  file.isFileTransfer = true;
  add(file);
  EXPECT_TRUE(permissions(3).isEmpty());
  EXPECT_EQ(card(3)->findChild<QLabel*>("kind")->text(), "Transfer file");
  Client forward = client(4);
  forward.portForward = "<b>10.0.0.1:22</b>";
  add(forward);
  EXPECT_TRUE(permissions(4).isEmpty());
  auto* pf = card(4)->findChild<QLabel*>("portForward");
  EXPECT_EQ(pf->text(), "Port Forward: <b>10.0.0.1:22</b>");
  EXPECT_EQ(pf->textFormat(), Qt::PlainText);
}

TEST_F(CmWindowTest, APermissionIconShowsWhatTheCoreHoldsAfterTheSwitch) {
  add(client(1));
  core.answers["cm_get_click_time"] = 0.0;
  auto* box = card(1)->findChild<QToolButton*>("perm_clipboard");
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->isChecked());
  // The core refuses: its record keeps the permission off.
  Client held = client(1);
  core.answers["cm_get_clients_state"] = QString("[%1]").arg(text(held.toJson()));
  press(box);
  settle();
  EXPECT_EQ(core.argsOf("cm_switch_permission").back(), (QVariantList{1, "clipboard", true}));
  box = card(1)->findChild<QToolButton*>("perm_clipboard");
  EXPECT_FALSE(box->isChecked());
  EXPECT_FALSE(page->server().clients()[0]->clipboard);
  // The core takes it.
  held.clipboard = true;
  core.answers["cm_get_clients_state"] = QString("[%1]").arg(text(held.toJson()));
  press(box);
  settle();
  EXPECT_TRUE(card(1)->findChild<QToolButton*>("perm_clipboard")->isChecked());

  // "N" leaves the icons showing their state without taking taps.
  core.buildinOptions["enable-perm-change-in-accept-window"] = "N";
  emit page->server().changed();
  settle();
  EXPECT_FALSE(card(1)->findChild<QToolButton*>("perm_keyboard")->isEnabled());
  EXPECT_TRUE(card(1)->findChild<QToolButton*>("perm_keyboard")->isChecked());
}

// Every permission button carries its own white picture over its colour.
TEST_F(CmWindowTest, EachPermissionButtonShowsItsOwnPicture) {
  core.answers["main_supported_privacy_mode_impls"] = "[[\"x\",\"y\"]]";
  add(client(1));
  const QStringList names = permissions(1);
  ASSERT_EQ(names.size(), 7) << names.join(",").toStdString();
  std::vector<QImage> shots;
  for (const QString& name : names) {
    auto* b = card(1)->findChild<QToolButton*>("perm_" + name);
    const QImage shot = b->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int white = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) white += qGray(shot.pixel(x, y)) > 230;
    EXPECT_GT(white, 20) << name.toStdString();
    for (const QImage& other : shots) EXPECT_NE(shot, other) << name.toStdString();
    shots.push_back(shot);
  }
  EXPECT_TRUE(permissionIcon("unknown").isNull());
}

TEST_F(CmWindowTest, HostilePeerTextsShowAsPlainTextAndAHugeAvatarAsTheLetter) {
  Client c = client(1, "<img src=x>Eve");
  c.peerId = "<a href='x'>1</a>";
  c.avatar = "data:image/png;base64," + QString(2 * 1024 * 1024, 'A');
  add(c);
  auto* name = card(1)->findChild<QLabel*>("name");
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  EXPECT_EQ(name->text(), "<img src=x>Eve");
  EXPECT_EQ(card(1)->findChild<QLabel*>("peerId")->text(), "(<a href='x'>1</a>)");
  EXPECT_FALSE(card(1)->findChild<AvatarView*>("avatar")->hasImage());
  EXPECT_EQ(card(1)->findChild<QLabel*>("avatarFallback")->text(), "<");
  add(client(2, ""));
  EXPECT_EQ(card(2)->findChild<QLabel*>("avatarFallback")->text(), "?");
}

// A peer's avatar address is fetched only once the client is authorised,
// only from the configured API server, once however often the card is
// rebuilt, and with the picture's cap on the body; a data text needs no fetch.
TEST_F(CmWindowTest, AnAvatarIsFetchedOnlyAfterAcceptFromTheApiServerAndOnce) {
  core.answers["main_get_api_server"] = QString("https://api.mine.example");
  struct Case {
    const char* why;
    QString avatar;
    bool authorized;
    int fetches;
  };
  const std::vector<Case> cases = {
      {"a stranger before anyone accepted", "https://api.mine.example/avatar/1.png", false, 0},
      {"an accepted client on the API server", "https://api.mine.example/avatar/1.png", true, 1},
      {"an address in the LAN", "http://192.168.1.1/admin", true, 0},
      {"another port of the API host", "https://api.mine.example:8443/a.png", true, 0},
      {"a data text", "data:image/png;base64,AAAA", true, 0},
  };
  int id = 30;
  for (const Case& c : cases) {
    core.calls.clear();
    Client client1 = client(++id);
    client1.avatar = c.avatar;
    client1.authorized = c.authorized;
    for (int rebuild = 0; rebuild < 3; ++rebuild) add(client1);  // repeated login requests rebuild the card
    drain();
    const auto fetches = core.argsOf("main_ux_http_request");
    EXPECT_EQ(int(fetches.size()), c.fetches) << c.why;
    EXPECT_TRUE(core.argsOf("main_http_request").empty()) << c.why;
    for (const auto& f : fetches) EXPECT_EQ(f.value(4).toULongLong(), qulonglong(kMaxAvatarBytes)) << c.why;
  }
  // The stranger of the first case is accepted: now its avatar is fetched, once.
  core.calls.clear();
  Client accepted = client(31);
  accepted.avatar = cases[0].avatar;
  accepted.authorized = true;
  add(accepted);
  add(accepted);
  drain();
  EXPECT_EQ(core.argsOf("main_ux_http_request").size(), 1u);
}

// The peer's name and ID on its card, its tab and the chat's list of
// conversations pass the one filter of foreign texts.
TEST_F(CmWindowTest, HostileNamesShowOnOneLineInStoredOrderAndBounded) {
  int id = 10;
  for (const HostileText& h : hostileTexts()) {
    Client c = client(++id, h.text);
    c.peerId = h.text;
    add(c);
    page->onCmEvent("chat_server_mode", {{"id", QString::number(id)}, {"text", "hi"}});
    drain();
    ASSERT_NE(card(id), nullptr) << h.why;
    const QString name = card(id)->findChild<QLabel*>("name")->text();
    const QString peerId = card(id)->findChild<QLabel*>("peerId")->text();
    expectPlainLine(name, 256, h);
    expectPlainLine(peerId, 258, h);
    if (!h.shown.isEmpty()) {
      // The name may be elided to the card's width; the filter's frame of a
      // line that would turn may hold the brackets too.
      const QString shown = unframed(h.shown), plain = unframed(name);
      EXPECT_TRUE(plain == shown || (plain.endsWith(QChar(0x2026)) && shown.startsWith(plain.chopped(1)))) << h.why;
      EXPECT_EQ(unframed(peerId), "(" + shown + ")") << h.why;
    }
    for (auto* item : page->findChildren<QWidget*>("tabItem")) {
      if (item->property("tabKey").toString() != QString::number(id)) continue;
      expectPlainLine(item->findChild<QLabel*>("tabLabel")->text(), 256, h);
      expectPlainToolTip(item->findChild<QLabel*>("tabLabel")->toolTip(), h);
    }
  }
  auto* conversations = page->findChild<QComboBox*>("conversations");
  ASSERT_NE(conversations, nullptr);
  ASSERT_GE(conversations->count(), int(hostileTexts().size()));
  for (int i = 0; i < conversations->count(); ++i)
    expectPlainLine(conversations->itemText(i), 256, {"a conversation's name", conversations->itemText(i), {}});
}

// A controlling peer's chat lines and its ID in the window title pass the
// filter too: lines kept, each plain, in stored order, capped.
TEST_F(CmWindowTest, HostileChatLinesAndTitlesShowPlainInStoredOrder) {
  page->setParent(window.get());  // the title is the window's
  int id = 50;
  for (const HostileText& h : hostileTexts()) {
    Client c = client(++id, "Eve");
    c.peerId = h.text;
    add(c);
    page->server().tabController().jumpToByKey(QString::number(id));
    page->onCmEvent("chat_server_mode", {{"id", QString::number(id)}, {"text", h.text}});
    drain();
    const QString title = window->windowTitle();
    expectPlainLine(title, kMaxTitleLabel + 1 + QString(" - ").size() + engine.appName().size(), h);
    if (!h.shown.isEmpty()) {
      EXPECT_EQ(title, h.shown + " - " + engine.appName()) << h.why;
    }
    auto* chat = page->findChild<ChatPage*>();
    ASSERT_NE(chat, nullptr) << h.why;
    const QStringList bubbles = chat->bubbleTexts();
    ASSERT_FALSE(bubbles.isEmpty()) << h.why;
    expectPlainLines(bubbles.back(), kMaxChatText, h);
    if (!h.shown.isEmpty() && !h.text.contains('\n')) {
      EXPECT_EQ(bubbles.back(), h.shown) << h.why;
    }
  }
  page->setParent(nullptr);
}

TEST_F(CmWindowTest, WaitingWithoutClientsAndTheColumnsWithTheSidePageOpen) {
  EXPECT_TRUE(page->findChild<QWidget*>("cmWaiting")->isVisibleTo(page.get()));
  EXPECT_EQ(page->findChild<QLabel*>("waitingText")->text(), "Waiting");
  Client c = client(1);
  c.authorized = true;
  add(c);
  EXPECT_FALSE(page->findChild<QWidget*>("cmWaiting")->isVisibleTo(page.get()));

  EXPECT_EQ(cmColumns(680).card, 280);
  EXPECT_EQ(cmColumns(680).side, 400);
  EXPECT_EQ(cmColumns(700).card, 300);
  EXPECT_EQ(cmColumns(300).side, 0);
  page->show();
  page->setSidePageOpen(true);
  page->resize(680, kCmHeight);
  settle();
  EXPECT_EQ(page->findChild<QWidget*>("cmCardColumn")->width(), 280);
  EXPECT_EQ(page->findChild<QWidget*>("cmSidePage")->parentWidget()->width(), 400);
}

TEST_F(CmWindowTest, PointerMovementKeepsTheWindowFromMinimising) {
  Client c = client(1);
  c.authorized = true;
  add(c);
  ASSERT_TRUE(page->server().cmHiddenTimerActive());
  page->show();
  QTest::mouseMove(card(1), QPoint(20, 20));
  QMouseEvent move(QEvent::MouseMove, QPointF(20, 20), QPointF(20, 20), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(card(1), &move);
  EXPECT_FALSE(page->server().cmHiddenTimerActive());
  clock.advance(kCmMinimiseMs);
  EXPECT_FALSE(controls.calls.contains("minimize"));
}

// The window the minimise timer or the window manager iconified comes back
// when a peer writes, as the production bring-to-front does it.
TEST_F(CmWindowTest, AMessageBringsAMinimisedWindowBack) {
  page->server().window.onTop = [this] { windowOnTop(engine); };
  Client c = client(1);
  c.authorized = true;
  add(c);
  window->show();
  window->showMinimized();
  settle();
  ASSERT_TRUE(window->isMinimized());
  ASSERT_FALSE(state.isMinimized);  // nothing told the tab
  page->onCmEvent("chat_server_mode", {{"id", "1"}, {"text", "are you there?"}});
  drain();
  EXPECT_FALSE(window->isMinimized());
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(page->sidePageOpen());
}

TEST_F(CmWindowTest, TabsShowTheConnectionIdAndUnreadChatOpensTheSidePage) {
  add(client(1, "first"));
  Client second = client(2, "second");
  second.peerId = "222";  // conversations are per peer
  add(second);
  auto tabLabel = [this](int id) -> QLabel* {
    for (auto* item : page->findChildren<QWidget*>("tabItem"))
      if (item->property("tabKey").toString() == QString::number(id)) return item->findChild<QLabel*>("tabLabel");
    return nullptr;
  };
  auto badge = [this](int id) -> QLabel* {
    settle();
    for (auto* item : page->findChildren<QWidget*>("tabItem"))
      if (item->property("tabKey").toString() == QString::number(id)) return item->findChild<QLabel*>("unreadBadge");
    return nullptr;
  };
  ASSERT_NE(tabLabel(2), nullptr);
  EXPECT_EQ(tabLabel(2)->toolTip(), plainToolTip("2"));
  ASSERT_NE(badge(1), nullptr);
  EXPECT_TRUE(badge(1)->isHidden());
  EXPECT_FALSE(page->sidePageOpen());

  // A message for an unselected client while nobody types: its tab is selected and the chat opens.
  page->server().tabController().jumpTo(page->server().tabController().indexOf("2"));
  drain();
  // Through the session stream's table, as the window's model hears it.
  FFI ffi(engine.platformFFI());
  FfiModel model(engine, ffi, *dialogs);
  page->listenTo(model);
  dispatchSessionEvent(model, QString(), {{"name", "chat_server_mode"}, {"id", "1"}, {"text", "<b>hi</b>"}});
  drain();
  EXPECT_TRUE(page->sidePageOpen());
  EXPECT_EQ(page->server().tabController().tabs()[page->server().tabController().selected()].key, "1");
  ASSERT_NE(page->chat().current(), nullptr);
  EXPECT_EQ(page->chat().current()->messages.front().text, "<b>hi</b>");

  // While the user types to client 1, a message of client 2 only counts.
  auto* input = page->findChild<QWidget*>("cmSidePage")->findChild<QLineEdit*>();
  ASSERT_NE(input, nullptr);
  page->resize(kCmWidthWithSidePage, kCmHeight);
  page->show();
  QApplication::setActiveWindow(page.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));  // a hang guard only
  input->setFocus();
  ASSERT_TRUE(input->hasFocus());
  page->onCmEvent("chat_server_mode", {{"id", "2"}, {"text", "later"}});
  drain();
  EXPECT_EQ(page->server().tabController().tabs()[page->server().tabController().selected()].key, "1");
  ASSERT_NE(badge(2), nullptr);
  EXPECT_FALSE(badge(2)->isHidden());
  EXPECT_EQ(badge(2)->text(), "1");

  // Selecting it clears the count; the side page shows that client's chat.
  page->server().tabController().jumpTo(page->server().tabController().indexOf("2"));
  clock.advance(0);  // after the next frame
  drain();
  EXPECT_TRUE(badge(2)->isHidden());
  EXPECT_EQ(page->chat().currentKey().connId, 2);

  // Empty texts and unknown clients change nothing.
  page->onCmEvent("chat_server_mode", {{"id", "2"}, {"text", ""}});
  page->onCmEvent("chat_server_mode", {{"id", "x"}, {"text", "t"}});
  drain();
  EXPECT_EQ(page->chat().current()->messages.size(), 1u);
}

// A peer that reconnects gets a new connection id: the conversation so far
// goes on under it, so the first reply after the reconnect reaches the peer
// (its old card had gone, so no tab change moves the conversation).
TEST_F(CmWindowTest, AReconnectingPeersConversationGoesOnUnderItsNewConnection) {
  Client first = client(1);
  first.authorized = true;
  add(first);
  page->onCmEvent("chat_server_mode", {{"id", "1"}, {"text", "hi"}});
  drain();
  page->server().onEvent("on_client_remove", {{"id", "1"}, {"close", "true"}});  // its card is gone
  drain();
  Client again = client(3);
  again.authorized = true;
  add(again);
  drain();
  ASSERT_NE(page->chat().current(), nullptr);
  EXPECT_EQ(page->chat().currentKey().connId, 3);
  EXPECT_EQ(page->chat().current()->messages.size(), 1u);
  auto* side = page->findChild<QWidget*>("cmSidePage");
  ASSERT_NE(side, nullptr);
  auto* input = side->findChild<QLineEdit*>();
  ASSERT_NE(input, nullptr);
  input->setText("back again");
  QTest::keyClick(input, Qt::Key_Return);
  drain();
  clock.advance(kRemoteClickWindowMs);  // the send waits out the click check
  drain();
  ASSERT_FALSE(core.argsOf("cm_send_chat").empty());
  EXPECT_EQ(core.argsOf("cm_send_chat").back(), (QVariantList{3, "back again"}));
}

TEST_F(CmWindowTest, TheChatButtonTogglesTheSidePageAtTheScreensTopRight) {
  QWidget cmWindow;
  page->setParent(&cmWindow);
  cmWindow.show();
  Client c = client(1);
  c.authorized = true;
  add(c);
  core.answers["cm_get_click_time"] = 0.0;
  press(card(1)->findChild<QToolButton*>("chatButton"));
  EXPECT_TRUE(page->sidePageOpen());
  EXPECT_EQ(page->chat().currentKey().connId, 1);
  ASSERT_NE(page->findChild<ChatPage*>(), nullptr);
  const QRect area = cmWindow.screen()->availableGeometry();
  EXPECT_EQ(cmWindow.size(), QSize(kCmWidthWithSidePage, kCmHeight));
  EXPECT_EQ(cmWindow.frameGeometry().topRight(), area.topRight());

  press(card(1)->findChild<QToolButton*>("chatButton"));
  EXPECT_FALSE(page->sidePageOpen());
  EXPECT_EQ(cmWindow.size(), QSize(kCmWidth, kCmHeight));
  EXPECT_EQ(cmWindow.frameGeometry().topRight(), area.topRight());

  // Opening reads the client's chat; a toggle asked for meanwhile (here from
  // the signal of that unread reset) answers false and changes nothing.
  page->server().clients()[0]->unreadChatMessageCount = 2;
  std::optional<bool> nested;
  QObject::connect(&page->server(), &ServerModel::changed, &cmWindow, [&] {
    if (!nested) nested = page->toggleCMSidePage();
  });
  EXPECT_TRUE(page->toggleCMChatPage({c.peerId, c.id}));
  EXPECT_EQ(nested, std::optional<bool>(false));
  EXPECT_TRUE(page->sidePageOpen());
  EXPECT_EQ(page->server().clients()[0]->unreadChatMessageCount, 0);
  page->setParent(nullptr);
}

TEST_F(CmWindowTest, TheChatSendsOnlyAfterTheClickCheckAndWhileNothingChanged) {
  Client c = client(1);
  c.authorized = true;
  auto* chat = openChat(c);
  ASSERT_NE(chat, nullptr);
  struct Case {
    const char* what;
    QString text;
    qint64 peerClickedAgoMs;
    bool typeMeanwhile, disconnectMeanwhile;
    bool sent;
    QString inputAfter;
  };
  const Case cases[] = {
      {"a local click", "hello", 1000, false, false, true, ""},
      {"right after the peer's click", "hello", 100, false, false, false, "hello"},
      {"the text changed meanwhile", "hello", 1000, true, false, false, "hello!"},
      {"the client left meanwhile", "hello", 1000, false, true, false, "hello"},
      {"blanks only", "   ", 1000, false, false, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    page->server().clients()[0]->disconnected = false;
    const size_t before = core.argsOf("cm_send_chat").size();
    chat->input()->setText(k.text);
    core.answers["cm_get_click_time"] = static_cast<double>(clock.nowMs() - k.peerClickedAgoMs);
    QTest::mouseClick(chat->sendButton(), Qt::LeftButton);
    drain();
    if (k.typeMeanwhile) chat->input()->setText(k.text + "!");
    if (k.disconnectMeanwhile) page->server().clients()[0]->disconnected = true;
    clock.advance(kRemoteClickWindowMs);
    drain();
    EXPECT_EQ(core.argsOf("cm_send_chat").size(), before + (k.sent ? 1 : 0));
    if (k.sent) {
      EXPECT_EQ(core.argsOf("cm_send_chat").back(), (QVariantList{1, k.text}));
    }
    EXPECT_EQ(chat->input()->text(), k.inputAfter);
  }
  // Enter goes the same way.
  chat->input()->setText("by enter");
  core.answers["cm_get_click_time"] = 0.0;
  QTest::keyClick(chat->input(), Qt::Key_Return);
  drain();
  clock.advance(kRemoteClickWindowMs);
  drain();
  EXPECT_EQ(core.argsOf("cm_send_chat").back(), (QVariantList{1, "by enter"}));
}

// Each message shows the time it was stored, on the sender's side, under the
// date of its day; a client that leaves makes its chat read-only and one that
// comes back makes it writable again.
TEST_F(CmWindowTest, TheChatShowsEachMessagesTimeAndIsReadOnlyWhileItsClientIsGone) {
  Client c = client(1);
  c.authorized = true;
  auto* chat = openChat(c);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->input()->placeholderText(), "Write a message");
  const auto hm = [](qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toString("H:mm"); };
  core.answers["cm_get_click_time"] = 0.0;
  const qint64 first = clock.nowMs();
  chat->input()->setText("hello");
  press(chat->sendButton());
  clock.advance(24 * 60 * 60 * 1000 + 61 * 60 * 1000);  // the next day
  const qint64 second = clock.nowMs();
  chat->input()->setText("again");
  press(chat->sendButton());
  ASSERT_EQ(chat->bubbleTexts(), (QStringList{"hello", "again"}));
  QStringList times;
  for (auto* l : chat->findChildren<QLabel*>("bubbleTime")) times << l->text();
  EXPECT_EQ(times, (QStringList{hm(first), hm(second)}));
  QStringList days;
  for (auto* l : chat->findChildren<QLabel*>("chatDay")) days << l->text();
  const auto day = [](qint64 ms) { return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).date(), QLocale::ShortFormat); };
  EXPECT_EQ(days, (QStringList{day(first), day(second)}));
  EXPECT_TRUE(chat->input()->isVisibleTo(chat));
  // Own bubbles sit on the right, the peer's on the left.
  page->onCmEvent("chat_server_mode", {{"id", "1"}, {"text", "hi"}});
  page->resize(700, 490);
  page->show();
  drain();
  auto* own = chat->findChild<QWidget*>("ownBubble");
  auto* peer = chat->findChild<QWidget*>("peerBubble");
  ASSERT_NE(own, nullptr);
  ASSERT_NE(peer, nullptr);
  const int listWidth = own->parentWidget()->width();
  EXPECT_GT(own->x(), listWidth / 4);
  EXPECT_EQ(own->geometry().right(), own->parentWidget()->rect().right());
  EXPECT_EQ(peer->x(), 0);
  EXPECT_LT(peer->geometry().right(), listWidth * 3 / 4);

  page->server().onEvent("on_client_remove", {{"id", "1"}, {"close", "false"}});
  drain();
  ASSERT_EQ(page->findChild<ChatPage*>(), chat);
  EXPECT_FALSE(chat->input()->isVisibleTo(chat));
  EXPECT_FALSE(chat->sendButton()->isVisibleTo(chat));
  EXPECT_EQ(chat->bubbleTexts(), (QStringList{"hello", "again", "hi"}));

  c.id = 2;  // back under a new connection: its conversation goes on there
  add(c);
  drain();
  ASSERT_EQ(page->chat().currentKey().connId, 2);
  chat = page->findChild<ChatPage*>();
  ASSERT_NE(chat, nullptr);
  EXPECT_TRUE(chat->input()->isVisibleTo(chat));
}

TEST_F(CmWindowTest, TheAudioInputMenuListsTheSystemSoundFirstAndStoresTheChoiceOnTheServer) {
  Client c = client(1);
  c.authorized = c.inVoiceCall = true;
  add(c);
  core.answers["cm_get_click_time"] = 0.0;
  core.answers["main_get_sound_inputs"] = QStringList{"Mic & <b>One</b>", "Headset"};
  core.answers["main_audio_support_loopback"] = true;
  struct Case {
    QString stored, checked;
  };
  for (const Case& k : {Case{"Headset", "Headset"}, Case{"", "System Sound"}}) {
    SCOPED_TRACE(k.stored.toStdString());
    core.answers["get_voice_call_input_device"] = k.stored;
    press(button(1, "Audio input"));
    auto* menu = card(1)->findChild<QMenu*>("audioInputMenu");
    ASSERT_NE(menu, nullptr);
    QStringList shown, checked;
    for (QAction* a : menu->actions()) {
      shown << a->text();
      if (a->isChecked()) checked << a->text();
    }
    EXPECT_EQ(shown, (QStringList{"System Sound", "Mic && <b>One</b>", "Headset"}));
    EXPECT_EQ(checked, QStringList{k.checked});
    EXPECT_EQ(core.argsOf("get_voice_call_input_device").back(), QVariantList{true});
    menu->actions()[1]->trigger();
    menu->actions()[0]->trigger();
    menu->close();
    drain();
  }
  // The system sound is stored as the default, and only through the server's choice.
  const auto set = core.argsOf("set_voice_call_input_device");
  ASSERT_EQ(set.size(), 4u);
  EXPECT_EQ(set[0], (QVariantList{true, "Mic & <b>One</b>"}));
  EXPECT_EQ(set[1], (QVariantList{true, ""}));
  EXPECT_TRUE(core.changes().filter("voice-call-input").isEmpty());

  // Without a device: the message box instead of a menu.
  core.answers["main_get_sound_inputs"] = QStringList{};
  core.answers["main_audio_support_loopback"] = false;
  press(button(1, "Audio input"));
  EXPECT_EQ(card(1)->findChild<QMenu*>("audioInputMenu"), nullptr);
  ASSERT_EQ(dialogs->tags().size(), 1);
  auto* content = dialogs->view(dialogs->tags().front())->findChild<QLabel*>("dialogContent");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->text(), "no_audio_input_device_tip");
}

TEST_F(CmWindowTest, RemovingTheLastTabClosesTheWindow) {
  add(client(1));
  page->server().onEvent("on_client_remove", {{"id", "1"}, {"close", "true"}});
  settle();
  EXPECT_TRUE(hostWindow.calls.contains("platform terminate"));
}

}  // namespace
}  // namespace veltrano::ui::testing
