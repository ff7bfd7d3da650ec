// The main window plugs the account's address-book and group models into its
// home models, shows the cached books and groups in the panes of its tab
// page, refreshes the user after the caches, sends a password the core
// remembered for a book peer to the personal book, and empties the panes on
// sign-out.
#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "tests/ui/shell_fixture.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/pages/peer_tab_page.hpp"
#include "ui/desktop/widgets/peers/address_book_pane.hpp"
#include "ui/desktop/widgets/peers/group_pane.hpp"
#include "ui/desktop/widgets/peers/peer_card.hpp"
#include "ui/desktop/widgets/peers/peers_view.hpp"
#include "ui/desktop/widgets/small_controls.hpp"
#include "ui/models/account_models.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/home_models.hpp"

namespace veltrano::ui {
namespace {

using testing::Shell;

QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

QStringList cardIds(QWidget* pane) {
  QStringList out;
  auto* view = pane ? pane->findChild<PeersView*>("peers-view") : nullptr;
  if (view == nullptr) return {"<no view>"};
  for (PeerCard* c : view->cards()) out << c->peer()->id;
  return out;
}

TEST(AccountWiring, MainWindowShowsTheCachedBooksAndGroupsAndSignOutEmptiesThem) {
  Shell s;
  s.core->localOptions["access_token"] = "tok";
  s.core->localOptions["user_info"] = R"({"name":"alice"})";
  s.core->localOptions["enable-ux-http-on-core"] = "Y";
  s.core->answers["main_load_ab"] = compact(
      {{"access_token", "tok"},
       {"ab_entries", QJsonArray{QJsonObject{{"guid", "g-me"},
                                             {"name", kMyAddressBook},
                                             {"peers", QJsonArray{QJsonObject{{"id", "111"}}, QJsonObject{{"id", "222"}}}}}}}});
  s.core->answers["main_load_group"] =
      compact({{"access_token", "tok"},
               {"device_groups", QJsonArray{QJsonObject{{"name", "lab"}}}},
               {"users", QJsonArray{QJsonObject{{"name", "alice"}}}},
               {"peers", QJsonArray{QJsonObject{{"id", "333"}, {"login_name", "alice"}}}}});
  // The account server knows the user; the book and group servers are unreachable,
  // so what the panes show comes from the caches.
  s.core->answer = [](const QString& name, const QVariantList& args) -> QVariant {
    if (name == "get_local_ux_option" && args.value(0).toString() == "current-ab-name") return QString(kMyAddressBook);
    if (name == "main_get_http_status" && args.value(0).toString().endsWith("/api/currentUser"))
      return compact({{"status_code", 200}, {"body", R"({"name":"alice"})"}});
    return {};
  };
  UiEngine& e = s.start({});
  AccountModels* account = e.accountModels();
  ASSERT_NE(account, nullptr);
  HomeModels& home = e.globalFFI().home();
  EXPECT_EQ(home.abModel, &account->ab());
  EXPECT_EQ(home.groupModel, &account->group());
  auto* tabs = e.window()->findChild<PeerTabPage*>("peer-tab-page");
  ASSERT_NE(tabs, nullptr);
  auto* abPane = qobject_cast<AddressBookPane*>(tabs->pane(static_cast<int>(PeerTabIndex::ab)));
  auto* groupPane = qobject_cast<GroupPane*>(tabs->pane(static_cast<int>(PeerTabIndex::group)));
  ASSERT_NE(abPane, nullptr);
  ASSERT_NE(groupPane, nullptr);
  tabs->handleTabSelection(static_cast<int>(PeerTabIndex::ab));

  const QStringList bookPeers{"111", "222"};
  ASSERT_TRUE(QTest::qWaitFor([&] { return cardIds(abPane) == bookPeers; }, 60000)) << cardIds(abPane).join(",").toStdString();
  // The refresh after the caches signed the user in: the panes show their books, not the login button.
  ASSERT_TRUE(QTest::qWaitFor([&] { return account->user().isLogin(); }, 60000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !s.core->argsOf("main_http_request").empty(); }, 60000));
  EXPECT_TRUE(s.core->argsOf("main_http_request")[0].value(0).toString().endsWith("/api/currentUser"));
  EXPECT_FALSE(abPane->findChild<QPushButton*>("ab-login")->isVisibleTo(abPane));
  EXPECT_EQ(abPane->dropdown()->currentText(), "My address book");
  ASSERT_TRUE(QTest::qWaitFor([&] { return cardIds(groupPane) == QStringList{"333"}; }, 60000))
      << cardIds(groupPane).join(",").toStdString();

