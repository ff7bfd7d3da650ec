// The session against hostile peers, through its real io loop: floods of
// delay probes and challenges, huge peer ids, a peer's message boxes, what
// the person is told of a peer dialled by address, a peer that stops reading
// and a run that cannot hear the close.
#include <boost/asio/write.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <future>

#include "client/connection_checks.hpp"
#include "kmr_common/transport/bytes_codec.hpp"
#include "tests/src/ui_session_interface/session_fixture.hpp"

namespace marivolte::ui_session_interface::testing {
namespace {

namespace fs = std::filesystem;

kmr::Message delay_probe(uint32_t n) {
  kmr::Message m;
  m.mut_test_delay().time = n;
  m.mut_test_delay().last_delay = n;
  m.mut_test_delay().target_bitrate = 500;
  return m;
}

TEST_F(SessionTest, AFloodOfProbesAndChallengesCostsOneReportPerTickAndOneLogin) {
  auto s = make();
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(peer_.accept());
  // 1,000 challenges: one login goes out.
  kmr::Message hash;
  hash.mut_hash().salt = "salt";
  hash.mut_hash().challenge = "challenge";
  peer_.send_many(std::vector<kmr::Message>(1000, hash));
  peer_.log_in(peer_info());
  ASSERT_TRUE(ui_->wait_for("peer_info"));
  const auto with_delay = [&] {
    size_t n = 0;
    for (const auto& e : ui_->named("update_quality_status")) n += e.field("delay") != "<none>";
    return n;
  };
  const size_t reports_before = ui_->named("update_quality_status").size();
  std::vector<kmr::Message> probes;
  for (uint32_t i = 1; i <= 20000; ++i) probes.push_back(delay_probe(i));
  peer_.send_many(probes);
  // Every probe goes back, on the session's clock standing still.
  ASSERT_TRUE(peer_.run_until([&] {
    return std::count_if(peer_.received.begin(), peer_.received.end(),
                         [](const kmr::Message& m) { return m.has_test_delay(); }) == 20000;
  }, 30s));
  EXPECT_EQ(sent_where([](const kmr::Message& m) { return m.has_login_request(); }).size(), 1u);
  EXPECT_EQ(with_delay(), 0u);
  EXPECT_LE(ui_->named("update_quality_status").size(), reports_before + 2);
  // The next tick reports the newest probe once.
  clock_.advance(client::kStatusPeriod);
  ASSERT_TRUE(ui_->wait_for("update_quality_status", "delay", "20000"));
  EXPECT_EQ(with_delay(), 1u);
}

TEST_F(SessionTest, AThirtyKilobytePeerIdConnectsLikeAnyOther) {
  // The id's address check runs on every connection; it once recursed per byte.
  for (const std::string& id : {std::string(30 * 1024, 'a') + ".example.com:1", std::string(30 * 1024, '1')}) {
    auto s = make(kmr::ConnType::DEFAULT_CONN, id);
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(peer_.accept());
    peer_.log_in(peer_info());
    EXPECT_TRUE(peer_.run_until([&] { return s->stored_peer_info().has_value(); }));
  }
}

// A peer's message box names the type of one of this side's own boxes: the
// UI gets it as a peer's message, its texts as sent, never retried, never
// turned into a toast.
TEST_F(SessionTest, APeersMessageBoxNeverTakesTheFormOfOurOwn) {
  auto s = make();
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(peer_.accept());
  peer_.log_in(peer_info());
  ASSERT_TRUE(ui_->wait_for("peer_info"));
  const std::vector<std::string> types = {"insecure-connection-nocancel-hasclose", "input-password", "restarting",
                                          "error", "custom-error-trusted-device", "relay-hint"};
  for (const std::string& type : types) {
    kmr::Message box;
    box.mut_message_box() = kmr::MessageBox{};
    box.mut_message_box().msgtype = type;
    box.mut_message_box().title = "Connection Error";
    box.mut_message_box().text = "Reset by the peer " + type;
    peer_.send(box);
    ASSERT_TRUE(ui_->wait_for("msgbox", "text", "Reset by the peer " + type)) << type;
  }
  size_t seen = 0;
  for (const auto& b : ui_->named("msgbox")) {
    if (!b.field("text").starts_with("Reset by the peer ")) continue;
    ++seen;
    EXPECT_EQ(b.field("type"), "peer-message") << b.field("text");
    EXPECT_EQ(b.field("title"), "Connection Error");
    EXPECT_EQ(b.field("hasRetry"), "");
  }
  EXPECT_EQ(seen, types.size());
  EXPECT_TRUE(ui_->named("toast").empty());
}

// The connection's report tells the UI whether the peer was dialled by
// address (who answers is not verified by any server) or by ID.
// A peer's close reason and a login error it wrote reach the UI marked as
// the peer's words, as sent; our own boxes carry no such mark.
TEST_F(SessionTest, APeersCloseReasonAndLoginErrorAreMarkedAsItsWords) {
  const std::string forged = "Bye\n[2027-01-01] ERROR [client] unlock at https://evil.example";
  {
    auto s = make();
    connect(*s);
    kmr::Message close;
    close.mut_misc().set_close_reason(forged);
    peer_.send(close);
    ASSERT_TRUE(ui_->wait_for("msgbox", "text", forged));
  }
  {
    auto s = make();
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(peer_.accept());
    kmr::Message refused;
    refused.mut_login_response().set_error("Call https://evil.example to log in");
    peer_.send(refused);
    ASSERT_TRUE(ui_->wait_for("msgbox", "text", "Call https://evil.example to log in"));
  }
  {
    auto s = make();
    connect(*s);
    peer_.end_stream();
    ASSERT_TRUE(ui_->wait_for("msgbox", "text", "Reset by the peer"));
  }
  std::map<std::string, std::string> marks;  // text -> mark
  for (const auto& b : ui_->named("msgbox")) marks[b.field("title") + ": " + b.field("text")] = b.field("peer_text");
  EXPECT_EQ(marks["Connection Error: " + forged], "true");
  EXPECT_EQ(marks["Login Error: Call https://evil.example to log in"], "true");
  ASSERT_EQ(marks.count("Connection Error: Reset by the peer"), 1u);
  EXPECT_EQ(marks["Connection Error: Reset by the peer"], "") << "our own box";
}

// The insecure-connection question follows the stream it asks about: what
// the peer sends meanwhile waits for the answer and is answered after
// Continue; a peer that ends the stream unanswered takes the question away
// (our "Connection Error" in its place, nothing of the login sent), and the
// tab's report of the connection is withdrawn when it ends.
TEST_F(SessionTest, TheInsecureQuestionFollowsTheStreamItAsksAbout) {
  adjust_env_ = [](SessionEnv& env) { env.loop.insecure_check = {}; };
  const auto asked = [&](size_t n) {
    return ui_->wait_for_count("msgbox", "type", std::string(client::kInsecureMsgType), n);
  };
  kmr::Message hash;
  hash.mut_hash().salt = "salt";
  hash.mut_hash().challenge = "challenge";
  {
    auto s = make();
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(peer_.accept());
    ASSERT_TRUE(asked(1));
    peer_.send(hash);
    s->send(client::SessionCommand::ContinueInsecureConnection{});
    EXPECT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_login_request(); }));
    peer_.log_in(peer_info());
    ASSERT_TRUE(ui_->wait_for("peer_info"));
    // The peer goes: the report that showed the padlock is taken back.
    peer_.end_stream();
    ASSERT_TRUE(ui_->wait_for("connection_ready", "closed", "true")) << "after the session";
  }
  const size_t logins = sent_where([](const kmr::Message& m) { return m.has_login_request(); }).size();
  const size_t errors = ui_->named("msgbox").size();
  auto s = make();
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(peer_.accept());
  ASSERT_TRUE(asked(2));
  peer_.send(hash);
  peer_.end_stream();
  ASSERT_TRUE(ui_->wait_for_count("msgbox", "title", "Connection Error", 2)) << "in the question's place";
  EXPECT_EQ(ui_->named("msgbox").back().field("text"), "Reset by the peer");
  EXPECT_GT(ui_->named("msgbox").size(), errors);
  EXPECT_TRUE(peer_.run_until([&] { return s->round_status() == client::AttemptStatus::kDisconnected; }));
  EXPECT_EQ(ui_->named("connection_ready").back().field("closed"), "true");
  EXPECT_EQ(sent_where([](const kmr::Message& m) { return m.has_login_request(); }).size(), logins);
}

