// The server process registers, serves direct and relayed peers, and keeps
// a second server from taking its sockets.
#include "tests/e2e/server_fixture.hpp"
#include "tests/e2e/sibling_install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>

#include <fstream>
#include <set>

#include "ipc/connection.hpp"
#include "tests/fakes/platform/fake_logind.hpp"
#include "tests/fakes/platform/fake_seat.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "ipc/data.hpp"

namespace marivolte::e2e {
namespace {

// The socket descriptors of `pid` without close-on-exec, as "fd N (socket:[inode]); ".
std::string inheritable_sockets_now(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    std::ifstream info(proc / "fdinfo" / e.path().filename());
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    if (key != "flags:" || (std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) {
      out += "fd " + e.path().filename().string() + " (" + target.string() + "); ";
    }
  }
  return out;
}

// Asio opens a socket and the server marks it close-on-exec right after: a
// look between the two sees it for a moment. Only a socket that stays
// inheritable is a fault (a second look at the same socket a while later).
std::string inheritable_sockets(pid_t pid) {
  std::string first = inheritable_sockets_now(pid);
  for (int i = 0; i < 100 && !first.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    const std::string now = inheritable_sockets_now(pid);
    std::string lasting;
    for (size_t at = 0, end; (end = first.find("; ", at)) != std::string::npos; at = end + 2) {
      const std::string one = first.substr(at, end + 2 - at);
      if (now.find(one) != std::string::npos) lasting += one;
    }
    first = lasting;
  }
  return first;
}

// The connections waiting in the accept queue of this namespace's TCP
// listeners on `port` (IPv4 and IPv6), from the kernel's socket tables.
long accept_queue(uint16_t port) {
  long queued = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the column titles
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues) || state != "0A") continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      queued += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return queued;
}

