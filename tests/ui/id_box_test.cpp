// The ID formatter, the connection box (grouped typing, the last ID, the
// suggestion list and its online query, the connect menu), the status line
// and the help cards of the home window, over a recording core.
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "ui/common/id_formatter.hpp"
#include "ui/desktop/pages/connection_page.hpp"
#include "ui/desktop/pages/desktop_home_page.hpp"
#include "ui/desktop/widgets/online_status.hpp"
#include "ui/desktop/widgets/peers/peer_parts.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/models/ffi.hpp"
#include "ui_fixture.hpp"
#include "tests/ui/gui_wait.hpp"

namespace veltrano::ui {
namespace {

using testing::UiFixture;

TEST(IdFormatter, GroupsIntegersAndLeavesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"1234567890", "1 234 567 890"}, {"-1234", "-1 234"},      {"123456789/r", "123 456 789/r"},
               {"123456789\\r", "123 456 789\\r"}, {"12345", "12 345"},   {"123", "123"},
               {"12345678901234567890", "12345678901234567890"},          {"abc 123", "abc 123"},
               {"1 2 3 4", "1 234"},             {"r", "r"},              {"", ""},
               {"12a45", "12a45"}};
  for (const auto& c : cases) EXPECT_EQ(formatID(c.in), c.out) << c.in;
  EXPECT_EQ(trimID("123 456 789/r"), "123456789/r");
}

TEST(IdFormatter, EditKeepsTheCaretsDistanceFromTheEnd) {
  // "123 456" with a 7 typed after the "1": "1723 456", caret after the 7.
  EXPECT_EQ(formatEditUpdate({"123 456", 1}, {"1723 456", 2}), (IdEditValue{"1 723 456", 3}));
  EXPECT_EQ(formatEditUpdate({"1", 1}, {"", 0}), (IdEditValue{"", 0}));
  EXPECT_EQ(formatEditUpdate({"12", 2}, {"12", 1}), (IdEditValue{"12", 1}));
}

class HomeFixture : public UiFixture {
 protected:
  HomeFixture() {
    core.answers["main_get_connect_status"] = R"({"status_num":-1})";
    engine.currentDesktopType = DesktopType::main;
  }
  PlatformFFI& platform() { return engine.platformFFI(); }
  HomeModels& models() {
    if (!models_) models_ = std::make_unique<HomeModels>(platform());
    return *models_;
  }
  void loadRecent(const QString& json) {
    models();
    platform().tryHandle(QJsonObject{{"name", "load_recent_peers"}, {"peers", json}});
  }
  std::unique_ptr<HomeModels> models_;
};

class ConnectionBox : public HomeFixture {
 protected:
  ConnectionPage& page() {
    if (!page_) {
      page_ = new ConnectionPage(engine, models(), window.get());
      page_->resize(700, 560);
      window->show();
      window->activateWindow();
      EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    return *page_;
  }
  void type(const QString& text) {
    page().idField()->setFocus();
    QTest::keyClicks(page().idField(), text);
  }
  ConnectionPage* page_ = nullptr;
};

TEST_F(ConnectionBox, TheLastIdShowsGroupedAfterTheFirstFrame) {
  core.answers["main_get_last_remote_id"] = "123456789";
  page();
  EXPECT_TRUE(page().idField()->text().isEmpty());
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return (page().idField()->text()) == (QString("123 456 789")); }, 5000)) << "page().idField()->text() == QString(\"123 456 789\")";
  EXPECT_EQ(findInstance<QLineEdit>(engine, kIdFieldKey), page().idField());
}

TEST_F(ConnectionBox, TypingGroupsAndInsertingKeepsTheCaret) {
  type("1234567");
  EXPECT_EQ(page().idField()->text(), "1 234 567");
  EXPECT_EQ(page().idField()->cursorPosition(), 9);
  page().idField()->setText("123 456");
  page().idField()->setCursorPosition(1);
  QTest::keyClicks(page().idField(), "7");
  EXPECT_EQ(page().idField()->text(), "1 723 456");
  EXPECT_EQ(page().idField()->text().size() - page().idField()->cursorPosition(), 6);
}

