// The main window plugs the account's address-book and group models into its
// home models, loads the cached book at start and empties it on sign-out.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/ui/shell_fixture.hpp"
#include "ui/models/account_models.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/home_models.hpp"

namespace veltrano::ui {
namespace {

using testing::Shell;

TEST(AccountWiring, MainWindowLoadsTheCachedBookAndSignOutEmptiesIt) {
  Shell s;
  s.core->localOptions["access_token"] = "tok";
  const QJsonObject cache{{"access_token", "tok"},
                          {"ab_entries", QJsonArray{QJsonObject{{"guid", "g-me"},
                                                                {"name", kMyAddressBook},
                                                                {"peers", QJsonArray{QJsonObject{{"id", "111"}}}}}}}};
  s.core->answers["main_load_ab"] = QString::fromUtf8(QJsonDocument(cache).toJson(QJsonDocument::Compact));
  s.core->answer = [](const QString& name, const QVariantList& args) -> QVariant {
    if (name == "get_local_ux_option" && args.value(0).toString() == "current-ab-name") return QString(kMyAddressBook);
    return {};
  };
  UiEngine& e = s.start({});
  AccountModels* account = e.accountModels();
  ASSERT_NE(account, nullptr);
  HomeModels& home = e.globalFFI().home();
  EXPECT_EQ(home.abModel, &account->ab());
  EXPECT_EQ(home.groupModel, &account->group());
  Peers* abPeers = home.peersOf(static_cast<int>(PeerTabIndex::ab));
  ASSERT_NE(abPeers, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !account->ab().addressBookNames().isEmpty(); }, 5000));
  ASSERT_EQ(account->ab().addressBookNames(), QStringList{kMyAddressBook});
  ASSERT_EQ(account->ab().current().peers.size(), 1);
  EXPECT_EQ(account->ab().current().peers[0]->id, "111");

  bool reset = false;
  account->user().reset(true, [&] { reset = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return reset; }, 5000));
  EXPECT_TRUE(account->ab().addressBookNames().isEmpty());
  EXPECT_TRUE(s.core->wrongKindCalls.empty());
}

}  // namespace
}  // namespace veltrano::ui
