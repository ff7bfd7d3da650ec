// The main window as `veltrano` composes it: each control of its settings
// opens its dialog, whose fields take input and whose OK does its work; the
// core's message boxes show over the window; every label of every settings
// tab reads as text, never as a bare translation key; the connect menu at the
// screen's right edge asks for approval through its sub-menu; Escape in the
// remote ID closes its suggestion list first; a peer card's connection shows
// its ID in the box; a clicked peer tab shows its own tools.
#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <gtest/gtest.h>

#include "common/translate.hpp"
#include "tests/ui/shell_fixture.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/desktop/pages/connection_page.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/pages/peer_tab_page.hpp"
#include "ui/desktop/widgets/peers/refresh_widget.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"

namespace veltrano::ui {
namespace {

using testing::Shell;
using testing::waitFor;

// The main window started by the application's own entry, its settings tab open.
struct MainWindow {
  Shell s;
  UiEngine* e = nullptr;
  explicit MainWindow(bool englishTable = false) {
    s.core->localOptions["enable-ux-http-on-core"] = "Y";  // web requests go to the recording core
    if (englishTable) {
      s.core->answer = [](const QString& name, const QVariantList& args) -> QVariant {
        if (name != "translate") return {};
        return QString::fromStdString(marivolte::common::translate_locale(args.value(0).toString().toStdString(), "en"));
      };
    }
  }
  void start() {
    e = &s.start({});
    ASSERT_NE(globalDialogs(*e), nullptr);
  }
  DesktopSettingPage* settings(SettingsTabKey key) {
    auto* page = findInstance<DesktopSettingPage>(*e, kSettingPageControllerTag);
    if (page == nullptr) {
      auto* button = e->window()->findChild<QToolButton*>("home-settings-button");
      if (button == nullptr) return nullptr;
      QTest::mouseClick(button, Qt::LeftButton);
      waitFor([&] { return findInstance<DesktopSettingPage>(*e, kSettingPageControllerTag) != nullptr; });
      page = findInstance<DesktopSettingPage>(*e, kSettingPageControllerTag);
    }
    if (page != nullptr) page->select(key);
    QTest::qWait(0);
    return page;
  }
  OverlayDialogManager& dialogs() { return *globalDialogs(*e); }
  QWidget* top() {
    const QStringList tags = dialogs().tags();
    return tags.isEmpty() ? nullptr : dialogs().view(tags.back());
  }
  // The window's own message boxes come on the main stream.
  void push(const QString& json) { s.core->streams["start_global_event_stream"](json); }
};

QStringList labelTexts(QWidget* root) {
  QStringList out;
  if (root == nullptr) return out;
  for (auto* l : root->findChildren<QLabel*>())
    if (l->isVisibleTo(root)) out << l->text();
  for (auto* b : root->findChildren<QAbstractButton*>())
    if (b->isVisibleTo(root)) out << b->text();
  for (auto* g : root->findChildren<QGroupBox*>())
    if (g->isVisibleTo(root)) out << g->title();
  return out;
}

bool shows(QWidget* root, const QString& text) {
  for (const QString& t : labelTexts(root))
    if (t.contains(text)) return true;
  return false;
}

void type(QWidget* view, const QString& field, const QString& text) {
  QWidget* w = view ? view->findChild<QWidget*>(field) : nullptr;
  auto* f = qobject_cast<QLineEdit*>(w);
  if (f == nullptr && w != nullptr) f = w->findChild<QLineEdit*>();  // a labelled field
  ASSERT_NE(f, nullptr) << field.toStdString();
  f->clear();
  QTest::keyClicks(f, text);
}

void list(QWidget* view, const QString& text) {
  auto* f = view ? view->findChild<QPlainTextEdit*>("whitelistInput") : nullptr;
  ASSERT_NE(f, nullptr);
  QTest::keyClicks(f, text);
}

void press(QWidget* view, const QString& name) {
  auto* b = view ? view->findChild<QPushButton*>(name) : nullptr;
  ASSERT_NE(b, nullptr) << name.toStdString();
  QTest::mouseClick(b, Qt::LeftButton);
}

// The clickable control of a row: a button, or the tick box of an asking row.
QAbstractButton* control(QWidget* page, const QString& name) {
  QWidget* w = page ? page->findChild<QWidget*>(name) : nullptr;
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b;
  return w ? w->findChild<QCheckBox*>("box") : nullptr;
}

TEST(MainWindowDialogs, EachSettingsControlOpensItsDialogWhoseOkDoesItsWork) {
  struct Case {
    SettingsTabKey tab;
    QString control, title;
    std::function<void(QWidget* dialog)> fill;  // then OK
    std::function<bool(testing::RecordingCore&)> done;
    bool installed = false;  // the Security tab is locked then: unlocked first
    std::function<void(testing::RecordingCore&)> given = {};  // what the core holds before the start
    QString focus = {};  // the field typing goes to once the dialog shows
  };
  const std::vector<Case> cases = {
      {SettingsTabKey::network, "serverEntry", "ID/Relay Server",
       [](QWidget* d) { type(d, "idServer", "id.example.com"); },
       [](testing::RecordingCore& c) { return c.options.value("custom-rendezvous-server") == "id.example.com"; },
       false, {}, "idServer"},
      {SettingsTabKey::network, "proxyEntry", "Socks5/Http(s) Proxy",
       [](QWidget* d) {
         type(d, "proxy", "socks5://p.example.com:1080");
         type(d, "username", "bob");
       },
       [](testing::RecordingCore& c) {
         auto a = c.argsOf("main_set_socks");
         return !a.empty() && a.back().value(0) == "socks5://p.example.com:1080" && a.back().value(1) == "bob";
       },
       false, {}, "proxy"},
      {SettingsTabKey::safety, "Set permanent password", "Set Password",
       [](QWidget* d) {
         type(d, "password", "Xy7-secret-Pw");
         type(d, "confirmation", "Xy7-secret-Pw");
       },
       [](testing::RecordingCore& c) {
         auto a = c.argsOf("main_set_permanent_password_with_result");
         return !a.empty() && a.back().value(0) == "Xy7-secret-Pw";
       },
       false, {}, "password"},
      {SettingsTabKey::safety, "Change ID", "Change ID", [](QWidget* d) { type(d, "newId", "abc123def"); },
       [](testing::RecordingCore& c) {
         auto a = c.argsOf("main_change_id");
         return !a.empty() && a.back().value(0) == "abc123def";
       },
       false, {}, "newId"},
      {SettingsTabKey::safety, "whitelistRow", "IP Whitelisting", [](QWidget* d) { list(d, "10.0.0.0/8"); },
       [](testing::RecordingCore& c) { return c.options.value("whitelist") == "10.0.0.0/8"; }, false, {},
       "whitelistInput"},
      {SettingsTabKey::safety, "idWhitelistRow", "ID whitelisting", [](QWidget* d) { list(d, "123456789"); },
       [](testing::RecordingCore& c) { return c.options.value("id-whitelist") == "123456789"; }, false, {},
       "whitelistInput"},
      {SettingsTabKey::safety, "twoFactorRow", "enable-2fa-title", {},
       [](testing::RecordingCore& c) { return !c.argsOf("main_generate2fa").empty(); }},
      {SettingsTabKey::safety, "unlockPinRow", "Set PIN",
       [](QWidget* d) {
         type(d, "pin", "4711");
         type(d, "confirmation", "4711");
       },
       [](testing::RecordingCore& c) {
         auto a = c.argsOf("main_set_unlock_pin");
         return !a.empty() && a.back().value(0) == "4711";
       },
       true},
      {SettingsTabKey::account, "accountAction", "Login",
       [](QWidget* d) {
         type(d, "username", "alice");
         type(d, "password", "pw");
         press(d, "Login");
       },
       [](testing::RecordingCore& c) {
         for (const auto& a : c.argsOf("main_http_request"))
           if (a.value(0).toString().endsWith("/api/login") && a.value(2).toString().contains("alice")) return true;
         return false;
       }},
      {SettingsTabKey::about, "Licenses", "Licenses", {}, [](testing::RecordingCore&) { return true; }},
      // All devices ticked, Delete and its confirmation: the list is cleared.
      {SettingsTabKey::safety, "Manage trusted devices", "Manage trusted devices",
       [](QWidget* d) {
         auto* all = d->findChild<QCheckBox*>("selectAll");
         ASSERT_NE(all, nullptr);
         QTest::mouseClick(all, Qt::LeftButton, {}, QPoint(8, all->height() / 2));  // on its box
         press(d, "Delete");
         QPushButton* ok = nullptr;
         ASSERT_TRUE(waitFor([&] {
           for (auto* b : d->window()->findChildren<QPushButton*>("OK"))
             if (b->isVisible()) ok = b;
           return ok != nullptr;
         }));
         QTest::mouseClick(ok, Qt::LeftButton);
       },
       [](testing::RecordingCore& c) { return !c.argsOf("main_clear_trusted_devices").empty(); }, false,
       [](testing::RecordingCore& c) {
         c.answers["main_has_valid_2fa_sync"] = true;
         c.options["enable-trusted-devices"] = "";
         c.answers["main_get_trusted_devices"] = QString(
             R"({"devices":[{"record_id":[1,2],"time":5,"expires_at":0,"id":"a1","name":"laptop","platform":"Linux"}]})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control.toStdString());
    MainWindow m;
    m.s.core->answers["main_get_async_status"] = QString("");
    m.s.core->installed = c.installed;
    m.s.core->superUser = true;
    m.s.core->answers["main_get_connect_status"] = QString(R"({"status_num":1})");  // online: the ID can change
    if (c.given) c.given(*m.s.core);
    m.start();
    DesktopSettingPage* page = m.settings(c.tab);
    ASSERT_NE(page, nullptr);
    if (c.installed) {
      auto* unlock = page->currentPage()->findChild<QPushButton*>("unlock");
      ASSERT_NE(unlock, nullptr);
      QTest::mouseClick(unlock, Qt::LeftButton);
      ASSERT_TRUE(waitFor([&] { return control(page->currentPage(), c.control) != nullptr &&
                                       control(page->currentPage(), c.control)->isEnabled(); }));
    }
    ASSERT_TRUE(waitFor([&] {
      QAbstractButton* b = control(page->currentPage(), c.control);
      return b != nullptr && b->isEnabled();
    }));
    ASSERT_TRUE(m.e->window()->isVisible());
    QTest::mouseClick(control(page->currentPage(), c.control), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return m.top() != nullptr; }));
    QWidget* d = m.top();
    EXPECT_TRUE(shows(d, c.title)) << labelTexts(d).join(" | ").toStdString();
    // The dialog lies over the window the person sees.
    EXPECT_EQ(d->window(), m.e->window());
    EXPECT_TRUE(waitFor([&] { return d->isVisible(); }));
    if (!c.focus.isEmpty()) {
      // Typing goes to the first field at once, without a click.
      QWidget* field = d->findChild<QWidget*>(c.focus);
      ASSERT_NE(field, nullptr);
      EXPECT_TRUE(waitFor([&] {
        QWidget* f = m.e->window()->focusWidget();
        return f != nullptr && (f == field || field->isAncestorOf(f));
      })) << (m.e->window()->focusWidget() ? m.e->window()->focusWidget()->objectName().toStdString() : "none");
    }
    if (c.fill) {
      c.fill(d);
      if (auto* ok = d->findChild<QPushButton*>("OK")) QTest::mouseClick(ok, Qt::LeftButton);
    }
    EXPECT_TRUE(waitFor([&] { return c.done(*m.s.core); })) << m.s.core->names().join(",").toStdString();
  }
}

TEST(MainWindowDialogs, TheHomePagesControlsOpenTheirDialogs) {
  struct Case {
    QString control, title;
    std::function<void(MainWindow&)> before;  // after the start
  };
  const std::vector<Case> cases = {
      // An installed copy with a newer version: "Update" verifies the download in a dialog.
      {"help-card-button", "Preparing for installation ...",
       [](MainWindow& m) {
         m.push(R"({"name":"check_software_update_finish","url":"https://example.com/veltrano-2.0.deb"})");
       }},
      {"ab-login", "Login", {}},
      {"group-login", "Login", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control.toStdString());
    MainWindow m;
    m.s.core->installed = true;
    m.start();
    if (c.before) c.before(m);
    QPushButton* b = nullptr;
    ASSERT_TRUE(waitFor([&] {
      b = m.e->window()->findChild<QPushButton*>(c.control);
      return b != nullptr && (c.control != "help-card-button" || b->text() == "Update");
    }));
    b->click();
    ASSERT_TRUE(waitFor([&] { return m.top() != nullptr; }));
    EXPECT_TRUE(shows(m.top(), c.title)) << labelTexts(m.top()).join(" | ").toStdString();
    EXPECT_EQ(m.top()->window(), m.e->window());
  }
}

TEST(MainWindowDialogs, TheCoresMessageBoxShowsOverTheMainWindow) {
  MainWindow m;
  m.start();
  m.push(R"({"name":"msgbox","type":"custom-nocancel","title":"Notice","text":"Something happened","link":"","hasRetry":"false"})");
  ASSERT_TRUE(waitFor([&] { return m.top() != nullptr; }));
  EXPECT_TRUE(shows(m.top(), "Something happened"));
  EXPECT_TRUE(waitFor([&] { return m.top()->isVisible(); }));
  press(m.top(), "OK");
  EXPECT_TRUE(waitFor([&] { return m.dialogs().tags().isEmpty(); }));
}

// A text that still looks like a key (words joined by "-" or "_") was shown untranslated.
TEST(MainWindowDialogs, NoSettingsLabelIsABareTranslationKey) {
  MainWindow m(true);
  m.s.core->answers["main_has_valid_2fa_sync"] = true;
  m.s.core->options["enable-trusted-devices"] = "";
  m.s.core->options["direct-server"] = "Y";
  m.s.core->options["allow-auto-disconnect"] = "Y";
  m.start();
  static const QRegularExpression key(R"(^[a-z0-9]+(?:[_-](?:[a-z0-9]+|\{[^}]*\}))+:?$)");
  QStringList raw;
  int seen = 0;
  for (SettingsTabKey tab : settingsTabKeys(*m.e)) {
    DesktopSettingPage* page = m.settings(tab);
    ASSERT_NE(page, nullptr);
    for (const QString& t : labelTexts(page->currentPage())) {
      ++seen;
      if (key.match(t.trimmed()).hasMatch()) raw << t;
    }
  }
  EXPECT_GT(seen, 100) << "the walk found almost no labels";
  EXPECT_TRUE(raw.isEmpty()) << raw.join(", ").toStdString();
}

// A remote window holding two sessions asks before the window manager's close
// ends them: Cancel keeps both and the window, OK closes both and hides it.
TEST(MainWindowDialogs, ClosingAWindowWithTwoSessionsAsksFirst) {
  for (const bool ok : {false, true}) {
    SCOPED_TRACE(ok);
    Shell s;
    UiEngine& e = s.openWindow(R"({"type":1,"id":"7"})");
    ASSERT_EQ(e.currentDesktopType, DesktopType::remote);
    s.host.invokeMethod(e.ownWindowId(), "new_remote_desktop", QString(R"({"id":"8"})"), 0, {});
    ASSERT_TRUE(waitFor([&] { return s.core->argsOf("session_add_sync").size() >= 2; })) << s.core->names().join(",").toStdString();
    QWidget* w = e.window();
    ASSERT_TRUE(waitFor([&] { return w->isVisible(); }));
    w->close();
    OverlayDialogManager* dialogs = globalDialogs(e);
    ASSERT_NE(dialogs, nullptr);
    ASSERT_TRUE(waitFor([&] { return !dialogs->tags().isEmpty(); }));
    QWidget* d = dialogs->view(dialogs->tags().back());
    EXPECT_TRUE(shows(d, "Warning")) << labelTexts(d).join(" | ").toStdString();
    EXPECT_TRUE(shows(d, "Disconnect all devices?"));
    EXPECT_EQ(d->window(), w);
    press(d, ok ? "OK" : "Cancel");
    EXPECT_TRUE(waitFor([&] { return dialogs->tags().isEmpty(); }));
    EXPECT_EQ(s.core->argsOf("session_close").size(), ok ? 2u : 0u);
    EXPECT_TRUE(waitFor([&] { return w->isVisible() != ok; }));
  }
}

// A person's click through the window system (the topmost popup takes it).
void clickOn(QWidget* w) {
  QWidget* top = w->window();
  QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, w->mapTo(top, w->rect().center()));
}

QPushButton* entry(PopupMenu* menu, const QString& text) {
  for (int i = 0; menu != nullptr && i < menu->itemCount(); ++i)
    if (menu->item(i) != nullptr && menu->item(i)->objectName() == text) return menu->item(i);
  return nullptr;
}

// The home window moved to the screen's right edge: the "⋯" menu and its
// "Request approval" sub-menu show on the screen, and its "Connect" opens a
// remote desktop that asks the peer's user.
TEST(MainWindowMenus, RequestApprovalFromTheConnectMenuAtTheScreensRightEdge) {
  MainWindow m;
  m.start();
  QStringList launched;
  m.s.host.setStarter([&](int, const QStringList& args) { launched << args.join(' '); });
  QWidget* w = m.e->window();
  auto* home = w->findChild<ConnectionPage*>();
  ASSERT_NE(home, nullptr);
  QToolButton* more = home->menuButton();
  const QRect screen = w->screen()->availableGeometry();
  w->move(w->pos() + QPoint(screen.right() - 10 - more->mapToGlobal(QPoint(more->width(), 0)).x(), 0));
  ASSERT_TRUE(waitFor([&] { return more->mapToGlobal(QPoint(more->width(), 0)).x() == screen.right() - 10; }));
  home->idField()->setText("123 456 789");
  clickOn(more);
  PopupMenu* menu = home->connectMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_LE(menu->frameGeometry().right(), screen.right());
  QPushButton* approval = entry(menu, "Request approval");
  ASSERT_NE(approval, nullptr);
  clickOn(approval);
  PopupMenu* sub = menu->subMenu();
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(screen.contains(sub->frameGeometry())) << sub->frameGeometry().x() << "," << sub->frameGeometry().y();
  EXPECT_EQ(sub->frameGeometry().right() + 1, menu->frameGeometry().left());  // on the side with room
  QPushButton* connect = entry(sub, "Connect");
  ASSERT_NE(connect, nullptr);
  clickOn(connect);
  ASSERT_TRUE(waitFor([&] { return !launched.isEmpty(); }));
  EXPECT_TRUE(launched[0].contains("123456789")) << launched[0].toStdString();
  EXPECT_TRUE(launched[0].contains("request-approval")) << launched[0].toStdString();
  EXPECT_TRUE(launched[0].contains(R"("type":1)")) << launched[0].toStdString();  // a remote desktop
  EXPECT_TRUE(waitFor([&] { return home->connectMenu() == nullptr; }));  // chosen: the menu is gone
}

// Counts the Escape presses that reach a widget.
struct EscapeCount : QObject {
  int seen = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) ++seen;
    return false;
  }
};

// The main window shown and active, with two recent peers behind its ID box.
void withTwoRecentPeers(MainWindow& m, QWidget*& w, QLineEdit*& field) {
  m.start();
  m.push(R"({"name":"load_recent_peers","peers":"[{\"id\":\"1234001\"},{\"id\":\"1234002\"}]"})");
  w = m.e->window();
  ASSERT_TRUE(waitFor([&] { return w->isVisible(); }));
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  auto* home = w->findChild<ConnectionPage*>();
  ASSERT_NE(home, nullptr);
  field = home->idField();
}

// Escape typed in the remote ID closes its open suggestion list and goes no
// further; the next Escape passes on to the window as it did before the list
// opened, and typing on opens the list again.
TEST(MainWindowMenus, EscapeInTheRemoteIdClosesTheSuggestionsFirst) {
  MainWindow m;
  QWidget* w = nullptr;
  QLineEdit* field = nullptr;
  ASSERT_NO_FATAL_FAILURE(withTwoRecentPeers(m, w, field));
  auto* list = w->findChild<QWidget*>("suggestion-area");
  ASSERT_NE(list, nullptr);
  QTest::mouseClick(field, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }));
  field->clear();
  QTest::keyClicks(field, "1234");
  ASSERT_TRUE(waitFor([&] { return list->isVisible(); }));
  EscapeCount reached;
  w->installEventFilter(&reached);
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(list->isVisible());
  EXPECT_EQ(reached.seen, 0);
  EXPECT_EQ(field->text(), "1 234");
  EXPECT_TRUE(field->hasFocus());
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_EQ(reached.seen, 1);
  EXPECT_FALSE(list->isVisible());
  QTest::keyClicks(field, "0");
  EXPECT_TRUE(waitFor([&] { return list->isVisible(); }));
  w->removeEventFilter(&reached);
}