TEST_F(ConnectionBox, SuggestionHeightsAndMatches) {
  for (auto [n, h] : std::vector<std::pair<int, int>>{{0, 0}, {1, 52}, {2, 100}, {3, 146}, {4, 193}, {5, 200}, {7, 200}})
    EXPECT_EQ(suggestionListHeight(n), h) << n;
  loadRecent(R"([{"id":"1234001"},{"id":"1234002","alias":"Office","platform":"Linux","username":"user","hostname":"host"},{"id":"999","hostname":"h1234"},{"id":"5"}])");
  page();
  type("1234");
  ASSERT_FALSE(page().suggestionList()->isHidden());
  QStringList ids;
  for (const auto& p : page().suggestions()) ids << p->id;
  EXPECT_EQ(ids, QStringList({"1234001", "1234002", "999"}));
  page().idField()->clear();
  type("office");
  ASSERT_EQ(page().suggestions().size(), 1);
  ASSERT_EQ(page().suggestionList()->parentWidget()->parentWidget()->height(), 52);
  // Choosing a suggestion puts its grouped id in and closes the list.
  QCoreApplication::processEvents();
  auto tiles = page().suggestionList()->findChildren<QWidget*>("autocomplete-tile");
  ASSERT_EQ(tiles.size(), 1);
  EXPECT_TRUE(tiles[0]->isVisible());
  auto* platform = tiles[0]->findChild<QLabel*>("platformImage");  // the peer's platform as a picture
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->property("asset").toString(), "assets/linux.svg");
  EXPECT_FALSE(platform->pixmap().isNull());
  // Under the title, the user and host line is dimmed.
  const QImage shot = tiles[0]->grab().toImage();
  const auto darkest = [&](const char* name) {
    const QWidget* label = tiles[0]->findChild<QWidget*>(name);
    const QRect r(label->mapTo(tiles[0], QPoint(0, 0)), label->size());
    int least = 255;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) least = std::min(least, qGray(shot.pixel(x, y)));
    return least;
  };
  EXPECT_GT(darkest("tile-second-line"), darkest("tile-title") + 40);
  QTest::mouseClick(tiles[0], Qt::LeftButton);
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return (page().idField()->text()) == (QString("1 234 002")); }, 5000)) << "page().idField()->text() == QString(\"1 234 002\")";
  EXPECT_TRUE(page().suggestionList()->parentWidget()->parentWidget()->isHidden());
}

// The list's rows are keyed by peer id: a narrower text drops only the rows
// that stop matching, an online answer remakes only its peer's tile, and the
// other tiles stay the same widgets.
TEST_F(ConnectionBox, TheListTellsTheRowsThatChangedAndKeepsTheOtherTiles) {
  loadRecent(R"([{"id":"1234001"},{"id":"1234002"},{"id":"1239"},{"id":"55"}])");
  type("123");
  auto* rows = page().findChild<QAbstractItemModel*>("suggestion-rows");
  ASSERT_NE(rows, nullptr);
  const auto tiles = [&] {
    QMap<QString, QPointer<AutocompletePeerTile>> out;
    for (auto* t : page().suggestionList()->findChildren<AutocompletePeerTile*>()) out.insert(t->peer()->id, t);
    return out;
  };
  const auto before = tiles();
  ASSERT_EQ(before.keys(), QStringList({"1234001", "1234002", "1239"}));
  QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved), inserted(rows, &QAbstractItemModel::rowsInserted),
      changed(rows, &QAbstractItemModel::dataChanged), reset(rows, &QAbstractItemModel::modelReset);
  QTest::keyClicks(page().idField(), "4");
  EXPECT_EQ(removed.size(), 1);
  EXPECT_EQ(inserted.size() + changed.size() + reset.size(), 0);
  auto after = tiles();
  ASSERT_EQ(after.keys(), QStringList({"1234001", "1234002"}));
  EXPECT_EQ(after["1234001"], before["1234001"]);
  EXPECT_EQ(after["1234002"], before["1234002"]);
  EXPECT_TRUE(before["1239"].isNull());
  platform().tryHandle(QJsonObject{{"name", "callback_query_onlines"}, {"onlines", "1234002"}, {"offlines", ""}});
  EXPECT_EQ(changed.size(), 1);
  EXPECT_EQ(inserted.size() + reset.size(), 0);
  after = tiles();
  EXPECT_EQ(after["1234001"], before["1234001"]);
  EXPECT_TRUE(before["1234002"].isNull());
  ASSERT_FALSE(after["1234002"].isNull());
  EXPECT_EQ(after["1234002"]->dot()->color(), kOnlineColor);
  // The last tile left is tapped while its list closes: the tap lands.
  QTest::keyClicks(page().idField(), "00");
  after = tiles();
  ASSERT_EQ(after.keys(), QStringList({"1234001", "1234002"}));
  QTest::mouseClick(after["1234002"], Qt::LeftButton);
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return page().idField()->text() == "1 234 002"; }, 5000));
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return rows->rowCount() == 0; }, 5000));
  EXPECT_TRUE(tiles().isEmpty());
}