TEST_F(ServerProcessTest, RegistersServesDirectAndRelayedPeersAndRefusesASecondServer) {
  write_settings();  // a fresh device: no key confirmed yet
  // RegisterPeer follows on the first tick a register interval after the
  // key's acceptance: 15 s, a second with the test's periods.
  const pid_t server = spawn({"--server", "--test-periods"});
  ASSERT_TRUE(eventually([&] { return fs::exists(ipc_path("")) && fs::exists(ipc_path("") + ".pid"); }))
      << logs();
  ASSERT_TRUE(rz_->wait_until([&] { return first_of(RzCase::kRegisterPk).has_value(); }, 30s)) << logs();
  ASSERT_TRUE(rz_->wait_until([&] { return first_of(RzCase::kRegisterPeer).has_value(); }, 30s)) << logs();
  // Started without a display, it says so once, not once per service.
  {
    const std::string all = logs();
    size_t said = 0;
    for (size_t at = all.find("X display"); at != std::string::npos; at = all.find("X display", at + 1)) {
      const size_t line = all.rfind('\n', at) + 1;
      const std::string head = all.substr(line, at - line);
      said += head.find(" WARN ") != std::string::npos || head.find(" ERROR ") != std::string::npos ||
              head.find(" INFO ") != std::string::npos;
    }
    EXPECT_EQ(said, 1u) << all;
    EXPECT_TRUE(logged("Nothing to capture or control: ")) << all;
  }
  // ... and tells the home window, which shows it in its status line.
  auto blind = as_peer<std::string>([&]() -> asio::awaitable<std::string> {
    auto c = co_await ipc::connect_path(ipc_path(""), 3000);
    if (!c.ok()) co_return "connect: " + c.error();
    const ipc::Data ask{ipc::data::Config{"nothing-to-capture", std::nullopt}};
    (void)co_await c->send(ask);
    auto got = co_await c->next_timeout(3000);
    auto* cfg = got.ok() && *got ? std::get_if<ipc::data::Config>(&**got) : nullptr;
    co_return cfg && cfg->value ? *cfg->value : "no answer";
  });
  EXPECT_EQ(blind, "Y");
  auto pk = first_of(RzCase::kRegisterPk);
  ASSERT_TRUE(pk.has_value());
  const std::string id = pk->register_pk().id;
  EXPECT_FALSE(id.empty());
  ASSERT_EQ(pk->register_pk().pk.size(), 32u);
  const auto device_pk = pk->register_pk().pk;
  // RegisterPk came before RegisterPeer.
  const auto rec = rz_->received();
  const auto at = [&](RzCase c) {
    return std::find_if(rec.begin(), rec.end(), [&](const auto& r) { return r.message && r.message->union_case() == c; });
  };
  EXPECT_LT(at(RzCase::kRegisterPk), at(RzCase::kRegisterPeer));

  // A second server of this user and program finds its own server serving,
  // ends quietly and leaves the first alone.
  std::ifstream pid_file(ipc_path("") + ".pid");
  std::string pid_text((std::istreambuf_iterator<char>(pid_file)), {});
  const pid_t second = spawn({"--server"});
  EXPECT_EQ(wait_exit(second, 20s), 0);
  EXPECT_TRUE(logged("this user's server runs already (pid " + pid_text + ")"));
  EXPECT_FALSE(logged("ipc is occupied by another process, try kill it", 0ms));
  EXPECT_TRUE(fs::exists(ipc_path("")));
  std::ifstream again(ipc_path("") + ".pid");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), pid_text);
  EXPECT_FALSE(wait_exit(server, 0ms).has_value());

  // Direct access opens with the key exchange: our own side keys it and
  // the greeting comes sealed.
  TestPeer keyed;
  ASSERT_TRUE(keyed.connect_direct(port_).ok()) << logs();
  auto direct = keyed.read();
  ASSERT_TRUE(direct.has_value()) << logs();
  EXPECT_TRUE(direct->has_hash());
  EXPECT_TRUE(keyed.stream().is_keyed());

  // A relay request brings the device to the relay; the peers key the stream.
  kmr::RendezvousMessage push;
  push.mut_request_relay().uuid = "6a0e2c1d-4b7f-4e3a-9c2d-8f1b5e7a3d90";
  push.mut_request_relay().relay_server = relay_->address();
  push.mut_request_relay().socket_addr =
      kmr_common::AddrMangle::encode(*kmr_common::SocketAddr::parse("127.0.0.1:40100"));
  push.mut_request_relay().secure = true;
  ASSERT_TRUE(rz_->push(push));
  const auto relayed = as_relayed_peer(id, push.request_relay().uuid, device_pk, [](const kmr_common::Bytes& first) {
    auto m = kmr::Message::parse_from_bytes(first);
    return std::string(m.ok() && m->has_hash() ? "hash" : "other");
  });
  EXPECT_EQ(relayed, "hash") << logs();
  EXPECT_TRUE(relay_->wait_until_paired(1));

  // A direct peer that answers the signed id with an empty key gets the
  // greeting in clear, and the server says so in one error line; as no
  // rendezvous server gave that stranger our key, the key stays confirmed
  // and is not registered again.
  {
    auto key_confirmed = [&] {
      return as_peer<std::string>([&]() -> asio::awaitable<std::string> {
        auto c = co_await ipc::connect_path(ipc_path(""), 3000);
        if (!c.ok()) co_return "connect: " + c.error();
        const ipc::Data ask{ipc::data::OnlineStatus{std::nullopt}};
        (void)co_await c->send(ask);
        auto got = co_await c->next_timeout(3000);
        auto* st = got.ok() && *got ? std::get_if<ipc::data::OnlineStatus>(&**got) : nullptr;
        co_return st && st->value ? (st->value->second ? "confirmed" : "unconfirmed") : "no answer";
      });
    };
    ASSERT_EQ(key_confirmed(), "confirmed") << logs();
    const auto registrations = [&] {
      const auto all = rz_->received();
      return std::count_if(all.begin(), all.end(), [](const auto& r) {
        return r.message && r.message->union_case() == RzCase::kRegisterPk;
      });
    };
    const auto registered = registrations();
    TestPeer raw;
    ASSERT_TRUE(raw.connect_direct_raw(port_).ok()) << logs();
    auto first = raw.read();
    ASSERT_TRUE(first && first->has_signed_id()) << logs();
    kmr::Message decline;
    decline.set_public_key(kmr::PublicKey());
    ASSERT_TRUE(raw.send(decline).ok());
    auto greeting = raw.read();
    ASSERT_TRUE(greeting && greeting->has_hash()) << logs();
    EXPECT_FALSE(raw.stream().is_keyed());
    EXPECT_TRUE(logged("Handshake failed: empty public key from peer from 127.0.0.1:")) << logs();
    const std::string all = logs();
    const size_t line = all.find("the connection continues unencrypted");
    ASSERT_NE(line, std::string::npos) << all;
    const size_t start = all.rfind('\n', line) + 1;
    EXPECT_NE(all.substr(start, line - start).find(" ERROR "), std::string::npos) << all;
    EXPECT_EQ(all.find("the connection continues unencrypted", line + 1), std::string::npos) << all;
    EXPECT_EQ(logs().find("Force to update pk"), std::string::npos) << logs();
    EXPECT_EQ(key_confirmed(), "confirmed") << logs();
    EXPECT_EQ(registrations(), registered);
    // With its listeners, its rendezvous link and a peer's socket open, no
    // socket of the server would pass to a program it starts.
    EXPECT_EQ(inheritable_sockets(server), "") << logs();
  }
}

