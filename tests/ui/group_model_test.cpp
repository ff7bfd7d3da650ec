// The device-group model against the fake web API server: paged lists,
// merged duplicates, the signed-in user first, the refusal of an older
// server that keeps the lists, and the side list told entry by entry.
#include <QPushButton>
#include <QSignalSpy>

#include "tests/ui/account_fixture.hpp"
#include "ui/desktop/widgets/peers/group_pane.hpp"

namespace veltrano::ui::testing {
namespace {

class GroupModelTest : public AccountFixture {};

QStringList userNames(const AccountGroupModel& g) {
  QStringList out;
  for (const auto& u : g.users()) out << u.name;
  return out;
}

TEST_F(GroupModelTest, ListsArePagedMergedAndTheUserComesFirst) {
  std::vector<std::string> users;
  for (int i = 0; i < 229; ++i) users.push_back(R"({"name":"u)" + std::to_string(i) + R"("})");
  users.push_back(R"({"name":"alice","display_name":"Alice"})");
  server->set_list("/api/users", users);
  server->set_list("/api/device-group/accessible", {R"({"name":"zeta"})", R"({"name":"alpha"})"});
  server->script_replies("/api/peers", {WebApiReply{200, R"({"total":150,"data":[{"id":"1","user_name":"a"},{"id":"2"}]})"},
                                        WebApiReply{200, R"({"total":150,"data":[{"id":"1","user_name":"b"}]})"}});
  ASSERT_TRUE(pullGroups());
  const auto reqs = server->requests("/api/users");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].query, "current=3&pageSize=100&accessible=&status=1");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(server->requests("/api/device-group/accessible")[0].query, "current=1&pageSize=100");
  EXPECT_EQ(userNames(group).size(), 230);
  EXPECT_EQ(userNames(group).first(), "alice");
  EXPECT_EQ(group.deviceGroupNames(), (QStringList{"alpha", "zeta"}));
  ASSERT_EQ(group.peers().size(), 2);
  EXPECT_EQ(group.peers()[0]->id, "1");
  EXPECT_EQ(group.peers()[0]->loginName, "b");
  EXPECT_TRUE(group.groupLoadError().isEmpty());
  EXPECT_TRUE(core.names().contains("main_save_group"));
}

TEST_F(GroupModelTest, AnOlderServerKeepsTheListsAndSaysWhy) {
  server->set_list("/api/users", {R"({"name":"alice"})"});
  server->set_list("/api/peers", {R"({"id":"1"})"});
  ASSERT_TRUE(pullGroups());
  ASSERT_EQ(group.peers().size(), 1);
  for (const char* error : {"Admin required!", "sql: ambiguous column name: status"}) {
    server->script_replies("/api/users", {WebApiReply{200, std::string(R"({"error":")") + error + "\"}"}});
    ASSERT_TRUE(pullGroups());
    EXPECT_EQ(group.groupLoadError(), "pull_group_failed_tip: upgrade_veltrano_server_pro_to_{1.1.10}_tip") << error;
    EXPECT_EQ(group.peers().size(), 1);
    EXPECT_EQ(userNames(group), QStringList{"alice"});
  }
  server->script_replies("/api/users", {WebApiReply{200, R"({"error":"<b>other</b>"})"}});
  ASSERT_TRUE(pullGroups());
  EXPECT_EQ(group.groupLoadError(), "pull_group_failed_tip: <b>other</b>");
}

// The pane keeps the button of every entry that stays; a renamed user is one changed row,
// a group gone one removed row, a name sent twice one row; the devices likewise.
TEST_F(GroupModelTest, APullTellsTheEntriesThatChangedAndThePaneKeepsTheOthers) {
  server->set_list("/api/device-group/accessible", {R"({"name":"alpha"})", R"({"name":"zeta"})", R"({"name":"zeta"})"});
  server->set_list("/api/users", {R"({"name":"alice"})", R"({"name":"bob"})", R"({"name":"bob"})"});
  server->set_list("/api/peers", {R"({"id":"1"})", R"({"id":"2"})"});
  ASSERT_TRUE(pullGroups());
  GroupPane pane(engine, group, user, nullptr, window.get());
  const auto buttons = [&] {
    QMap<QString, QPushButton*> out;
    for (auto* b : pane.list()->findChildren<QPushButton*>("group-entry"))
      if (b->isVisibleTo(pane.list())) out.insert(b->property("label").toString(), b);
    return out;
  };
  const auto before = buttons();
  ASSERT_EQ(before.keys(), (QStringList{"alice  [Me]", "alpha", "bob", "zeta"}));
  GroupItems& items = group.items();
  QSignalSpy removed(&items, &QAbstractItemModel::rowsRemoved), inserted(&items, &QAbstractItemModel::rowsInserted),
      changed(&items, &QAbstractItemModel::dataChanged), reset(&items, &QAbstractItemModel::modelReset);
  Peers& devices = group.peersModel();
  QSignalSpy devicesChanged(&devices, &QAbstractItemModel::dataChanged),
      devicesRemoved(&devices, &QAbstractItemModel::rowsRemoved);
  server->set_list("/api/device-group/accessible", {R"({"name":"alpha"})"});
  server->set_list("/api/users", {R"({"name":"alice"})", R"({"name":"bob","display_name":"Bobby"})"});
  server->set_list("/api/peers", {R"({"id":"1","note":"desk"})", R"({"id":"2"})"});
  ASSERT_TRUE(pullGroups());
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(inserted.count() + reset.count(), 0);
  EXPECT_EQ(devicesChanged.count(), 1);
  EXPECT_EQ(devicesRemoved.count(), 0);
  const auto after = buttons();
  ASSERT_EQ(after.keys(), (QStringList{"Bobby", "alice  [Me]", "alpha"}));
  EXPECT_EQ(after["alpha"], before["alpha"]);
  EXPECT_EQ(after["alice  [Me]"], before["alice  [Me]"]);
  EXPECT_EQ(after["Bobby"], before["bob"]);  // the same entry, its text set again
  EXPECT_EQ(after["Bobby"]->text(), "B  Bobby");
}

TEST_F(GroupModelTest, CacheOfAnotherTokenIsIgnored) {
  const QString cache = R"({"access_token":"tok","device_groups":[{"name":"g"}],"users":[{"name":"u"}],
    "peers":[{"id":"7","login_name":"root"}]})";
  extra = [&](const QString& name, const QVariantList&) -> QVariant {
    return name == "main_load_group" ? QVariant(cache) : QVariant();
  };
  bool done = false;
  group.loadCache([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  ASSERT_EQ(group.peers().size(), 1);
  EXPECT_EQ(group.peers()[0]->loginName, "root");
  core.localOptions["access_token"] = "other";
  AccountGroupModel fresh(engine, http, user, engine.platformFFI());
  done = false;
  fresh.loadCache([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_TRUE(fresh.peers().isEmpty());
}

}  // namespace
}  // namespace veltrano::ui::testing