  // A password the core remembered for a book peer goes to the personal book's server.
  s.core->streams["start_global_event_stream"](
      compact({{"name", "sync_peer_hash_password_to_personal_ab"}, {"id", "111"}, {"hash", "aGFzaA=="}}));
  const auto hashSent = [&] {
    for (const QVariantList& a : s.core->argsOf("main_http_request"))
      if (a.value(0).toString().endsWith("/api/ab/peer/update/g-me") && a.value(2).toString().contains("aGFzaA=="))
        return true;
    return false;
  };
  ASSERT_TRUE(QTest::qWaitFor(hashSent, 60000));
  QStringList entries;
  for (auto* b : groupPane->list()->findChildren<QPushButton*>("group-entry")) entries << b->property("label").toString();
  EXPECT_TRUE(entries.contains("lab")) << entries.join(",").toStdString();

  // Each side panel's edge is dragged wider; the width is stored under its own key.
  struct Panel {
    QWidget* pane;
    PeerTabIndex tab;
    const char* key;
    int from;
  };
  for (const Panel& p : {Panel{abPane, PeerTabIndex::ab, "ab-tags-panel-width", 200},
                         Panel{groupPane, PeerTabIndex::group, "accessible-devices-panel-width", 150}}) {
    SCOPED_TRACE(p.key);
    tabs->handleTabSelection(static_cast<int>(p.tab));
    auto* panel = p.pane->findChild<ResizableSidePanel*>("resizableSidePanel");
    ASSERT_NE(panel, nullptr);
    QWidget* handle = panel->findChild<QWidget*>("sidePanelHandle");
    ASSERT_TRUE(QTest::qWaitFor([&] { return handle->isVisible() && panel->width() == p.from + kSidePanelHandle; }))
        << panel->width();
    // The pointer's press, moves and release as the grabbing handle gets them.
    const QPoint at(kSidePanelHandle / 2, handle->height() / 2);
    const QPoint global = handle->mapToGlobal(at);
    const auto send = [&](QEvent::Type type, int dx, Qt::MouseButton button, Qt::MouseButtons held) {
      QMouseEvent ev(type, QPointF(at + QPoint(dx, 0)), QPointF(global + QPoint(dx, 0)), button, held, Qt::NoModifier);
      QApplication::sendEvent(handle, &ev);
    };
    send(QEvent::MouseButtonPress, 0, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, 30, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, 60, Qt::NoButton, Qt::LeftButton);
    EXPECT_FALSE(s.core->localOptions.contains(p.key)) << "stored before the drag ends";
    send(QEvent::MouseButtonRelease, 60, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(panel->width(), p.from + 60 + kSidePanelHandle);
    EXPECT_EQ(s.core->localOptions.value(p.key), QString::number(p.from + 60));
  }

  // The settings tab opened from the home page shows the same account.
  auto* settingsButton = e.window()->findChild<QToolButton*>("home-settings-button");
  ASSERT_NE(settingsButton, nullptr);
  settingsButton->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return findInstance<DesktopSettingPage>(e, kSettingPageControllerTag) != nullptr; }, 60000));
  auto* settings = findInstance<DesktopSettingPage>(e, kSettingPageControllerTag);
  settings->select(SettingsTabKey::account);
  const auto accountButton = [&]() -> QString {
    auto* b = settings->currentPage() ? settings->currentPage()->findChild<QPushButton*>("accountAction") : nullptr;
    return b && b->isEnabled() ? b->text() : QString("<none>");
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return accountButton().startsWith("Logout") && accountButton().contains("alice"); }, 60000))
      << accountButton().toStdString();

  bool reset = false;
  account->user().reset(true, [&] { reset = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return reset; }, 60000));
  EXPECT_TRUE(account->ab().addressBookNames().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return cardIds(abPane).isEmpty() && cardIds(groupPane).isEmpty(); }, 60000))
      << cardIds(abPane).join(",").toStdString() << " / " << cardIds(groupPane).join(",").toStdString();
  EXPECT_TRUE(abPane->findChild<QPushButton*>("ab-login")->isVisibleTo(abPane));
  ASSERT_TRUE(QTest::qWaitFor([&] { return accountButton() == "Login"; }, 60000)) << accountButton().toStdString();
  EXPECT_TRUE(s.core->wrongKindCalls.empty());
}

TEST(AccountWiring, TheRefreshUserWindowMethodRefreshesTheAccount) {
  Shell s;
  s.core->localOptions["access_token"] = "tok";
  s.core->localOptions["enable-ux-http-on-core"] = "Y";
  UiEngine& e = s.start({});
  ASSERT_NE(e.accountModels(), nullptr);
  const auto sent = [&] { return s.core->argsOf("main_http_request").size(); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return sent() >= 1; }, 60000));  // the start's refresh
  ASSERT_TRUE(QTest::qWaitFor([&] { return !e.accountModels()->user().networkError().isEmpty(); }, 60000));
  const size_t before = sent();
  ASSERT_TRUE(e.mainWindowHooks.refreshCurrentUser);
  e.mainWindowHooks.refreshCurrentUser();
  ASSERT_TRUE(QTest::qWaitFor([&] { return sent() > before; }, 60000));
  EXPECT_TRUE(s.core->argsOf("main_http_request").back().value(0).toString().endsWith("/api/currentUser"));
}

}  // namespace
}  // namespace veltrano::ui
