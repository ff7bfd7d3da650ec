// A real `veltrano --server` that asks the local user before it lets a peer
// in ("approve-mode" "click"): the connection manager's core runs in this
// process on the "_cm" socket, as the `--cm` window would, and the server's
// connection reaches it over IPC.
#include <fstream>

#include "tests/e2e/server_fixture.hpp"
#include "tests/src/ui_cm_interface/cm_support.hpp"

namespace marivolte::e2e {
namespace {

namespace cm = ui_cm_interface;

class CmE2eTest : public ServerProcessTest {
 protected:
  void start() {
    hide_virtual_terminals();
    options_["approve-mode"] = "click";
    start_server();
    id_ = device_id();
    thread_.emplace(*cm_);
    ASSERT_TRUE(thread_->wait_listening()) << logs();
  }
  // Greets, asks for a file-transfer session without a password, and waits
  // for the manager to show it. The client JSON, or nothing.
  std::optional<nlohmann::ordered_json> ask(TestPeer& peer) {
    if (!peer.connect_direct(port_).ok()) return fail("no connection");
    if (!peer.read_until([](const kmr::Message& m) { return m.has_hash(); })) return fail("no greeting");
    kmr::LoginRequest r;
    r.username = id_;
    r.my_id = "987654321";
    r.my_name = "e2e peer";
    r.version = "1.5.5";
    r.mut_file_transfer().dir = home_.string();
    kmr::Message m;
    m.set_login_request(std::move(r));
    if (!peer.send(m).ok()) return fail("login not sent");
    auto added = cm_.ui_->wait_for("add_connection", ++adds_, std::chrono::seconds(30));
    if (!added) return fail("not shown by the manager");
    return nlohmann::ordered_json::parse((*added)["client"].get<std::string>());
  }
  std::optional<nlohmann::ordered_json> fail(std::string why) {
    failed_ = std::move(why);
    return std::nullopt;
  }
  void TearDown() override {
    thread_.reset();
    ServerProcessTest::TearDown();
  }

  cm::test::TestManager cm_;
  std::optional<cm::CmIpcThread> thread_;
  std::string id_;
  size_t adds_ = 0;
  std::string failed_;
};

TEST_F(CmE2eTest, LocalUsersAcceptanceLogsThePeerInAndItsEndRemovesTheClient) {
  start();
  TestPeer peer;
  auto client = ask(peer);
  ASSERT_TRUE(client) << failed_ << logs();
  std::vector<std::string> keys;
  for (const auto& [k, v] : client->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "authorized", "disconnected", "is_file_transfer", "is_view_camera",
                                            "is_terminal", "port_forward", "name", "avatar", "peer_id", "keyboard",
                                            "clipboard", "audio", "file", "restart", "recording", "block_input",
                                            "privacy_mode", "from_switch", "in_voice_call", "incoming_voice_call"}));
  EXPECT_EQ((*client)["peer_id"], "987654321");
  EXPECT_EQ((*client)["authorized"], false);
  EXPECT_EQ((*client)["is_file_transfer"], true);
  const int32_t conn = (*client)["id"].get<int32_t>();
  ASSERT_GT(conn, 0);

  // Until the local user answers, the peer hears that no password lets it in.
  auto waiting = peer.read_until([](const kmr::Message& x) { return x.has_login_response(); }, 30000);
  ASSERT_TRUE(waiting) << logs();
  EXPECT_EQ(waiting->login_response().error(), "No Password Access");
  (*cm_).cm_login_res(conn, true);
  auto reply = peer.read_until([](const kmr::Message& x) { return x.has_login_response(); }, 30000);
  ASSERT_TRUE(reply) << logs();
  ASSERT_TRUE(reply->login_response().has_peer_info()) << reply->login_response().error() << logs();
  auto authorized = cm_.ui_->wait_for("add_connection", 2, std::chrono::seconds(20));
  ASSERT_TRUE(authorized) << logs();
  EXPECT_EQ(nlohmann::ordered_json::parse((*authorized)["client"].get<std::string>())["authorized"], true);

  // A listing goes through the manager and back to the peer.
  kmr::FileAction a;
  a.mut_read_dir().path = home_.string();
  kmr::Message m;
  m.set_file_action(std::move(a));
  ASSERT_TRUE(peer.send(m).ok());
  auto dir = peer.read_until(
      [&](const kmr::Message& x) { return x.has_file_response() && x.file_response().has_dir() &&
                                          x.file_response().dir().path == home_.string() &&
                                          x.file_response().dir().id == 0; },
      20000);
  ASSERT_TRUE(dir) << logs();

  peer.disconnect();
  auto removed = cm_.ui_->wait_for("on_client_remove", 1, std::chrono::seconds(30));
  ASSERT_TRUE(removed) << logs();
  EXPECT_EQ((*removed)["id"], std::to_string(conn));
  EXPECT_EQ((*removed)["close"], "true");
  EXPECT_FALSE((*cm_).client(conn));
}

