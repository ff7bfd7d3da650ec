// Control/command swapping by the peer's platform, and the port-forward
// manager: saved forwards, RDP's port and the command line's checks.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kmr_common/compress/compress.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/transport/util.hpp"
#include "tests/src/ui_session_interface/session_fixture.hpp"
#include "tests/support/private_tmp.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace marivolte::ui_session_interface::testing {
namespace {

using client::AttemptStatus;
using client::SessionCommand;
using kmr_common::config::LocalConfig;
using kmr_common::config::PeerConfig;
using K = kmr::ControlKey;
namespace fs = std::filesystem;

// One row of the table: the platform text picks the mapping, `in` is the code put into the event
// and `out` the code expected after the swap.
struct SwapCase {
  std::string platform;
  uint32_t in, out;
};

TEST(SwapKeyEvent, ControlAndCommandSwapInEachPlatformsTable) {
  // The mapping is not one to one: for "Mac OS" both 0x3B and 0x3E become 0x37, while 0x36 becomes
  // 0x3B. For "Windows" 0x1E stays as it is, but 0x7FFF for "Mac OS" comes out as 0.
  const SwapCase cases[] = {
      {"Mac OS", 0x3B, 0x37}, {"Mac OS", 0x3E, 0x37}, {"Mac OS", 0x36, 0x3B}, {"Mac OS", 0x00, 0x00},
      {"Windows", 0x1D, 0xE05B}, {"Windows", 0xE05C, 0x1D}, {"Windows", 0x1E, 0x1E},
      {"Linux", 37, 133}, {"", 134, 37}, {"Mac OS", 0x7FFF, 0},
  };
  for (const auto& c : cases) {
    // swap_key_event changes the event in place, so each row starts from a fresh one.
    kmr::KeyEvent e;
    e.set_chr(c.in);
    swap_key_event(e, c.platform);
    EXPECT_EQ(e.chr(), c.out) << c.platform << " " << c.in;
  }
  // Named keys and the modifier list are swapped too: RWin becomes Control, Control becomes Meta,
  // Shift stays, and the value 999 comes out as Unknown.
  kmr::KeyEvent named;
  named.set_control_key(K::RWin);
  named.modifiers = {K::Control, K::Shift, static_cast<K>(999)};
  swap_key_event(named, "Windows");
  EXPECT_EQ(named.control_key(), K::Control);
  EXPECT_EQ(named.modifiers, (std::vector<K>{K::Meta, K::Shift, K::Unknown}));
}

TEST_F(SessionTest, SwapAppliesOnlyWithTheOption) {
  auto s = make();
  connect(*s, peer_info("Mac OS"));
  kmr::KeyEvent e;
  e.set_chr(0x3B);
  s->send_key_event(e);
  // The same event is sent before and after this save, so the option alone makes the difference.
  // The wait below is for the swapped event, which is sent last, so the unswapped one has arrived
  // by then as well.
  s->save_field([](PeerConfig& c) { c.allow_swap_key = true; });
  s->send_key_event(e);
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) { return m.has_key_event() && m.key_event().chr() == 0x37; }));
  auto keys = sent_where([](const kmr::Message& m) { return m.has_key_event(); });
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key_event().chr(), 0x3Bu);
}

// ---- resolutions

// ---- forwards

struct ForwardLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void add(std::string l) {
    std::lock_guard g(mu);
    lines.push_back(std::move(l));
    cv.notify_all();
  }
  // Returns false if fewer than n lines are there after 60 s. The count runs from the start of the
  // test, so callers pass running totals, not the number of new lines.
  bool wait(size_t n) {
    std::unique_lock g(mu);
    return cv.wait_for(g, 60s, [&] { return lines.size() >= n; });
  }
  std::vector<std::string> get() {
    std::lock_guard g(mu);
    return lines;
  }
};

// Puts a coroutine in place of the real forward. It opens no port and only logs its start and the
// commands it receives, so the tests can check what the manager starts and whom it tells.
class ForwardTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // `log` lives in the closure and not in the coroutine's frame, so the closure must outlive the
    // coroutines it starts.
    port_forward_ = [log = log_](std::string peer, protocol::SecretBytes pw, int32_t local, std::string host,
                                 int32_t remote, client::SessionCommandReceiver rx, std::string key, std::string,
                                 std::shared_ptr<client::SessionInterface>,
                                 std::optional<RdpCredentials> rdp) -> asio::awaitable<kmr_common::Status> {
      log->add("start " + std::to_string(local) + " " + host + ":" + std::to_string(remote) + " " + peer + " " + key +
               " pw=" + std::to_string(pw.size()) + (rdp ? " rdp=" + rdp->username : ""));
      // Port 9999 plays a failed listen. It ends before reading a command, so it adds a start line
      // and nothing more.
      if (local == 9999) co_return kmr_common::make_error("Address in use");
      for (;;) {
        auto c = co_await rx.next();
        if (!c) {
          log->add("closed " + std::to_string(local));
          break;
        }
        log->add(std::string(c->name()) + " " + std::to_string(local));
        if (std::holds_alternative<SessionCommand::Close>(c->value)) break;
      }
      co_return kmr_common::ok_status();
    };
  }
  std::shared_ptr<ForwardLog> log_ = std::make_shared<ForwardLog>();
};