// Two servers of one user started at once: while one checks for a live
// server and binds, holding the socket's start lock, the other gives way at
// once and quietly, taking nothing. The lock goes with its holder: the next
// start serves.
TEST_F(ServerProcessTest, AServerStartedWhileAnotherStartsGivesWayAndTheNextServes) {
  write_settings();
  const fs::path folder = fs::path(ipc_path("")).parent_path();
  fs::create_directories(folder.parent_path());
  ASSERT_TRUE(::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) << std::strerror(errno);
  int lock = ::open((folder / "ipc.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0) << std::strerror(errno);
  // What an earlier server of this test program may have left at the path.
  const auto left = [&] {
    struct stat st {};
    std::ifstream pid(ipc_path("") + ".pid");
    return std::pair(::lstat(ipc_path("").c_str(), &st) == 0 ? st.st_ino : 0,
                     std::string((std::istreambuf_iterator<char>(pid)), {}));
  };
  const auto before = left();
  EXPECT_EQ(wait_exit(spawn({"--server"}), 20s), 0) << logs();
  EXPECT_TRUE(logged("this user's server is starting in another process: it serves", 0ms)) << logs();
  EXPECT_FALSE(logged("ipc is occupied by another process", 0ms)) << logs();
  EXPECT_EQ(left(), before) << "the socket or its pid file changed";
  ::close(lock);
  const pid_t next = spawn({"--server"});
  EXPECT_TRUE(eventually([&] { return fs::exists(ipc_path("") + ".pid"); })) << logs();
  EXPECT_TRUE(eventually([&] {
    return as_peer<bool>(
        [&]() -> asio::awaitable<bool> { co_return (co_await ipc::connect_path(ipc_path(""), 1000)).ok(); });
  })) << logs();
  EXPECT_FALSE(wait_exit(next, 0ms).has_value());
}

TEST_F(ServerProcessTest, AsAUserWithoutRootDaemonTheStartGoesOnAfterThreeSeconds) {
  marivolte::testing::FakeSeat seat(kNobody);  // the console user's server syncs with the daemon
  ASSERT_EQ(seat.why_not(), "");
  uid_ = kNobody;
  write_settings();
  spawn({"--server"});
  ASSERT_TRUE(logged(
      "timed out waiting 3s for initial config sync, continue startup and keep syncing in background"))
      << logs();
  ASSERT_TRUE(eventually([&] {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    return !ec;
  })) << logs();
}

TEST_F(ServerProcessTest, AsTheConsoleUserTheRootDaemonsPairIsAdoptedAndLocalChangesReachIt) {
  marivolte::testing::FakeSeat seat(kNobody);
  ASSERT_EQ(seat.why_not(), "");
  SiblingInstall install(FAKE_ROOT_DAEMON_EXE);
  ASSERT_TRUE(install.ok()) << install.error();
  const fs::path events = home_ / "daemon-events.txt";
  const auto daemon_said = [&](std::string_view text) {
    return eventually([&] {
      std::ifstream f(events);
      return std::string(std::istreambuf_iterator<char>(f), {}).find(text) != std::string::npos;
    }, 20s);
  };
  // The root's copy holds this machine's servers, as an installation's does.
  std::vector<std::string> args{std::to_string(kNobody), "111222333", events.string()};
  for (const auto& [k, v] : options_) args.push_back(k + "=" + v);
  const pid_t daemon = spawn_process({install.daemon(), args, home_, "", 0, ""});
  children_.push_back(daemon);
  ASSERT_TRUE(daemon_said("listening"));

  uid_ = kNobody;
  exe_ = install.veltrano();
  write_settings();
  spawn({"--server"});
  // The stored id becomes the root's, and the server registers with it.
  ASSERT_TRUE(rz_->wait_until([&] {
    for (const auto& r : rz_->received())
      if (r.message && r.message->union_case() == RzCase::kRegisterPk && r.message->register_pk().id == "111222333")
        return true;
    return false;
  }, 30s)) << logs();
  EXPECT_TRUE(daemon_said("pull 1"));
  EXPECT_FALSE(logged("timed out waiting 3s for initial config sync", 0ms));

  // An option set over the server's main socket, as its settings window does,
  // reaches the root daemon.
  auto set = as_peer<std::string>([&]() -> asio::awaitable<std::string> {
    auto c = co_await ipc::connect_path(ipc_path(""), 3000);
    if (!c.ok()) co_return "connect: " + c.error();
    const ipc::Data ask{ipc::data::Options{}};
    (void)co_await c->send(ask);
    auto got = co_await c->next_timeout(3000);
    auto* o = got.ok() && *got ? std::get_if<ipc::data::Options>(&**got) : nullptr;
    if (o == nullptr || !o->value) co_return "no options";
    auto options = *o->value;
    options["custom-option"] = "from-the-user";
    const ipc::Data write{ipc::data::Options{options}};
    (void)co_await c->send(write);
    auto ack = co_await c->next_timeout(3000);
    co_return ack.ok() && *ack ? "" : "no answer";
  });
  ASSERT_EQ(set, "") << logs();
  EXPECT_TRUE(daemon_said("from-the-user")) << logs();
}

TEST_F(ServerProcessTest, PermanentPasswordSetThroughTheServerLogsAFileTransferPeerIn) {
  // The server's system bus is a logind stand-in: the session keeps the machine awake.
  marivolte::testing::FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
  start_server();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  set_password("e2e-Pass-1");
  const std::string id = device_id();
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto wrong = peer.login(id, "not-it");
  ASSERT_TRUE(wrong.ok()) << wrong.error();
  EXPECT_EQ(wrong->error(), "Wrong Password");
  TestPeer other;
  ASSERT_TRUE(other.connect_direct(port_).ok());
  // A file-transfer session: this server has no screen to list.
  auto right = other.login(id, "e2e-Pass-1", [](kmr::LoginRequest& r) { r.mut_file_transfer().dir = "/tmp"; });
  ASSERT_TRUE(right.ok()) << right.error() << logs();
  EXPECT_TRUE(right->has_peer_info()) << (right->has_error() ? right->error() : "") << logs();
  ASSERT_TRUE(eventually([&] { return !logind.inhibitors().empty(); })) << logs();
  EXPECT_EQ(logind.inhibitors()[0].what, "sleep");  // no screen watched: the display may sleep
  EXPECT_FALSE(logind.released(0, std::chrono::milliseconds(0)));
  other.disconnect();
  EXPECT_TRUE(logind.released(0, std::chrono::seconds(20))) << logs();
}

TEST_F(ServerProcessTest, HugeUsernamesBeforeLoginAreRefusedAndTheNextPeerIsServed) {
  const pid_t server = start_server();
  set_password("e2e-Pass-1");
  const std::string id = device_id();
  // Shapes that a backtracking address check recursed on once per byte.
  const struct {
    const char* what;
    std::string username;
  } cases[] = {
      {"30 KB of a domain label", std::string(30 * 1024, 'a') + ".example.com:1"},
      {"30 KB of digits and dots", [] {
         std::string s;
         while (s.size() < 30 * 1024) s += "1.";
         return s;
       }()},
      {"1 MB of hex groups", [] {
         std::string s;
         while (s.size() < (1u << 20)) s += "ab:";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestPeer attacker;
    ASSERT_TRUE(attacker.connect_direct(port_).ok()) << logs();
    auto r = attacker.login(id, "e2e-Pass-1", [&](kmr::LoginRequest& req) { req.username = c.username; });
    // A login error, or the connection closed (a frame over the limit before login).
    if (r.ok()) {
      EXPECT_TRUE(r->has_error());
      EXPECT_EQ(r->error(), "Offline");
    }
    ASSERT_FALSE(wait_exit(server, 0ms).has_value()) << logs();
  }
  TestPeer honest;
  ASSERT_TRUE(honest.connect_direct(port_).ok()) << logs();
  auto right = honest.login(id, "e2e-Pass-1", [](kmr::LoginRequest& r) { r.mut_file_transfer().dir = "/tmp"; });
  ASSERT_TRUE(right.ok()) << right.error() << logs();
  EXPECT_TRUE(right->has_peer_info()) << (right->has_error() ? right->error() : "") << logs();
}

// A stranger opening and closing connections at full speed on the direct
// port, before any login: the server stays up, its memory does not swell,
// and an honest peer still logs in afterwards.
TEST_F(ServerProcessTest, ConnectCloseChurnOnTheDirectPortNeitherCrashesNorSwellsTheServer) {
  const pid_t server = start_server();
  set_password("e2e-Pass-9");
  const std::string id = device_id();
  const long before = rss_kb(server);
  ASSERT_GT(before, 0);
  asio::io_context io;
  const asio::ip::tcp::endpoint direct(asio::ip::make_address("127.0.0.1"), port_);
  constexpr int kCycles = 20000;
  for (int i = 0; i < kCycles; ++i) {
    // Faster than the server accepts, the loop would fill its accept queue:
    // the kernel then drops a SYN and the connect waits out a 1 s resend.
    // Paced on the queue instead, the churn runs at the server's speed.
    if (i % 64 == 0) {
      ASSERT_TRUE(eventually([&] { return accept_queue(port_) < 48; }, 20s))
          << "cycle " << i << ": the server stopped accepting" << logs().substr(0, 4000);
    }
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(direct, ec);
    ASSERT_FALSE(ec) << "cycle " << i << ": " << ec.message() << logs().substr(0, 4000);
    // A reset on close: no port of this side waits in TIME_WAIT.
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
  }
  EXPECT_FALSE(wait_exit(server, 0ms).has_value()) << logs();
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(id, "e2e-Pass-9", [](kmr::LoginRequest& r) { r.mut_file_transfer().dir = "/tmp"; });
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  EXPECT_TRUE(login->has_peer_info()) << (login->has_error() ? login->error() : "");
  EXPECT_LT(rss_kb(server) - before, 20 * 1024) << "KiB before: " << before;
}

// A stranger without any password: a keyed stream with a wrong password
// leaves the display asleep; then streams that never answer the signed id,
// from twelve loopback addresses, hold the pre-login list full before,
// during and after each of the owner's logins. Each login succeeds, the
// owner's first wakes the display, and the server logs the flood.
TEST_F(ServerProcessTest, AStrangersStreamsNeitherRefuseTheOwnersLoginsNorWakeTheDisplay) {
  start_server();
  set_password("e2e-Pass-7");
  const std::string id = device_id();
  {
    TestPeer stranger;
    ASSERT_TRUE(stranger.connect_direct(port_).ok()) << logs();
    auto wrong = stranger.login(id, "guess");
    ASSERT_TRUE(wrong.ok()) << wrong.error();
    EXPECT_EQ(wrong->error(), "Wrong Password");
  }
  ASSERT_TRUE(logged("connection loop exited")) << logs();
  EXPECT_EQ(logs().find("wake up macos"), std::string::npos) << "woken for a stranger";

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> flood;
  // 70 more streams; back once the server took each in (its signed id came)
  // or turned it away (closed).
  const auto flood_more = [&] {
    const size_t from = flood.size();
    for (int i = 0; i < 70; ++i) {
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.open(asio::ip::tcp::v4(), ec);
      const auto source = asio::ip::make_address_v4("127.0.0." + std::to_string(2 + flood.size() % 12));
      if (!ec) s.bind({source, 0}, ec);
      if (!ec) s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      ASSERT_FALSE(ec) << ec.message();
      flood.push_back(std::move(s));
    }
    for (size_t i = from; i < flood.size(); ++i) {
      pollfd p{flood[i].native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1) << "stream " << i << " neither served nor closed" << logs();
    }
  };
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    flood_more();
    TestPeer owner;
    ASSERT_TRUE(owner.connect_direct_raw(port_).ok());
    flood_more();
    auto keyed = owner.run(client::Client::secure_address_connection(owner.stream(), "127.0.0.1"));
    ASSERT_TRUE(keyed.ok() && keyed->secured) << (keyed.ok() ? keyed->insecure_reason : keyed.error()) << logs();
    flood_more();
    auto in = owner.login(id, "e2e-Pass-7", [](kmr::LoginRequest& r) { r.mut_file_transfer().dir = "/tmp"; });
    ASSERT_TRUE(in.ok()) << in.error() << logs();
    EXPECT_TRUE(in->has_peer_info()) << (in->has_error() ? in->error() : "");
  }
  EXPECT_TRUE(logged("wake up macos")) << logs();
  EXPECT_TRUE(logged("waiting connections evicted")) << logs();
}

// A stranger without any password completes key exchanges from four
// loopback addresses until its keyed streams fill the pre-login list, and
// keeps keying more from those and a fifth while the owner connects. The
// owner's stream is taken in, keys and logs in, each of three times.
TEST_F(ServerProcessTest, AStrangersKeyedStreamsFromAFewAddressesDoNotRefuseTheOwnersLogin) {
  start_server();
  set_password("e2e-Pass-8");
  const std::string id = device_id();
  std::vector<std::unique_ptr<TestPeer>> stranger;
  // Keys `n` more streams, from 127.0.0.2 … 127.0.0.(1 + sources) in turn;
  // how many the server took in.
  const auto key_more = [&](int n, int sources) {
    int keyed = 0;
    for (int i = 0; i < n; ++i) {
      auto p = std::make_unique<TestPeer>();
      const std::string from = "127.0.0." + std::to_string(2 + stranger.size() % sources);
      if (p->connect_direct(port_, 0, from).ok()) ++keyed;
      stranger.push_back(std::move(p));
    }
    return keyed;
  };
  ASSERT_EQ(key_more(64, 4), 64) << logs();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    TestPeer owner;
    ASSERT_TRUE(owner.connect_direct_raw(port_).ok());
    key_more(10, 5);
    auto keyed = owner.run(client::Client::secure_address_connection(owner.stream(), "127.0.0.1"));
    ASSERT_TRUE(keyed.ok() && keyed->secured) << (keyed.ok() ? keyed->insecure_reason : keyed.error()) << logs();
    key_more(10, 5);
    auto in = owner.login(id, "e2e-Pass-8", [](kmr::LoginRequest& r) { r.mut_file_transfer().dir = "/tmp"; });
    ASSERT_TRUE(in.ok()) << in.error() << logs();
    EXPECT_TRUE(in->has_peer_info()) << (in->has_error() ? in->error() : "");
  }
  EXPECT_TRUE(logged("waiting connections evicted")) << logs();
}

// The home window learns how many peers watch the screen: a remote-desktop
// login counts, a file transfer does not, and a closed session no more.
TEST_F(ServerProcessTest, TheVideoConnectionCountFollowsRemoteDesktopLogins) {
  auto x = fakes::XvfbServer::start({.screen = "320x200x24"});
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  start_server();
  set_password("e2e-Pass-1");
  const std::string id = device_id();
  const auto count = [&] {
    return as_peer<int64_t>([&]() -> asio::awaitable<int64_t> {
      auto c = co_await ipc::connect_path(ipc_path(""), 3000);
      if (!c.ok()) co_return -1;
      const ipc::Data ask{ipc::data::VideoConnCount{}};
      (void)co_await c->send(ask);
      auto got = co_await c->next_timeout(3000);
      auto* n = got.ok() && *got ? std::get_if<ipc::data::VideoConnCount>(&**got) : nullptr;
      co_return n && n->value ? static_cast<int64_t>(*n->value) : -2;
    });
  };
  EXPECT_EQ(count(), 0);
  TestPeer files;
  ASSERT_TRUE(files.connect_direct(port_).ok());
  auto ft = files.login(id, "e2e-Pass-1", [](kmr::LoginRequest& r) { r.mut_file_transfer().dir = "/tmp"; });
  ASSERT_TRUE(ft.ok() && ft->has_peer_info()) << logs();
  TestPeer remote;
  ASSERT_TRUE(remote.connect_direct(port_).ok());
  auto rd = remote.login(id, "e2e-Pass-1");
  ASSERT_TRUE(rd.ok() && rd->has_peer_info()) << logs();
  EXPECT_TRUE(eventually([&] { return count() == 1; })) << count() << logs();
  remote.disconnect();
  EXPECT_TRUE(eventually([&] { return count() == 0; }, 20s)) << count() << logs();
}

// A registered server with no peer, started on a display as a user's is:
// its process maps no Qt and no library that only the UI or the tray needs.
TEST_F(ServerProcessTest, AnIdleServerMapsNoQtAndNoLibraryOnlyTheUiNeeds) {
  auto x = fakes::XvfbServer::start({.screen = "320x200x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  const pid_t server = start_server();
  // Past start-up: registered and listening on the direct port.
  ASSERT_TRUE(logged("Direct server listening on: ", 30s)) << logs();
  const auto mapped = [&] {
    std::ifstream f("/proc/" + std::to_string(server) + "/maps");
    std::set<std::string> files;
    std::string line;
    while (std::getline(f, line)) {
      const auto slash = line.find('/');
      if (slash != std::string::npos) files.insert(line.substr(line.rfind('/') + 1));
    }
    return files;
  };
  const std::set<std::string> files = mapped();
  ASSERT_TRUE(files.contains("libmarivolte.so")) << logs();
  const char* ui_only[] = {"libQt6", "libApp.so", "libveltrano_gui.so", "libveltrano_qt_backends.so",
                           "libvterm.so", "libqrencode.so", "libzxcvbn.so"};
  for (const std::string& f : files) {
    for (const char* name : ui_only) EXPECT_FALSE(f.starts_with(name)) << f;
  }
  EXPECT_FALSE(wait_exit(server, 0ms).has_value()) << logs();
}

// The whiteboard's process draws through the Qt backends module, which only
// it loads, and ends when its channel says Exit.
TEST_F(ServerProcessTest, TheWhiteboardProcessLoadsTheQtBackendsAndEndsOnExit) {
  auto x = fakes::XvfbServer::start({.screen = "320x200x24"});
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  const pid_t board = spawn({"--whiteboard"});
  ASSERT_TRUE(eventually([&] { return fs::exists(ipc_path("_whiteboard")); }, 30s)) << logs();
  std::ifstream maps("/proc/" + std::to_string(board) + "/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
  EXPECT_NE(mapped.find("/libveltrano_qt_backends.so"), std::string::npos);
  const std::string sent = as_peer<std::string>([]() -> asio::awaitable<std::string> {
    auto c = co_await ipc::connect(10000, "_whiteboard");
    if (!c.ok()) co_return "connect: " + c.error();
    using CursorEvent = ipc::Newtype<"Cursor", ipc::Cursor>;
    const std::vector<ipc::Data> events{
        ipc::data::Whiteboard{"7-cursor", CursorEvent{ipc::Cursor{ipc::FiniteFloat::make(10).value(),
                                                                  ipc::FiniteFloat::make(20).value(), 0xFF3366CCu, 0,
                                                                  "peer"}}},
        ipc::data::Whiteboard{"", ipc::Unit<"Exit">{}}};
    for (const auto& e : events) {
      if (auto st = co_await c->send(e); !st.ok()) co_return "send: " + st.error();
    }
    co_return "";
  });
  EXPECT_EQ(sent, "");
  EXPECT_EQ(wait_exit(board, 30s), 0) << logs();
}

}  // namespace
}  // namespace marivolte::e2e