// A session that wrote files ends with Disconnected: the manager keeps its
// entry for the local user, marked disconnected.
TEST_F(CmE2eTest, FileSessionsEndKeepsTheEntryAndUnsafeListsAreRefused) {
  start();
  TestPeer peer;
  auto client = ask(peer);
  ASSERT_TRUE(client) << failed_ << logs();
  const int32_t conn = (*client)["id"].get<int32_t>();
  (*cm_).cm_login_res(conn, true);
  auto reply = peer.read_until(
      [](const kmr::Message& x) { return x.has_login_response() && x.login_response().has_peer_info(); }, 30000);
  ASSERT_TRUE(reply) << logs();
  // A file list that leaves its destination is refused by the manager, answered once.
  kmr::FileAction w;
  auto& recv = w.mut_receive();
  recv.id = 31;
  recv.path = (home_ / "in").string();
  kmr::FileEntry e;
  e.name = "../../escape";
  recv.files.push_back(e);
  kmr::Message wm;
  wm.set_file_action(std::move(w));
  ASSERT_TRUE(peer.send(wm).ok());
  auto refused = peer.read_until(
      [](const kmr::Message& x) { return x.has_file_response() && x.file_response().has_error() &&
                                         x.file_response().error().id == 31; },
      20000);
  ASSERT_TRUE(refused) << logs();
  EXPECT_FALSE(std::filesystem::exists(home_.parent_path() / "escape"));

  peer.disconnect();
  auto removed = cm_.ui_->wait_for("on_client_remove", 1, std::chrono::seconds(30));
  ASSERT_TRUE(removed) << logs();
  EXPECT_EQ((*removed)["close"], "false");
  ASSERT_TRUE((*cm_).client(conn));
  EXPECT_TRUE((*cm_).client(conn)->disconnected);
}

// An upload whose first file has a block that does not decode: that file
// never appears (nor its staging file), the peer hears of it once, and the
// job's next file still lands.
TEST_F(CmE2eTest, ABrokenBlockFailsItsFileWholeAndTheNextFileLands) {
  start();
  TestPeer peer;
  auto client = ask(peer);
  ASSERT_TRUE(client) << failed_ << logs();
  (*cm_).cm_login_res((*client)["id"].get<int32_t>(), true);
  ASSERT_TRUE(peer.read_until(
      [](const kmr::Message& x) { return x.has_login_response() && x.login_response().has_peer_info(); }, 30000))
      << logs();
  const std::filesystem::path in = home_ / "in";
  kmr::FileAction w;
  auto& recv = w.mut_receive();
  recv.id = 41;
  recv.path = in.string();
  for (const char* name : {"a.txt", "b.txt"}) {
    kmr::FileEntry e;
    e.name = name;
    e.modified_time = 1000;
    recv.files.push_back(e);
  }
  kmr::Message wm;
  wm.set_file_action(std::move(w));
  ASSERT_TRUE(peer.send(wm).ok());
  auto block = [](int32_t n, const std::string& data, bool compressed) {
    kmr::Message m;
    auto& b = m.mut_file_response().mut_block();
    b.id = 41;
    b.file_num = n;
    b.data = kmr_common::Bytes::from_string(data);
    b.compressed = compressed;
    return m;
  };
  for (const auto& m : {block(0, "aaa", false), block(0, "not zstd", true), block(0, "bbb", false),
                        block(1, "second", false)}) {
    ASSERT_TRUE(peer.send(m).ok());
  }
  kmr::Message done;
  done.mut_file_response().mut_done().id = 41;
  done.mut_file_response().mut_done().file_num = 1;
  ASSERT_TRUE(peer.send(done).ok());
  std::vector<int32_t> errors;
  auto finished = peer.read_until([&](const kmr::Message& x) {
    if (!x.has_file_response()) return false;
    const auto& r = x.file_response();
    if (r.has_error() && r.error().id == 41) errors.push_back(r.error().file_num);
    return r.has_done() && r.done().id == 41;
  }, 30000);
  ASSERT_TRUE(finished) << logs();
  EXPECT_EQ(errors, std::vector<int32_t>{0});
  EXPECT_FALSE(std::filesystem::exists(in / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(in / "a.txt.download"));
  EXPECT_FALSE(std::filesystem::exists(in / "a.txt.digest"));
  std::ifstream landed(in / "b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(landed), {}), "second");
  peer.disconnect();
}

TEST_F(CmE2eTest, LocalUsersRefusalClosesTheConnection) {
  start();
  TestPeer peer;
  auto client = ask(peer);
  ASSERT_TRUE(client) << failed_ << logs();
  (*cm_).cm_login_res((*client)["id"].get<int32_t>(), false);
  auto removed = cm_.ui_->wait_for("on_client_remove", 1, std::chrono::seconds(30));
  ASSERT_TRUE(removed) << logs();
  EXPECT_EQ((*removed)["close"], "true");
  // The peer is never logged in.
  auto reply = peer.read_until([](const kmr::Message& x) {
    return x.has_login_response() && x.login_response().has_peer_info();
  }, 3000);
  EXPECT_FALSE(reply);
}

}  // namespace
}  // namespace marivolte::e2e