// A connection asked for outside the ID box (a double-clicked peer card)
// shows that peer's ID, grouped, in the box.
TEST(MainWindowMenus, APeerCardsConnectionPutsItsIdIntoTheIdBox) {
  MainWindow m;
  QWidget* w = nullptr;
  QLineEdit* field = nullptr;
  ASSERT_NO_FATAL_FAILURE(withTwoRecentPeers(m, w, field));
  QStringList launched;
  m.s.host.setStarter([&](int, const QStringList& args) { launched << args.join(' '); });
  const auto card = [&]() -> PeerCard* {
    for (auto* c : w->findChildren<PeerCard*>())
      if (c->isVisible() && c->peer() && c->peer()->id == "1234002") return c;
    return nullptr;
  };
  ASSERT_TRUE(waitFor([&] { return card() != nullptr; }));
  field->setText("999");
  QTest::mouseDClick(card(), Qt::LeftButton, {}, card()->rect().center());
  ASSERT_TRUE(waitFor([&] { return !launched.isEmpty(); }));
  EXPECT_TRUE(launched[0].contains("1234002")) << launched[0].toStdString();
  EXPECT_EQ(field->text(), "1 234 002");
}

// The suggestion list floats under the field, over the page: opening it moved
// the Connect and menu buttons down, so a press on the menu button (which
// closes the list) opened the menu a list's height below the button. Then it
// lay over both buttons, and the first click on "⋯" landed on a suggestion:
// it drops down below their row, and a click at "⋯" opens the menu.
TEST(MainWindowMenus, TheSuggestionListFloatsUnderTheFieldAndMovesNothing) {
  MainWindow m;
  QWidget* w = nullptr;
  QLineEdit* field = nullptr;
  ASSERT_NO_FATAL_FAILURE(withTwoRecentPeers(m, w, field));
  auto* list = w->findChild<QWidget*>("suggestion-area");
  auto* more = w->findChild<QWidget*>("connect-menu-button");
  ASSERT_TRUE(list != nullptr && more != nullptr);
  const QPoint buttonAt = more->mapTo(w, QPoint(0, 0));
  QTest::mouseClick(field, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }));
  field->clear();
  QTest::keyClicks(field, "1234");
  ASSERT_TRUE(waitFor([&] { return list->isVisible(); }));
  EXPECT_EQ(more->mapTo(w, QPoint(0, 0)), buttonAt);
  auto* connect = w->findChild<QWidget*>("connect-button");
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(list->mapTo(w, QPoint(0, 0)).x(), field->mapTo(w, QPoint(0, 0)).x());
  EXPECT_GE(list->mapTo(w, QPoint(0, 0)).y(), more->mapTo(w, QPoint(0, more->height())).y());
  EXPECT_EQ(list->width(), field->width());
  QWidget* hit = w->childAt(list->mapTo(w, list->rect().center()));
  EXPECT_TRUE(hit == list || list->isAncestorOf(hit)) << "the list lies under what follows it";
  for (QWidget* b : std::initializer_list<QWidget*>{field, connect, more}) {
    QWidget* at = w->childAt(b->mapTo(w, b->rect().center()));
    EXPECT_TRUE(at == b || b->isAncestorOf(at)) << b->objectName().toStdString() << " is covered by "
                                                << (at ? at->objectName().toStdString() : "nothing");
  }
  // A person's click at the button's place, routed by the window to what lies there.
  auto* home = w->findChild<ConnectionPage*>();
  ASSERT_NE(home, nullptr);
  QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, more->mapTo(w, more->rect().center()));
  EXPECT_TRUE(waitFor([&] { return home->connectMenu() != nullptr && home->connectMenu()->isVisible(); }))
      << "the first click at the menu button opened no menu";
  EXPECT_EQ(field->text(), "1 234") << "the click chose a suggestion";
}