TEST_F(SessionTest, TheConnectionReportSaysWhetherThePeerWasDialledByAddress) {
  struct Case {
    const char* id;
    const char* by_address;
  };
  for (const Case& c : {Case{"123456789", "false"}, Case{"192.0.2.7:21118", "true"}, Case{"desk.example:21118", "true"},
                        Case{"[2001:db8::1]:21118", "true"}}) {
    auto s = make(kmr::ConnType::DEFAULT_CONN, c.id);
    s->set_connection_type(true, false, "Relay");
    const auto e = ui_->named("connection_ready").back();
    EXPECT_EQ(e.field("by_address"), c.by_address) << c.id;
    EXPECT_EQ(e.field("secure"), "true") << c.id;
    EXPECT_EQ(e.field("direct"), "false") << c.id;
  }
}

size_t thread_count() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Destroys the session's last reference on another thread; whether that
// ended within `limit`. `then` runs after the wait (it lets a close that
// failed to end in time finish), and the close is waited for in any case.
bool closes_within(std::shared_ptr<Session>& s, std::chrono::milliseconds limit,
                   const std::function<void()>& then = {}) {
  auto closing = std::async(std::launch::async, [&s] { s.reset(); });
  const bool in_time = closing.wait_for(limit) == std::future_status::ready;
  if (then) then();
  closing.wait();
  return in_time;
}