TEST_F(ForwardTest, SavedForwardsStartAndTheManagerRoutesCommands) {
  auto cfg = PeerConfig::load("123456789");
  cfg.port_forwards = {{8080, "localhost", 80}, {9999, "h", 22}, {0, "old", 22}};
  ASSERT_TRUE(PeerConfig::store(cfg, "123456789").ok());
  auto s = make(kmr::ConnType::PORT_FORWARD);
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(ui_->wait_for("msgbox", "text", "Failed to listen on 9999: Address in use"));
  const std::string refused = ": the local port and the remote port must be from 1 to 65535";
  // A port 0 saved by an older version is not listened on, and the user is told.
  ASSERT_TRUE(ui_->wait_for("msgbox", "text", "Failed to listen on 0" + refused));
  // Two lines for three saved forwards: 8080 and 9999 were started, port 0 was refused before the
  // forward function was called.
  ASSERT_TRUE(log_->wait(2));
  s->add_port_forward(8080, "other", 81);  // already saved: nothing
  // A port the forward cannot use is refused with a message and not saved.
  for (auto [local, remote] : {std::pair{7070, 0}, {0, 22}, {65536, 22}, {7071, 65536}}) {
    s->add_port_forward(local, "h2", remote);
    EXPECT_TRUE(ui_->wait_for("msgbox", "text", "Failed to listen on " + std::to_string(local) + refused)) << local;
  }
  s->add_port_forward(6060, "h3", 23);
  ASSERT_TRUE(log_->wait(3));
  // Two forwards are running now, 8080 and 6060, so the total goes from 3 to 5. Removing 8080 then
  // adds its Close (6), and the session's Close reaches 6060 alone (7).
  s->send(SessionCommand::NewRdp{});  // reaches every forward
  ASSERT_TRUE(log_->wait(5));
  s->remove_port_forward(8080);
  s->remove_port_forward(1234);  // not forwarded: no change
  ASSERT_TRUE(log_->wait(6));
  s->send(SessionCommand::Close{});
  ASSERT_TRUE(log_->wait(7));
  auto lines = log_->get();
  EXPECT_EQ(lines[0], "start 8080 localhost:80 123456789 key pw=2");
  EXPECT_EQ(lines[1], "start 9999 h:22 123456789 key pw=2");
  EXPECT_EQ(lines[2], "start 6060 h3:23 123456789 key pw=2");
  std::vector<std::string> rest(lines.begin() + 3, lines.end());
  // The two NewRdp lines may come in either order, so they are sorted. The two Close lines keep
  // their order, because the test waited for the first before causing the second.
  std::sort(rest.begin(), rest.begin() + 2);
  EXPECT_EQ(rest, (std::vector<std::string>{"NewRdp 6060", "NewRdp 8080", "Close 8080", "Close 6060"}));
  std::vector<int32_t> saved;
  for (const auto& f : PeerConfig::load("123456789").port_forwards) saved.push_back(f.local_port);
  // A forward that failed to listen (9999) or was refused at start (0) stays saved; only
  // remove_port_forward takes one out.
  EXPECT_EQ(saved, (std::vector<int32_t>{9999, 0, 6060}));
  size_t zeros = 0;
  for (const auto& m : ui_->named("msgbox")) zeros += m.field("text") == "Failed to listen on 0" + refused;
  EXPECT_EQ(zeros, 2u);  // the saved one and the refused add
}

TEST_F(ForwardTest, RdpForwardsToTheStoredPortOr3389) {
  struct Case {
    std::string port;
    std::string expect;
  };
  const Case cases[] = {{"", "start 0 :3389"}, {"x1", "start 0 :3389"}, {"3390", "start 0 :3390"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "40000000" + std::to_string(n++);
    auto cfg = PeerConfig::load(id);
    cfg.options["rdp_port"] = c.port;
    cfg.options["rdp_username"] = "adm";
    ASSERT_TRUE(PeerConfig::store(cfg, id).ok());
    auto s = make(kmr::ConnType::RDP, id);
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(log_->wait(static_cast<size_t>(2 * n - 1)));
    EXPECT_EQ(log_->get().back(), c.expect + " " + id + " key pw=2 rdp=adm");
    s->send(SessionCommand::Close{});
    ASSERT_TRUE(log_->wait(static_cast<size_t>(2 * n)));
  }
}

TEST_F(ForwardTest, CommandLineArgumentsAreChecked) {
  const std::vector<std::vector<std::string>> bad = {{"8080", "host"}, {"0", "host", "22"}, {"8080", "h", "-1"}};
  int n = 0;
  for (const auto& args : bad) {
    auto s = make(kmr::ConnType::PORT_FORWARD, "50000000" + std::to_string(n++), args);
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(ui_->wait_for("msgbox"));
    EXPECT_EQ(ui_->named("msgbox").back().field("text"), kInvalidPortForwardArgs);
    sessions_.clear();
    // The wait above names no text, so a box left from an earlier row would satisfy it. A new
    // collector makes each row wait for its own.
    ui_ = std::make_shared<Collector>();
  }
  EXPECT_TRUE(log_->get().empty());
  auto s = make(kmr::ConnType::PORT_FORWARD, "500000009", {"8080", "host", "22"});
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(log_->wait(1));
  EXPECT_EQ(log_->get()[0], "start 8080 host:22 500000009 key pw=2");
}


}  // namespace
}  // namespace marivolte::ui_session_interface::testing
