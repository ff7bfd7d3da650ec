// The peer record and the peer lists: reading, the cache forms, reloads that
// keep online flags, online answers and hostile load events.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include "ui/models/peer_model.hpp"
#include "ui/models/platform_ffi.hpp"
#include "tests/ui/support/recording_core.hpp"

namespace veltrano::ui {
namespace {

using testing::RecordingCore;

// Checks how a peer record is read from and written to JSON, and how a peer list reacts to events.
// The record tests call Peer directly. The list tests push events into a PlatformFFI over a
// recording core, and the Peers object registered on that same platform picks them up by event
// name. Load events replace the rows and online events flip flags on them, so most list tests need
// a load before an answer means anything.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

TEST(PeerRecord, ReadsWithDefaultsAndFailsOnWrongTypes) {
  auto p = Peer::fromJson(obj(R"({"id":"1","alias":"a","tags":["x","y"],"forceAlwaysRelay":true,
                                   "note":5,"same_server":true,"hash":null})"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->id, "1");
  EXPECT_EQ(p->tags, QStringList({"x", "y"}));
  EXPECT_FALSE(p->forceAlwaysRelay);  // only the text "true" counts
  EXPECT_TRUE(p->note.isEmpty());     // a numeric note reads as empty
  EXPECT_EQ(p->sameServer, std::optional<bool>(true));
  EXPECT_TRUE(Peer::fromJson(obj(R"({"forceAlwaysRelay":"true"})"))->forceAlwaysRelay);
  // Unlike the numeric note above, a wrong type in one of these keys fails the whole read, down to
  // a single number inside tags.
  for (const char* bad : {R"({"id":5})", R"({"tags":"x"})", R"({"tags":[1]})", R"({"same_server":"yes"})"})
    EXPECT_FALSE(Peer::fromJson(obj(bad)).ok()) << bad;
}

TEST(PeerRecord, RoundTripKeepsAllButOnlineAndCopyIsDeep) {
  Peer p;
  p.id = "9";
  p.hash = "h";
  p.password = "pw";
  p.username = "u";
  p.hostname = "host";
  p.platform = "Linux";
  p.alias = "al";
  p.tags = {"t"};
  p.forceAlwaysRelay = true;
  p.rdpPort = "3389";
  p.rdpUsername = "r";
  p.loginName = "ln";
  p.deviceGroupName = "g";
  p.note = "n";
  p.sameServer = false;
  p.online = true;
  const QJsonObject j = p.toJson();
  // Fifteen keys are the fifteen fields set above without online, so a field added to toJson has
  // to be counted here too.
  EXPECT_EQ(j.keys().size(), 15);
  EXPECT_EQ(j.value("forceAlwaysRelay").toString(), "true");
  auto back = Peer::fromJson(j);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->online);
  // With online set by hand the JSON still equals j, which shows that the flag is left out of the
  // output and not merely lost on reading.
  back->online = true;
  EXPECT_EQ(back->toJson(), j);
  EXPECT_EQ(back->getId(), "al");
  back->alias.clear();
  EXPECT_EQ(back->getId(), "9");
  EXPECT_FALSE(p.toCustomJson(false).contains("hash"));
  EXPECT_EQ(p.toCustomJson(true).value("hash").toString(), "h");
  EXPECT_EQ(p.toGroupCacheJson().value("login_name").toString(), "ln");
  // The copy carries online over, which the JSON form does not, and its tags can grow without
  // touching the original.
  Peer c = p.copy();
  c.tags << "more";
  EXPECT_TRUE(c.online);
  EXPECT_EQ(p.tags.size(), 1);
}

class PeersTest : public ::testing::Test {
 protected:
  void load(const QString& peersText, const QString& ids = {}) {
    QJsonObject e{{"name", "load_recent_peers"}, {"peers", peersText}};
    // A null ids, the default, leaves the key out of the event altogether, while an empty but
    // non-null text would still be sent.
    if (!ids.isNull()) e.insert("ids", ids);
    platform.tryHandle(e);
  }
  void onlines(const QString& on, const QString& off) {
    platform.tryHandle(QJsonObject{{"name", "callback_query_onlines"}, {"onlines", on}, {"offlines", off}});
  }
  // Writes a row as its ID plus a sign, so "1+" is peer 1 online and "2-" is peer 2 offline, in
  // list order.
  QStringList state() const {
    QStringList out;
    for (const auto& p : peers.peers()) out << p->id + (p->online ? "+" : "-");
    return out;
  }
  RecordingCore core;
  PlatformFFI platform{core};
  Peers peers{platform, {}, "load_recent_peers", "recent peer"};
};

TEST_F(PeersTest, ReloadKeepsFlagsOfPresentIdsAndOnlineAnswersCountEveryRecord) {
  QSignalSpy spy(&peers, &Peers::changed);
  // The ids text names 3 although no peer 3 is sent: ids() follows that text and not the rows.
  load(R"([{"id":"1"},{"id":"2"}])", "1,2,3");
  EXPECT_EQ(peers.ids(), QStringList({"1", "2", "3"}));
  onlines("1", "");
  EXPECT_EQ(state(), QStringList({"1+", "2-"}));
  EXPECT_EQ(peers.lastUpdate(), UpdateEvent::online);
  load(R"([{"id":"1"},{"id":"4"},{"id":"4"}])");  // an id sent twice is one row
  EXPECT_EQ(state(), QStringList({"1+", "4-"}));
  EXPECT_TRUE(peers.ids().isEmpty());
  EXPECT_EQ(peers.lastUpdate(), UpdateEvent::load);
  const int before = static_cast<int>(spy.count());
  onlines("1", "");  // already so: nobody is told
  onlines("", "");
  EXPECT_EQ(spy.count(), before);
  // Two flags flip in one answer, yet changed is emitted once.
  onlines("4", "1");
  EXPECT_EQ(state(), QStringList({"1-", "4+"}));
  EXPECT_EQ(spy.count(), before + 1);
}

TEST_F(PeersTest, AHostileLoadEventEmptiesTheList) {
  for (const QJsonValue& bad : {QJsonValue("{\"id\":1}"), QJsonValue("[1]"), QJsonValue("[{\"id\":7}]"),
                               QJsonValue("not json"), QJsonValue(QJsonArray{QJsonObject{{"id", "1"}}}),
                               QJsonValue(3)}) {
    // A good row is loaded before each bad event, so an empty list afterwards comes from that
    // event and not from the previous pass.
    load(R"([{"id":"1"}])");
    ASSERT_EQ(peers.peers().size(), 1);
    platform.tryHandle(QJsonObject{{"name", "load_recent_peers"}, {"peers", bad}});
    EXPECT_TRUE(peers.peers().isEmpty()) << QJsonDocument(QJsonArray{bad}).toJson().toStdString();
  }
}

TEST_F(PeersTest, ASourceListReplacesTheEventsPeers) {
  PeerList source{std::make_shared<Peer>()};
  source[0]->id = "ab1";
  // The lambda captures source by reference and is asked again on each load event, so the appended
  // peer appears although the event carries no peers. The first row is there before any event has
  // been sent.
  Peers ab(platform, [&] { return std::optional<PeerList>(source); }, "load_address_book_peers", "address book peer");
  EXPECT_EQ(ab.peers().size(), 1);
  source << std::make_shared<Peer>();
  source[1]->id = "ab2";
  platform.tryHandle(QJsonObject{{"name", "load_address_book_peers"}});
  EXPECT_EQ(ab.peers().size(), 2);
}

}  // namespace
}  // namespace veltrano::ui
