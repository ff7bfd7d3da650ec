// The address-book model against the fake web API server: which books a
// server offers, paged pulls and their caps, reply decoding, the cache, and
// the edits with their limits and the members that must not be sent.
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include "tests/ui/account_fixture.hpp"
#include "tests/ui/log_capture.hpp"
#include "ui/models/api_replies.hpp"

namespace veltrano::ui::testing {
namespace {

// The text is joined without escaping, so guid and name must hold no quotes, and info must itself
// be JSON. The default writes "info":null, the case of a book that carries no extra data.
std::string profile(const std::string& guid, const std::string& name, int rule = 2, const std::string& info = "null") {
  return R"({"guid":")" + guid + R"(","name":")" + name + R"(","owner":"bob","rule":)" + std::to_string(rule) +
         R"(,"info":)" + info + "}";
}
// The extra text goes in right after the id, so it has to bring its own leading comma: peer("1",
// R"(,"hash":"h1")") gives {"id":"1","hash":"h1"}.
std::string peer(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + "\"" + extra + "}";
}
// Keeps the order of the list, so a comparison with the result checks the place of the peers as
// well as their presence.
QStringList ids(const PeerList& l) {
  QStringList out;
  for (const auto& p : l) out << p->id;
  return out;
}
// Wraps the inner text in that many arrays: nested(2) gives [[1]]. The brackets always match, so a
// parser that refuses the text refuses its depth and not its syntax.
std::string nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

class AbModelTest : public AccountFixture {};

// The server offers 12 peers under a limit of 10, and the model keeps 10 of them. In the legacy
// form the whole book is one JSON text inside the string "data", which is why the reply is built
// in two layers.
TEST_F(AbModelTest, LegacyServerHasOneBookThatKeepsItsLimit) {
  std::string peers;
  for (int i = 0; i < 12; ++i) peers += (i ? "," : "") + peer("p" + std::to_string(i));
  const std::string data = R"({"tags":["a"],"peers":[)" + peers + "]}";
  // A bare string is no JSON document for Qt, so the text is put in an array, written out, and the
  // two brackets are cut off again. ["{\"tags\":..."] becomes "{\"tags\":...", a quoted string
  // with its inner quotes escaped.
  server->script("/api/ab", {R"({"licensed_devices":10,"data":)" +
                             QJsonDocument(QJsonArray{QString::fromStdString(data)}).toJson(QJsonDocument::Compact)
                                 .mid(1).chopped(1).toStdString() + "}"});
  ASSERT_TRUE(pull());
  EXPECT_TRUE(ab.legacyMode());
  EXPECT_EQ(ab.addressBookNames(), QStringList{kLegacyAddressBook});
  EXPECT_EQ(ab.currentName(), kLegacyAddressBook);
  EXPECT_EQ(ab.currentAbPeers().size(), 10);
  EXPECT_EQ(ab.currentAbTags(), QStringList{"a"});
  // The reply names only the tag "a" and sends no colours, so the colour of kUntagged has to come
  // from the model itself.
  EXPECT_EQ(ab.getCurrentAbTagColor(kUntagged), 0xFF0071FFu);
}

// A peer the legacy book holds, added again without names, takes its empty
// user name, host name and platform from the device-group peer of its id.
TEST_F(AbModelTest, ALegacyPeerAddedAgainTakesItsEmptyFieldsFromItsDeviceGroupPeer) {
  const QString data = R"({"tags":[],"peers":[{"id":"p1","alias":"desk"}]})";
  server->script("/api/ab", {R"({"data":)" + QJsonDocument(QJsonArray{data}).toJson(QJsonDocument::Compact).mid(1).chopped(1).toStdString() + "}",
                             "null"});
  ASSERT_TRUE(pull());
  ASSERT_TRUE(ab.legacyMode());
  // The device groups have to be pulled before the add, because the missing fields are taken from
  // the peers the group model holds at that moment.
  server->set_list("/api/users", {});
  server->set_list("/api/device-group/accessible", {});
  server->set_list("/api/peers", {R"({"id":"p1","info":{"username":"bob","device_name":"box","os":"linux / ubuntu"}})"});
  ASSERT_TRUE(pullGroups());
  ASSERT_EQ(group.peers().size(), 1);
  const auto r = wait<std::optional<QString>>([&](auto d) { ab.addPeersTo({QJsonObject{{"id", "p1"}}}, kLegacyAddressBook, d); });
  EXPECT_EQ(r, std::nullopt);
  const auto posted = sent("/api/ab");
  ASSERT_FALSE(posted.empty());
  // The body is parsed twice: once for the outer object, then again for its "data" string, which
  // holds the book as text.
  const QJsonObject book = QJsonDocument::fromJson(
      QJsonDocument::fromJson(QByteArray::fromStdString(posted.back())).object().value("data").toString().toUtf8()).object();
  ASSERT_EQ(book.value("peers").toArray().size(), 1);
  const QJsonObject p1 = book.value("peers").toArray()[0].toObject();
  // The alias was in the pulled book and not in the add, so finding it here shows that the add
  // merged into the old entry and did not replace it.
  EXPECT_EQ(p1.value("alias").toString(), "desk");
  EXPECT_EQ(p1.value("username").toString(), "bob");
  EXPECT_EQ(p1.value("hostname").toString(), "box");
  // The group sends "linux / ubuntu" as the system, and the book stores just the platform name
  // made from it.
  EXPECT_EQ(p1.value("platform").toString(), "Linux");
}

// 249 plain books and one that bears the personal book's name make 250 profiles, so at 100 a page
// they take three requests of 100, 100 and 50.
TEST_F(AbModelTest, SharedProfilesArePagedAndReplaceByName) {
  std::vector<std::string> profiles;
  for (int i = 0; i < 249; ++i) profiles.push_back(profile("g" + std::to_string(i), "book" + std::to_string(i)));
  profiles.push_back(profile("g-shared-mine", kMyAddressBook, 3));
  currentServer(profiles);
  ASSERT_TRUE(pull());
  const auto reqs = server->requests("/api/ab/shared/profiles");
  ASSERT_EQ(reqs.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(reqs[static_cast<size_t>(i)].query, "current=" + std::to_string(i + 1) + "&pageSize=100");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(ab.legacyMode());
  // The personal book plus 250 shared ones would be 251 names. The two of the same name share one
  // place, which leaves 250, with that name still first.
  EXPECT_EQ(ab.addressBookNames().size(), 250);
  EXPECT_EQ(ab.addressBookNames().first(), kMyAddressBook);
  auto mine = std::dynamic_pointer_cast<Ab>(ab.book(kMyAddressBook));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->profile.guid, "g-shared-mine");  // the shared profile replaced the personal one
  EXPECT_EQ(ab.currentName(), kMyAddressBook);
}

TEST_F(AbModelTest, PeerOnTwoPagesKeepsItsFirstPlaceAndLaterContent) {
  currentServer();
  // The number of pages follows from "total" and not from the rows received: 150 at 100 a page
  // means two requests, though each page here holds only two peers. Peer "a" is on both, with a
  // different alias.
  server->script_replies("/api/ab/peers",
                         {WebApiReply{200, R"({"total":150,"data":[{"id":"a","alias":"old"},{"id":"b"}]})"},
                          WebApiReply{200, R"({"total":150,"data":[{"id":"c"},{"id":"a","alias":"new"}]})"}});
  ASSERT_TRUE(pull());
  EXPECT_EQ(ids(ab.currentAbPeers()), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(ab.find("a")->alias, "new");
  EXPECT_EQ(server->requests("/api/ab/peers")[1].query, "current=2&pageSize=100&ab=g-me");
}

// The book's list is keyed by peer id within the book: a pull tells only its changed rows.
TEST_F(AbModelTest, APullTellsTheBooksRowsThatChanged) {
  currentServer();
  server->set_list("/api/ab/peers?ab=g-me", {peer("a", R"(,"alias":"same")"), peer("b", R"(,"alias":"same")"), peer("c")});
  ASSERT_TRUE(pull());
  Peers& rows = ab.peersModel();
  ASSERT_EQ(rows.rowCount(), 3);  // one alias on two ids is two rows
  // The spies are set up after the first pull, so the rows which that pull inserted are not
  // counted.
  QSignalSpy removed(&rows, &QAbstractItemModel::rowsRemoved), inserted(&rows, &QAbstractItemModel::rowsInserted),
      changed(&rows, &QAbstractItemModel::dataChanged), reset(&rows, &QAbstractItemModel::modelReset);
  server->set_list("/api/ab/peers?ab=g-me", {peer("a", R"(,"alias":"same")"), peer("b", R"(,"alias":"other")"), peer("c")});
  ASSERT_TRUE(pull());
  EXPECT_EQ(changed.count(), 1);
  // The first argument of dataChanged is the top left index. Row 1 is "b", the peer whose alias
  // changed.
  EXPECT_EQ(changed.value(0).value(0).toModelIndex().row(), 1);
  // Counts cannot be negative, so a sum of zero means that none of these signals came.
  EXPECT_EQ(removed.count() + inserted.count() + reset.count(), 0);
  changed.clear();
  // Peer "b" is now gone. Rows "a" and "c" keep their content, so one removal is all a view may
  // hear; "c" moving up is part of that removal and no change of its own.
  server->set_list("/api/ab/peers?ab=g-me", {peer("a", R"(,"alias":"same")"), peer("c")});
  ASSERT_TRUE(pull());
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(changed.count() + inserted.count() + reset.count(), 0);
  EXPECT_EQ(ids(rows.peers()), (QStringList{"a", "c"}));
}

TEST_F(AbModelTest, PagingStopsAtTheCapOrAnEmptyPage) {
  LogCapture log;
  currentServer();
  // A total of 1000000000 would ask for ten million pages of 100. The cap ends the pull after 100
  // pages, which gives 10000 peers, and these are kept rather than thrown away.
  server->set_endless("/api/ab/peers?ab=g-me", 1000000000);
  ASSERT_TRUE(pull());
  EXPECT_EQ(server->count("/api/ab/peers"), static_cast<size_t>(kMaxApiPages));
  EXPECT_EQ(ab.currentAbPeers().size(), kMaxApiPages * kApiPageSize);
  EXPECT_EQ(log.count("stopped after 100 pages"), 1);
  // The total still promises more, but the page is empty. The pull has to end there, or a server
  // could hold it until the cap. The count runs on from the first pull, so one more request shows
  // as the cap plus one.
  server->script_replies("/api/ab/peers", {WebApiReply{200, R"({"total":1000000000,"data":[]})"}});
  ASSERT_TRUE(pull());
  EXPECT_EQ(server->count("/api/ab/peers"), static_cast<size_t>(kMaxApiPages) + 1);
  // An empty first page is a valid answer and replaces the peers of the pull before.
  EXPECT_TRUE(ab.currentAbPeers().isEmpty());
}

TEST_F(AbModelTest, DeepOrBadRepliesFailThePullWithoutACrash) {
  // A nesting deeper than 64 levels, in an answer or in the legacy "data" text.
  EXPECT_FALSE(parseJsonChecked(QByteArray::fromStdString(nested(65))).ok());
  EXPECT_TRUE(parseJsonChecked(QByteArray::fromStdString(nested(63))).ok());
  currentServer();
  // A depth of 100000 would exhaust the stack of a parser that recursed without a limit. pull()
  // still returns true: it tells that the pull ended, and the outcome is read from initialized and
  // pullError.
  server->script_replies("/api/ab/peers", {WebApiReply{200, R"({"total":1,"data":)" + nested(100000) + "}"}});
  ASSERT_TRUE(pull());
  EXPECT_FALSE(ab.current().initialized);
  EXPECT_FALSE(ab.current().pullError.isEmpty());

  // A tag colour outside 32 bits, or none, fails the tag fetch; the peers stay.
  for (const char* color : {R"("color":4294967296)", R"("color":-1)", R"("color":1.5)", ""}) {
    server->set_list("/api/ab/peers?ab=g-me", {peer("x")});
    server->set_list("/api/ab/tags/g-me", {std::string(R"({"name":"t")") + (*color ? "," : "") + color + "}"});
    ASSERT_TRUE(pull());
    EXPECT_FALSE(ab.current().initialized) << color;
    EXPECT_EQ(ids(ab.currentAbPeers()), QStringList{"x"}) << color;
  }
  // The highest value that fits in 32 bits is still accepted. It also shows that a good pull after
  // failed ones marks the book as initialized again.
  server->set_list("/api/ab/tags/g-me", {R"({"name":"t","color":4294967295})"});
  ASSERT_TRUE(pull());
  EXPECT_TRUE(ab.current().initialized);
  EXPECT_EQ(ab.getCurrentAbTagColor("t"), 0xFFFFFFFFu);
}

TEST_F(AbModelTest, LegacyDataNestedTooDeepFails) {
  // The outer reply is only one level deep, as the 70 arrays are hidden in a string. The depth
  // limit therefore has to be applied a second time, when the text in "data" is parsed.
  const QString data = QString::fromStdString(R"({"tags":)" + nested(70, R"("a")") + "}");
  server->script("/api/ab", {QJsonDocument(QJsonObject{{"data", data}}).toJson(QJsonDocument::Compact).toStdString()});
  ASSERT_TRUE(pull());
  EXPECT_FALSE(ab.current().initialized);
  // The error shown is a translation key, a colon and then the parser's own message, so only the
  // start of it is compared.
  EXPECT_TRUE(ab.current().pullError.startsWith("pull_ab_failed_tip: JSON nesting is deeper")) << ab.current().pullError.toStdString();
}

TEST_F(AbModelTest, ActionRepliesByTable) {
  struct Case {
    int status;
    const char* body;
    const char* text;
  };
  // An empty text means success. A body without a usable error comes back unchanged at status 200.
  // At another status the text is "HTTP" with the code and, if there is one, the body, unless the
  // body names an error, which then stands alone. An empty "error" counts as none.
  for (const Case& c : {Case{200, "", ""}, Case{200, "{}", "{}"}, Case{500, "", "HTTP 500"},
                        Case{404, "not found", "HTTP 404, not found"}, Case{403, R"({"error":"denied"})", "denied"},
                        Case{200, R"({"error":""})", R"({"error":""})"}}) {
    EXPECT_EQ(decodeActionResp(c.body, c.status), c.text) << c.status << " " << c.body;
  }
  // The status is put in front only when it tells something: a body that is no JSON map is an
  // error at status 200 too, but there the body alone is the text.
  EXPECT_EQ(QString::fromStdString(decodeRespMap("oops", 502).error()), "HTTP 502, oops");
  EXPECT_EQ(QString::fromStdString(decodeRespMap("oops", 200).error()), "oops");
}

TEST_F(AbModelTest, CacheHoldsPersonalAndCurrentBooksUnderItsToken) {
  currentServer({profile("g-s", "shared"), profile("g-o", "other")});
  server->set_list("/api/ab/peers?ab=g-me", {peer("1", R"(,"hash":"h1")")});
  server->set_list("/api/ab/peers?ab=g-s", {peer("2", R"(,"hash":"h2")")});
  server->set_list("/api/ab/tags/g-s", {R"({"name":"a","color":4293212469})"});
  server->set_list("/api/ab/tags/g-o", {});
  // The stored choice has to be set before the pull, which reads it to decide which book becomes
  // the current one.
  uxOptions["current-ab-name"] = "shared";
  ASSERT_TRUE(pull());
  ASSERT_EQ(ab.currentName(), "shared");
  // The personal book is filled apart from the current one, and the cache is written later still,
  // so both are waited for before the cache is read.
  ASSERT_TRUE(waitUntil([&] { return ab.book(kMyAddressBook)->initialized; }));
  ASSERT_TRUE(waitUntil([&] { return abCache.contains("g-s"); }));
  const QJsonObject cache = QJsonDocument::fromJson(abCache.toUtf8()).object();
  EXPECT_EQ(cache.value("access_token").toString(), "tok");
  const QJsonArray entries = cache.value("ab_entries").toArray();
  // Three books are offered, but "other" is neither personal nor current, so it is not cached.
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].toObject().value("name").toString(), kMyAddressBook);
  EXPECT_EQ(entries[0].toObject().value("peers").toArray()[0].toObject().value("hash").toString(), "h1");
  // The personal book keeps the hash of its peer in the cache, while a shared book's peer is
  // stored without it.
  EXPECT_FALSE(entries[1].toObject().value("peers").toArray()[0].toObject().contains("hash"));
  // The colours are stored as a JSON text within the string "tag_colors", not as a nested object.
  EXPECT_EQ(entries[1].toObject().value("tag_colors").toString(), R"({"a":4293212469})");