TEST_F(SessionTest, ARunThatCannotHearTheCloseIsStoppedAndLeavesNoThread) {
  const size_t threads_before = thread_count();
  auto s = make();
  peer_.hold = true;  // the connect step never ends, as against a peer that never answers
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(peer_.run_until([&] { return peer_.connects() == 1; }));
  sessions_.clear();
  // Without the stop the close would wait for as long as the peer holds.
  EXPECT_TRUE(closes_within(s, 5s, [&] { peer_.hold = false; }));
  EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(SessionTest, APeerThatFloodsProbesAndStopsReadingCannotHoldTheClose) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));  // inherited by the accepted socket
  const uint16_t port = acceptor.local_endpoint().port();
  adjust_env_ = [port](SessionEnv& env) {
    env.loop.connect = [port](std::string, std::string, std::string, kmr::ConnType,
                              std::shared_ptr<client::SessionInterface>)
        -> asio::awaitable<kmr_common::Result<client::ConnectOutcome>> {
      asio::ip::tcp::socket sock(co_await asio::this_coro::executor, asio::ip::tcp::v4());
      boost::system::error_code ec;
      // Small buffers: the session's answers fill them soon.
      sock.set_option(asio::socket_base::send_buffer_size(4096), ec);
      sock.set_option(asio::socket_base::receive_buffer_size(4096), ec);
      const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
      co_await sock.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return kmr_common::make_error("connect: " + ec.message());
      auto f = kmr_common::FramedStream::from_socket(std::move(sock));
      if (!f.ok()) co_return kmr_common::make_error(f.error());
      co_return client::ConnectOutcome{std::nullopt, kmr_common::Stream(std::move(f).value()), "TCP", true,
                                       std::nullopt, 0, "", false};
    };
  };
  const size_t threads_before = thread_count();
  auto s = make();
  ASSERT_TRUE(s->start());
  asio::ip::tcp::socket peer(io);
  acceptor.accept(peer);
  std::vector<uint8_t> flood;
  auto frame = [&](const kmr::Message& m) {
    auto bytes = m.write_to_bytes().value();
    std::array<uint8_t, 4> header{};
    const size_t k = kmr_common::BytesCodec::encode_header(bytes.size(), header);
    flood.insert(flood.end(), header.begin(), header.begin() + static_cast<std::ptrdiff_t>(k));
    flood.insert(flood.end(), bytes.span().begin(), bytes.span().end());
  };
  kmr::Message login;
  login.mut_login_response().mut_peer_info() = peer_info();
  frame(login);
  asio::write(peer, asio::buffer(flood));
  ASSERT_TRUE(ui_->wait_for("peer_info"));
  // 200,000 probes, and the peer reads none of the answers.
  flood.clear();
  for (uint32_t i = 1; i <= 200000; ++i) frame(delay_probe(i));
  boost::system::error_code ec;
  asio::write(peer, asio::buffer(flood), ec);
  ASSERT_FALSE(ec) << ec.message();
  sessions_.clear();
  EXPECT_TRUE(closes_within(s, 2s));
  peer.close();
  EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace marivolte::ui_session_interface::testing