// Whatever the lists hand it, the model holds each id once, no missing
// record, and at most kMaxPeerRows rows.
TEST(PeerSuggestionsModel, AHostileListStaysCappedAndKeyed) {
  const auto peer = [](const QString& id, const QString& alias = {}) {
    auto p = std::make_shared<Peer>();
    p->id = id;
    p->alias = alias;
    return p;
  };
  PeerList hostile{nullptr};
  for (int i = 0; i < kMaxPeerRows + 50; ++i) hostile << peer(QString::number(i % (kMaxPeerRows + 10)));
  PeerSuggestions rows;
  rows.show(hostile);
  ASSERT_EQ(rows.rowCount(), kMaxPeerRows);
  QSet<QString> ids;
  for (int r = 0; r < rows.rowCount(); ++r) ids.insert(rows.peerAt(r)->id);
  EXPECT_EQ(ids.size(), kMaxPeerRows);
  rows.show({peer("7", "a"), peer("8", "a")});
  EXPECT_EQ(rows.rowCount(), 2);  // the same alias, two peers
}

TEST_F(ConnectionBox, TwoAndSevenMatchesGiveTheirHeights) {
  QStringList peers;
  for (int i = 0; i < 7; ++i) peers << QString(R"({"id":"77%1"})").arg(i);
  peers << R"({"id":"8801"})" << R"({"id":"8802"})";
  loadRecent("[" + peers.join(",") + "]");
  type("88");
  EXPECT_EQ(page().suggestionList()->parentWidget()->parentWidget()->height(), 100);
  page().idField()->clear();
  type("77");
  EXPECT_EQ(page().suggestionList()->parentWidget()->parentWidget()->height(), 200);
}

TEST_F(ConnectionBox, WithTheHideOptionsTheMenuKeepsFileTransferAndRequestApproval) {
  for (const char* k : {"hide-view-camera-menu", "hide-terminal-menu", "hide-tcp-tunneling-menu"}) core.buildinOptions[k] = "Y";
  page().idField()->setText("123 456 789");
  QTest::mouseClick(page().menuButton(), Qt::LeftButton);
  PopupMenu* menu = page().connectMenu();
  ASSERT_NE(menu, nullptr);
  QStringList items;
  for (auto* b : menu->findChildren<QPushButton*>()) items << b->text();
  EXPECT_EQ(items.first(), "Transfer file");
  EXPECT_TRUE(items.contains("Request approval  \u25B8"));
  EXPECT_FALSE(items.contains("View camera"));
  EXPECT_EQ(items.size(), 2);
  menu->openSubMenu(2);  // the divider counts as an entry
  ASSERT_NE(menu->subMenu(), nullptr);
  QStringList sub;
  for (auto* b : menu->subMenu()->findChildren<QPushButton*>()) sub << b->text();
  EXPECT_EQ(sub, QStringList({"Connect", "Transfer file"}));
  QTest::mouseClick(menu->subMenu()->item(0), Qt::LeftButton);
  settle();  // the session opens on the core's answer about the ID
  ASSERT_EQ(hostWindow.created.size(), 1);
  const QJsonObject args = QJsonDocument::fromJson(hostWindow.created[0].toUtf8()).object();
  EXPECT_EQ(args.value("type").toInt(), 1);  // a remote desktop
  EXPECT_EQ(args.value("id").toString(), "123456789");
  EXPECT_EQ(args.value("login_method").toString() + args.value("loginMethod").toString(), "request-approval")
      << hostWindow.created[0].toStdString();
}

}  // namespace
}  // namespace veltrano::ui