  // A fresh model reads it back under the same token, and ignores it under another.
  AccountAbModel again(engine, http, user, engine.platformFFI(), false);
  bool loaded = false;
  again.loadCache([&] { loaded = true; });
  ASSERT_TRUE(waitUntil([&] { return loaded; }));
  EXPECT_EQ(again.addressBookNames(), (QStringList{kMyAddressBook, "shared"}));
  EXPECT_EQ(again.currentName(), "shared");
  EXPECT_FALSE(again.isCurrentWritable());  // rule 1 until the next list pull
  // The token is changed before the second model loads, so the cache text is the same but no
  // longer belongs to the account signed in.
  core.localOptions["access_token"] = "other";
  AccountAbModel stranger(engine, http, user, engine.platformFFI(), false);
  loaded = false;
  stranger.loadCache([&] { loaded = true; });
  // The callback also comes when the cache is refused, so a caller may wait for it in either case.
  ASSERT_TRUE(waitUntil([&] { return loaded; }));
  EXPECT_TRUE(stranger.addressBookNames().isEmpty());
}

TEST_F(AbModelTest, UnauthorizedSignsOutAndResets) {
  currentServer();
  server->set_list("/api/users", {R"({"name":"alice"})"});
  server->set_list("/api/peers", {R"({"id":"1"})"});
  ASSERT_TRUE(pull());
  ASSERT_TRUE(pullGroups());
  ASSERT_FALSE(ab.addressBookNames().isEmpty());
  ASSERT_EQ(group.peers().size(), 1);
  // A fresh server (the first one still holds scripted 200s) answers 401.
  auto fresh = FakeWebApiServer::start();
  ASSERT_TRUE(fresh.ok());
  server->stop();
  server = std::move(*fresh);
  // The address has to follow the new server, or the next pull would go to the one that was
  // stopped.
  api = QString::fromStdString(server->base_url());
  server->script_replies("/api/ab/personal", {WebApiReply{401, R"({"error":"Unauthorized"})"}});
  ASSERT_TRUE(pull());
  // The 401 came on an address-book request, yet it ends the whole session: the user is signed
  // out, and both the books and the device groups are cleared. These steps run after the pull has
  // returned, so each is waited for.
  ASSERT_TRUE(waitUntil([&] { return !user.isLogin(); }));
  EXPECT_TRUE(ab.addressBookNames().isEmpty());
  EXPECT_TRUE(core.names().contains("main_clear_ab"));
  ASSERT_TRUE(waitUntil([&] { return core.names().contains("main_clear_group"); }));
  EXPECT_TRUE(group.peers().isEmpty());
  EXPECT_TRUE(group.userPayloads().isEmpty());
}

TEST_F(AbModelTest, AddingChecksExistingIdsAndLimits) {
  currentServer({}, 3);
  server->set_list("/api/ab/peers?ab=g-me", {peer("123456789"), peer("2")});
  ASSERT_TRUE(pull());
  ASSERT_EQ(ab.maxPeersPerAb(), 3);
  // An id that is already in the book is refused by the model itself, so no request may reach the
  // server.
  auto r = wait<std::optional<QString>>([&](auto d) { ab.addIdToCurrent("123456789", "", "", {}, "", d); });
  EXPECT_EQ(r, QString("123456789 already exists in address book My address book"));
  EXPECT_TRUE(sent("/api/ab/peer/add/g-me").empty());

  // One call of three sends all three (the limit counts the last pull).
  r = wait<std::optional<QString>>([&](auto d) {
    // The personal book takes the hash but not the password, so of the three fields of "a" only
    // two are sent.
    ab.addPeersTo({QJsonObject{{"id", "a"}, {"password", "pw"}, {"hash", "h"}}, QJsonObject{{"id", "b"}},
                   QJsonObject{{"id", "c"}}},
                  kMyAddressBook, d);
  });
  EXPECT_EQ(r, std::nullopt);
  ASSERT_EQ(sent("/api/ab/peer/add/g-me").size(), 3u);
  EXPECT_EQ(sent("/api/ab/peer/add/g-me")[0], R"({"hash":"h","id":"a"})");  // no password
  // The last pull showed 2 peers under a limit of 3, so the call was let through as a whole and
  // the book ends with 2 + 3 = 5. From then on any further add is refused, without a request.
  EXPECT_EQ(ab.currentAbPeers().size(), 5);  // the re-pull shows them
  r = wait<std::optional<QString>>([&](auto d) { ab.addIdToCurrent("d", "", "", {}, "", d); });
  EXPECT_EQ(r, QString("exceed_max_devices"));
  EXPECT_EQ(sent("/api/ab/peer/add/g-me").size(), 3u);
  EXPECT_TRUE(ab.isCurrentAbFull());
  EXPECT_TRUE(toasts().contains("exceed_max_devices"));
}

// Two peers under a limit of 3 leave room for one. The re-pull after that add brings the count to
// 3, so the next add is refused and the server sees just one request.
TEST_F(AbModelTest, OneAtATimeTheLimitHoldsAfterTheRepull) {
  currentServer({}, 3);
  server->set_list("/api/ab/peers?ab=g-me", {peer("1"), peer("2")});
  ASSERT_TRUE(pull());
  auto r = wait<std::optional<QString>>([&](auto d) { ab.addIdToCurrent("3", "x", "", {}, "", d); });
  EXPECT_EQ(r, std::nullopt);
  EXPECT_EQ(ab.currentAbPeers().size(), 3);
  r = wait<std::optional<QString>>([&](auto d) { ab.addIdToCurrent("4", "", "", {}, "", d); });
  EXPECT_EQ(r, QString("exceed_max_devices"));
  EXPECT_EQ(sent("/api/ab/peer/add/g-me").size(), 1u);
}

TEST_F(AbModelTest, SharedBooksGetPasswordsButNoHashes) {
  LogCapture log;
  currentServer({profile("g-s", "shared", 2)});
  server->set_list("/api/ab/tags/g-s", {});
  uxOptions["current-ab-name"] = "shared";
  ASSERT_TRUE(pull());
  ASSERT_EQ(ab.currentName(), "shared");
  auto r = wait<std::optional<QString>>([&](auto d) {
    ab.addPeersTo({QJsonObject{{"id", "a"}, {"password", "pw"}, {"hash", "h"}}}, "shared", d);
  });
  EXPECT_EQ(r, std::nullopt);
  ASSERT_EQ(sent("/api/ab/peer/add/g-s").size(), 1u);
  // This is the reverse of the personal book: the password is sent for the members of a shared
  // book, and the hash is held back.
  EXPECT_EQ(sent("/api/ab/peer/add/g-s")[0], R"({"id":"a","password":"pw"})");
  // "pw" and "h" are searched with their quotes, since the bare letter h would be found in
  // ordinary words of the log.
  for (const QString& line : log.lines) {  // ids only: no token, password or hash
    EXPECT_FALSE(line.contains("tok") || line.contains("\"pw\"") || line.contains("\"h\"")) << line.toStdString();
  }
}

TEST_F(AbModelTest, LegacyBookAddsUpToItsLimitAndNeverSendsPasswords) {
  server->script("/api/ab", {R"({"licensed_devices":2,"data":"{\"peers\":[{\"id\":\"1\"}]}"})"});
  ASSERT_TRUE(pull());
  ASSERT_EQ(ab.currentAbPeers().size(), 1);
  auto r = wait<std::optional<QString>>([&](auto d) {
    // One peer is held and the limit is 2, so "a" fits and "b" does not. The call reports the
    // limit as its error, but keeps and sends what it had added up to then.
    ab.addPeersTo({QJsonObject{{"id", "a"}, {"password", "secret-pw"}}, QJsonObject{{"id", "b"}},
                   QJsonObject{{"id", "c"}}},
                  kLegacyAddressBook, d);
  });
  EXPECT_EQ(r, QString("exceed_max_devices"));
  EXPECT_EQ(ids(ab.currentAbPeers()), (QStringList{"1", "a"}));
  ASSERT_EQ(server->requests("/api/ab").back().method, "POST");
  const std::string pushed = server->requests("/api/ab").back().body;
  EXPECT_EQ(pushed.find("secret-pw"), std::string::npos);
  // The book travels as text in a string, so the quotes inside it are escaped in the body, and the
  // search text has to contain the backslashes.
  EXPECT_NE(pushed.find(R"(\"id\":\"a\")"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::ui::testing
