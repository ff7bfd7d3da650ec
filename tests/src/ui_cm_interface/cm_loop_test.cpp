// One connection's task through a socket pair: the server connection's side
// is played by the test on its own runtime, the manager's task runs on a
// runtime thread of its own, as on the IPC thread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kmr_common/log/log.hpp"
#include "tests/src/ui_cm_interface/cm_support.hpp"

namespace marivolte::ui_cm_interface::test {
namespace {

namespace asio = boost::asio;
namespace data = ipc::data;

class CmLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open();
    thread_ = std::thread([this] { io_.run(); });
  }
  // A new connection of the "server": its task starts on the manager's runtime.
  void open() {
    asio::local::stream_protocol::socket a(io_), b(peer_io_);
    asio::local::connect_pair(a, b);
    server_.emplace(ipc::IpcConnection::from_socket(std::move(b), "_cm"));
    ended_ = false;
    asio::co_spawn(io_, (*cm_).run_ipc_connection(ipc::IpcConnection::from_socket(std::move(a), "_cm"), pool_),
                   [this](std::exception_ptr) { ended_ = true; });
  }
  void TearDown() override {
    server_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  void send(const ipc::Data& d) { ASSERT_TRUE(run_on(peer_io_, server_->send(d)).ok()); }
  void send_raw(kmr_common::Bytes b) { ASSERT_TRUE(run_on(peer_io_, server_->send_raw(std::move(b))).ok()); }
  // What the manager wrote to the server connection.
  std::optional<ipc::Data> next(uint64_t ms = 5000) {
    auto r = run_on(peer_io_, server_->next_timeout(ms));
    if (!r.ok() || !*r) return std::nullopt;
    return std::move(**r);
  }
  bool wait_ended() {
    for (int i = 0; i < 500 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended_;
  }
  void advance(std::chrono::milliseconds d) {
    asio::post(io_, [this, d] { cm_.timers_.advance(d); });
  }

  TestManager cm_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::io_context peer_io_;
  base::fs::BlockingPool pool_{2};
  std::optional<ipc::IpcConnection> server_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST_F(CmLoopTest, DisconnectedKeepsTheEntryAndPushesCloseFalse) {
  send(data::Login{login(4, "444")});
  auto added = cm_.ui_->wait_for("add_connection");
  ASSERT_TRUE(added);
  EXPECT_EQ(nlohmann::ordered_json::parse((*added)["client"].get<std::string>())["peer_id"], "444");
  send(data::Disconnected{});
  auto removed = cm_.ui_->wait_for("on_client_remove");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->dump(), R"({"name":"on_client_remove","id":"4","close":"false"})");
  ASSERT_TRUE(wait_ended());
  ASSERT_TRUE(cm_->client(4));
  EXPECT_TRUE(cm_->client(4)->disconnected);
  // Sends to it find a closed queue: nothing else happens.
  cm_->cm_send_chat(4, "late");
  // A new login of that peer clears the marked entry; other entries stay.
  auto q = make_data_queue(io_.get_executor());
  cm_->add_connection(login(9, "999"), q);
  cm_->add_connection(login(5, "444"), q);
  EXPECT_FALSE(cm_->client(4));
  EXPECT_TRUE(cm_->client(9));
}

TEST_F(CmLoopTest, AcceptanceWritesAuthorizeAndTheConnectionsEndRemovesTheEntry) {
  send(data::ChatMessage{"before login"});
  ASSERT_TRUE(cm_.ui_->wait_for("chat_server_mode"));
  send(data::Login{login(6, "666")});
  ASSERT_TRUE(cm_.ui_->wait_for("add_connection"));
  cm_->cm_login_res(6, true);
  auto authorize = next();
  ASSERT_TRUE(authorize);
  EXPECT_EQ(*authorize, ipc::Data{data::Authorize{}});
  // The server logs the peer in and reports it again; a fresh run serves it.
  send(data::Login{login(6, "666", true)});
  auto again = cm_.ui_->wait_for("add_connection", 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(nlohmann::ordered_json::parse((*again)["client"].get<std::string>())["authorized"], true);
  send(data::VoiceCallIncoming{});
  auto incoming = cm_.ui_->wait_for("update_voice_call_state");
  ASSERT_TRUE(incoming);
  EXPECT_EQ(nlohmann::ordered_json::parse((*incoming)["client"].get<std::string>())["incoming_voice_call"], true);
  send(data::StartVoiceCall{});
  send(data::SwitchPermission{"keyboard", false});  // only privacy mode is tracked
  send(data::SwitchPermission{"privacy_mode", true});
  auto privacy = cm_.ui_->wait_for("add_connection", 3);
  ASSERT_TRUE(privacy);
  const auto client = nlohmann::ordered_json::parse((*privacy)["client"].get<std::string>());
  EXPECT_EQ(client["privacy_mode"], true);
  EXPECT_EQ(client["keyboard"], true);
  EXPECT_EQ(client["in_voice_call"], true);
  send(data::ClickTime{42});
  send(data::FileTransferLog{"rename", "{}"});
  auto log = cm_.ui_->wait_for("cm_file_transfer_log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->dump(), R"({"name":"cm_file_transfer_log","rename":"{}"})");
  EXPECT_EQ(cm_->cm_get_click_time(), 42.0);
  server_.reset();  // the server connection ends without Disconnected
  auto removed = cm_.ui_->wait_for("on_client_remove");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["close"], "true");
  EXPECT_FALSE(cm_->client(6));
  const auto chats = cm_.ui_->named("chat_server_mode");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["id"], "0");
}

TEST_F(CmLoopTest, ThemeAndLanguageOnlyConnectionsLeaveTheTableAlone) {
  kmr_common::log::ScopedCapture logs;
  send(data::Theme{"dark"});
  send(data::Language{"fr"});
  ASSERT_TRUE(cm_.ui_->wait_for("language"));
  server_.reset();
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(cm_.ui_->named("theme").at(0).dump(), R"({"name":"theme","dark":"dark"})");
  EXPECT_EQ(cm_.local_options_["lang"], "fr");
  EXPECT_TRUE(cm_.ui_->named("on_client_remove").empty());
  EXPECT_TRUE(logs.contains("cm ipc connection closed: "));
}

// What a local process may throw at the channel: each ends its connection
// without touching the table, and the manager serves the next one.
TEST_F(CmLoopTest, BadFramesEndTheTaskWithoutTouchingTheTable) {
  const std::vector<std::string> frames{
      "not json", R"({"t":"NoSuchVariant"})", R"({"t":"Login","c":{"id":"seven"}})",
      R"({"t":"Login","c":{"id":4294967296}})", R"({"t":"FS","c":{"t":"NewWrite","c":{"files":7}}})",
      std::string("{\"t\":\"Theme\",\"c\":\"\xff\"}"), "[" + std::string(200000, '[')};
  for (const auto& f : frames) {
    SCOPED_TRACE(f.substr(0, 60));
    send_raw(kmr_common::Bytes::from_string(f));
    ASSERT_TRUE(wait_ended());
    open();
  }
  EXPECT_EQ(cm_->get_clients_length(), 0u);
  EXPECT_TRUE(cm_.ui_->named("on_client_remove").empty());
  EXPECT_TRUE(cm_.ui_->named("add_connection").empty());
  // A well-formed login still gets through afterwards.
  send(data::Login{login(3, "333")});
  EXPECT_TRUE(cm_.ui_->wait_for("add_connection"));
}

class CmLoopFilesTest : public CmLoopTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cm_loop_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    CmLoopTest::SetUp();
  }
  void TearDown() override {
    CmLoopTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ipc::fs::NewWrite new_write(int32_t id, std::string name) {
    ipc::fs::NewWrite w;
    w.path = dir_.string();
    w.id = id;
    w.files = {{std::move(name), 1700000000}};
    w.total_size = 5;
    w.conn_id = 2;
    return w;
  }
  // Ticks the pump timer until the manager writes something.
  std::optional<ipc::Data> next_pumped() {
    for (int i = 0; i < 50; ++i) {
      if (auto d = next(20)) return d;
      advance(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  std::filesystem::path dir_;
};

// A peer's upload may begin before this side accepts it: the write job
// lives on across the acceptance, so its digest is still answered.
TEST_F(CmLoopFilesTest, AWriteBegunBeforeTheAcceptanceIsServedAfterIt) {
  send(data::Login{login(2, "222")});
  ASSERT_TRUE(cm_.ui_->wait_for("add_connection"));
  send(data::FS{new_write(12, "b.txt")});
  ASSERT_TRUE(cm_.ui_->wait_for("cm_file_transfer_log"));
  cm_->cm_login_res(2, true);
  auto authorize = next();
  ASSERT_TRUE(authorize);
  EXPECT_EQ(*authorize, ipc::Data{data::Authorize{}});
  send(data::FS{ipc::fs::CheckDigest{12, 0, 5, 1700000000, true, false}});
  auto confirm = next();
  ASSERT_TRUE(confirm);
  auto m = raw_message(*confirm);
  ASSERT_TRUE(m && m->has_file_action() && m->file_action().has_send_confirm()) << (m ? m->debug_string() : "");
  EXPECT_EQ(m->file_action().send_confirm().id, 12);
}

TEST_F(CmLoopFilesTest, UploadedBlockIsWrittenAndDoneIsAnswered) {
  send(data::Login{login(2, "222")});
  send(data::FS{new_write(11, "a.txt")});
  send(data::FS{ipc::fs::WriteBlock{11, 0, kmr_common::Bytes::from_string("hello"), false}});
  send(data::FS{ipc::fs::WriteDone{11, 0}});
  auto done = next();
  ASSERT_TRUE(done);
  auto m = raw_message(*done);
  ASSERT_TRUE(m && m->has_file_response() && m->file_response().has_done()) << (m ? m->debug_string() : "");
  EXPECT_EQ(m->file_response().done().id, 11);
  std::ifstream f(dir_ / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "hello");
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "a.txt").time_since_epoch().count() != 0, true);
  EXPECT_TRUE(cm_.ui_->wait_for("cm_file_transfer_log", 3));
}

// The block's bytes never come: the job must not be finished later as if
// the file were whole, and the peer hears of it.
TEST_F(CmLoopFilesTest, LostBlockFrameFailsTheJobWithAnErrorAnswer) {
  send(data::Login{login(2, "222")});
  send(data::FS{new_write(12, "b.txt")});
  send(data::FS{ipc::fs::WriteBlock{12, 0, kmr_common::Bytes::from_string("first"), false}});
  // The head of a second block, then the end of what the server writes.
  send_raw(kmr_common::Bytes::from_string(R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":12,"file_num":0,"data":[],"compressed":false}}})"));
  ASSERT_EQ(::shutdown(server_->native_handle(), SHUT_WR), 0);
  std::optional<kmr::Message> m;
  while (auto d = next()) {
    m = raw_message(*d);
    if (m) break;
  }
  ASSERT_TRUE(m && m->has_file_response() && m->file_response().has_error());
  EXPECT_EQ(m->file_response().error().id, 12);
  EXPECT_NE(m->file_response().error().error.find("file block lost"), std::string::npos);
  ASSERT_TRUE(wait_ended());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b.txt.download"));
}

TEST_F(CmLoopFilesTest, ReadJobIsPumpedBlockByBlockUntilDone) {
  {
    std::ofstream f(dir_ / "r.bin");
    f << "payload";
  }
  send(data::Login{login(2, "222")});
  ipc::fs::ReadFile r;
  r.path = (dir_ / "r.bin").string();
  r.id = 21;
  r.conn_id = 2;
  send(data::FS{r});
  auto init = next();
  ASSERT_TRUE(init);
  const auto* res = std::get_if<data::ReadJobInitResult>(&*init);
  ASSERT_NE(res, nullptr);
  ASSERT_TRUE((std::holds_alternative<ipc::Newtype<"Ok", kmr_common::Bytes>>(res->result)));
  std::string received;
  std::optional<ipc::Data> last;
  for (int i = 0; i < 4; ++i) {
    last = next_pumped();
    ASSERT_TRUE(last);
    if (auto* b = std::get_if<data::FileBlockFromCM>(&*last)) {
      EXPECT_EQ(b->id, 21);
      EXPECT_EQ(b->conn_id, 2);
      received += std::string(b->data.view().begin(), b->data.view().end());
      continue;
    }
    break;
  }
  EXPECT_EQ(received, "payload");
  ASSERT_TRUE(last);
  const auto* done = std::get_if<data::FileReadDone>(&*last);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->id, 21);
}

}  // namespace
}  // namespace marivolte::ui_cm_interface::test