// Where a person clicks the tab for `tab`, in window coordinates: on the part
// of it the bar shows, after the bar's arrows scrolled it into view.
std::optional<QPoint> tabAt(QTabBar* bar, int tab) {
  int pos = -1;
  for (int i = 0; i < bar->count(); ++i)
    if (bar->tabData(i).toInt() == tab) pos = i;
  if (pos < 0) return std::nullopt;
  QRect shown = bar->rect();
  QToolButton *arrow = nullptr, *left = nullptr;
  for (auto* b : bar->findChildren<QToolButton*>()) {
    if (!b->isVisible()) continue;
    shown.setRight(std::min(shown.right(), b->geometry().left() - 1));
    (b->arrowType() == Qt::RightArrow ? arrow : left) = b;
  }
  for (int i = 0; i < bar->count() && bar->tabRect(pos).intersected(shown).width() < 8; ++i) {
    QToolButton* toward = bar->tabRect(pos).left() < shown.left() ? left : arrow;
    if (toward == nullptr || !toward->isEnabled()) return std::nullopt;
    clickOn(toward);
  }
  const QRect part = bar->tabRect(pos).intersected(shown);
  if (part.width() < 8) return std::nullopt;
  return bar->mapTo(bar->window(), part.center());
}

// Recent sessions, the search opened and typed into, then a click on another
// tab: the bar shows the tab clicked, and the tools and the list shown are
// that tab's, never the ones of another tab.
TEST(MainWindowTabs, TheToolsShownAreTheClickedTabs) {
  MainWindow m;
  m.start();
  QWidget* w = m.e->window();
  ASSERT_TRUE(waitFor([&] { return w->isVisible(); }));
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  auto* tabs = w->findChild<PeerTabPage*>();
  ASSERT_NE(tabs, nullptr);
  QTabBar* bar = tabs->tabBar();
  auto* stack = tabs->findChild<QStackedWidget*>();
  const auto click = [&](QPoint at) { QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, at); };
  const auto current = [&] { return bar->tabData(bar->currentIndex()).toInt(); };
  for (const int tab : {4, 3, 1, 4}) {
    SCOPED_TRACE(tab);
    std::optional<QPoint> recent = tabAt(bar, 0);
    ASSERT_TRUE(recent);
    click(*recent);
    ASSERT_TRUE(waitFor([&] { return current() == 0 && stack->currentWidget() == tabs->pane(0); }));
    clickOn(tabs->searchButton());
    ASSERT_TRUE(waitFor([&] { return tabs->searchField()->hasFocus(); }));
    QTest::keyClicks(QApplication::focusWidget(), "12");
    const std::optional<QPoint> at = tabAt(bar, tab);
    ASSERT_TRUE(at) << "no tab " << tab << " to click";
    click(*at);
    waitFor([&] { return stack->currentWidget() == tabs->pane(tab); });
    EXPECT_EQ(current(), tab) << bar->tabText(bar->currentIndex()).toStdString();
    EXPECT_EQ(stack->currentWidget(), tabs->pane(tab));
    EXPECT_EQ(tabs->abRefreshButton()->isVisible(), tab == 3);
    EXPECT_EQ(tabs->toggleTagsButton()->isVisible(), tab == 3);
    EXPECT_EQ(tabs->groupRefreshButton()->isVisible(), tab == 4);
    EXPECT_EQ(tabs->sortButton()->isVisible(), tab != 0);
    clickOn(tabs->searchCloseButton());
    ASSERT_TRUE(waitFor([&] { return tabs->searchButton()->isVisible(); }));
  }
}

}  // namespace
}  // namespace veltrano::ui
