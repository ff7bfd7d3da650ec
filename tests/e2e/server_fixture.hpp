// A real `veltrano --server` in a temporary home, set to the fake rendezvous
// server and relay on loopback, with the direct server on a free port. Tests
// derive from it and play the controlling peer.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/reach.hpp"
#include "client/secure_connection.hpp"
#include "ipc/client.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/testing.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/transport/addr_mangle.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmr_common/transport/stream.hpp"
#include "protocol/login_password.hpp"
#include "tests/e2e/spawn_process.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/private_tmp.hpp"
#include "tests/fakes/relay_server/fake_relay_server.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace marivolte::e2e {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Whether a file named like lib is mapped into the process.
inline bool maps_library(pid_t pid, std::string_view lib) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(f, line)) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, lib.size(), lib) == 0) return true;
  }
  return false;
}
using namespace std::chrono_literals;
using veltrano::fakes::FakeRelayServer;
using veltrano::fakes::FakeRendezvousServer;
using RzCase = kmr::RendezvousMessage::UnionCase;

inline constexpr uid_t kNobody = 65534;

// Polls a condition every 20 ms for at most `limit` (the process runs on its own).
template <class F>
inline bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  return marivolte::testing::eventually(f, limit, 20ms);
}

// A port for a server the test starts later, which no other test on the
// machine takes meanwhile. A port the kernel hands out (a bind to port 0) is
// also what the next outgoing connection or port-0 bind of any process may
// get before the server binds it, so the port comes from below the kernel's
// ephemeral range, where only explicit binds land, and is claimed for the
// life of this process by an abstract socket name that every test process
// sees (in the network the process started in).
inline uint16_t free_port() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = std::max(1024, low - 12000);
  static std::mt19937 pick(std::random_device{}());
  auto claim = [](uint16_t port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const std::string name = "veltrano-test-port-" + std::to_string(port);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bool ok = false;
    auto bind_it = [&] { ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0; };
    if (const int home = marivolte::testing::original_network(); home >= 0) {
      std::thread([&] {
        if (::setns(home, CLONE_NEWNET) == 0) bind_it();
      }).join();
    } else {
      bind_it();
    }
    if (!ok) ::close(fd);  // held open otherwise: the claim lasts as long as the process
    return ok;
  };
  for (int tries = 0; tries < 1000; ++tries) {
    const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(first, low - 1)(pick));
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v6(), ec);
    if (!ec) {
      a.bind({asio::ip::address_v6::any(), port}, ec);  // dual-stack: free in both families
    } else {
      a.open(asio::ip::tcp::v4(), ec);  // a machine without IPv6
      if (!ec) a.bind({asio::ip::address_v4::any(), port}, ec);
    }
    if (ec) continue;
    a.close(ec);
    if (claim(port)) return port;
  }
  ADD_FAILURE() << "no free port below the ephemeral range";
  return 0;
}

// The login request of a test peer answering the greeting's challenge.
inline kmr::Message login_message(const std::string& device_id, std::string_view password, const kmr::Hash& hash) {
  kmr::LoginRequest r;
  r.username = device_id;
  r.my_id = "987654321";
  r.version = "1.5.5";
  auto a = protocol::password_answer_from_hash(protocol::password_hash(password, hash.salt), hash.challenge);
  r.password = kmr_common::Bytes(a.span());
  kmr::Message m;
  m.set_login_request(std::move(r));
  return m;
}

// The controlling peer of a test: one stream on a runtime of its own, run
// step by step from the test thread.
class TestPeer {
 public:
  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io_.restart();
    io_.run();
    return std::move(*out);
  }
  // Connects to a direct-access port and keys the stream as the program's
  // controlling side does for an address. `receive_buffer`: the socket's
  // receive buffer (0: the kernel's own), as small as a peer may ask.
  // `from`: the loopback address the stream comes from (empty: the kernel's choice).
  kmr_common::Status connect_direct(uint16_t port, int receive_buffer = 0, const std::string& from = {}) {
    if (auto c = connect_direct_raw(port, receive_buffer, from); !c.ok()) return c;
    auto sec = run(client::Client::secure_address_connection(*stream_, "127.0.0.1:" + std::to_string(port)));
    if (!sec.ok()) return kmr_common::make_error("key exchange: " + sec.error());
    if (!sec->secured) return kmr_common::make_error("not keyed: " + sec->insecure_reason);
    return kmr_common::ok_status();
  }
  // Connects without answering the server's key exchange.
  kmr_common::Status connect_direct_raw(uint16_t port, int receive_buffer = 0, const std::string& from = {}) {
    asio::ip::tcp::socket s(io_);
    boost::system::error_code ec;
    s.open(asio::ip::tcp::v4(), ec);
    if (!ec && !from.empty()) s.bind({asio::ip::make_address(from, ec), 0}, ec);
    // Before the connection: the window the peer offers follows it from the start.
    if (!ec && receive_buffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    if (ec) return kmr_common::make_error("socket: " + ec.message());
    const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    auto connect = [&]() -> asio::awaitable<kmr_common::Status> {
      auto [e] = co_await s.async_connect(to, asio::as_tuple(asio::use_awaitable));
      if (e) co_return kmr_common::make_error(e.message());
      co_return kmr_common::ok_status();
    };
    if (auto st = run(kmr_common::timeout(kmr_common::steady_timers(), 10000, connect())); !st.ok()) {
      return kmr_common::make_error("connect: " + st.error());
    }
    auto c = kmr_common::FramedStream::from_socket(std::move(s));
    if (!c.ok()) return kmr_common::make_error("connect: " + c.error());
    stream_.emplace(std::move(c).value());
    return kmr_common::ok_status();
  }
  kmr_common::Stream& stream() { return *stream_; }
  // Drops the stream: the server sees the connection end.
  void disconnect() { stream_.reset(); }
  kmr_common::Status send(const kmr::Message& m) { return run(stream_->send(m)); }
  // The next message, or nothing at the end of the stream or after `limit_ms`.
  std::optional<kmr::Message> read(int64_t limit_ms = 10000) {
    auto f = run(kmr_common::within(kmr_common::steady_timers(), limit_ms, stream_->next()));
    if (!f.ok() || !*f) return std::nullopt;
    auto m = kmr::Message::parse_from_bytes(**f);
    if (!m.ok()) return std::nullopt;
    return std::move(m).value();
  }
  // The next message for which `want` holds; others are skipped.
  template <class F>
  std::optional<kmr::Message> read_until(F want, int64_t limit_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto m = read(std::max<int64_t>(1, left.count()));
      if (!m) return std::nullopt;
      if (want(*m)) return m;
    }
    return std::nullopt;
  }
  // Reads the greeting and logs in with `password`; `edit` sets the session
  // kind or other fields of the request. The login's answer, or an error.
  kmr_common::Result<kmr::LoginResponse> login(const std::string& device_id, std::string_view password,
                                   const std::function<void(kmr::LoginRequest&)>& edit = {}) {
    auto hash = read_until([](const kmr::Message& m) { return m.has_hash(); });
    if (!hash) return kmr_common::make_error("no greeting");
    kmr::Message m = login_message(device_id, password, hash->hash());
    if (edit) edit(m.mut_login_request());
    if (auto s = send(m); !s.ok()) return kmr_common::make_error("send: " + s.error());
    auto reply = read_until([](const kmr::Message& x) { return x.has_login_response(); });
    if (!reply) return kmr_common::make_error("no login response");
    return reply->login_response();
  }

 private:
  asio::io_context io_;
  std::optional<kmr_common::Stream> stream_;
};

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's sockets live in /tmp: never those of a real session or of another run.
    if (!marivolte::testing::private_tmp().empty()) {
      GTEST_SKIP() << "needs a private /tmp (root): " << marivolte::testing::private_tmp();
    }
    char tmpl[] = "/tmp/veltrano-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    auto rz = FakeRendezvousServer::start();
    ASSERT_TRUE(rz.ok()) << rz.error();
    rz_ = std::move(rz).value();
    auto relay = FakeRelayServer::start(rz_->keys());
    ASSERT_TRUE(relay.ok()) << relay.error();
    relay_ = std::move(relay).value();
    port_ = free_port();
    options_ = {{"custom-rendezvous-server", rz_->address()},
                {"key", rz_->key_base64()},
                {"relay-server", relay_->address()},
                {"direct-server", "Y"},
                {"direct-access-port", std::to_string(port_)},
                {"enable-dadodur", "N"},
                {"av1-test", "N"}};
  }
  void TearDown() override {
    leave_controller_home();
    for (pid_t p : children_) stop(p);
    relay_.reset();
    rz_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
    if (uid_ != 0) {
      fs::remove_all("/tmp/" + std::string("Veltrano-") + std::to_string(uid_), ec);
    }
  }

  // The controlling side in this process: a HOME of its own beside the
  // server's (the server runs as this user, so its password is set over
  // this user's IPC), fresh process state, and only the direct and relay
  // legs. TearDown undoes it.
  void enter_controller_home() {
    const char* h = std::getenv("HOME");
    saved_home_ = h ? std::optional<std::string>(h) : std::nullopt;
    fs::create_directories(home_ / "controller");
    ::setenv("HOME", (home_ / "controller").c_str(), 1);
    in_controller_home_ = true;
    kmr_common::config::testing::reset_process_state();
    for (const char* k : {"enable-udp-punch", "enable-webrtc", "enable-ipv6-punch"}) {
      kmr_common::config::LocalConfig::set_option(k, "N");
    }
  }
  void leave_controller_home() {
    if (!std::exchange(in_controller_home_, false)) return;
    kmr_common::config::testing::reset_process_state();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }
  // The fake rendezvous server as the controlling side's only choice, with
  // no IPv6 leg and no NAT test.
  void use_fake_rendezvous(client::ReachEnv& reach) const {
    reach.rendezvous_server = [a = rz_->address()]() -> asio::awaitable<common::RendezvousChoice> {
      co_return common::RendezvousChoice{a, {}, true};
    };
    reach.ipv6_socket = [] { return std::nullopt; };
    reach.nat_type = [](uint64_t) -> asio::awaitable<int32_t> { co_return 0; };
    reach.retest_rendezvous = [] {};
  }

  // On this machine the active virtual terminal belongs to root, which the
  // server reads as the login window holding the console: it would wait for
  // a user before reaching the connection manager. Inside the test's private
  // mount namespace (set up with its private /tmp) the terminals are hidden,
  // as on a machine without one.
  static void hide_virtual_terminals() {
    ASSERT_EQ(::mount("tmpfs", "/sys/class/tty", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  }

  fs::path config_dir() const { return home_ / ".config" / "com.dovrent.Veltrano"; }
  void write_settings() {
    fs::create_directories(config_dir());
    std::ofstream f(config_dir() / "Veltrano2.toml");
    f << "rendezvous_server = ''\nnat_type = 0\nserial = 0\n\n[options]\n";
    for (const auto& [k, v] : options_) f << "'" << k << "' = '" << v << "'\n";
    f.close();
    // Once: a server started again keeps its device (id, key pair, password).
    if (key_confirmed_ && !fs::exists(config_dir() / "Veltrano.toml")) {
      std::ofstream c(config_dir() / "Veltrano.toml");
      c << "key_confirmed = true\n\n[keys_confirmed]\n'" << rz_->address() << "' = true\n";
    }
    if (uid_ != 0) {
      for (auto& p : fs::recursive_directory_iterator(home_)) (void)::chown(p.path().c_str(), uid_, uid_);
      (void)::chown(home_.c_str(), uid_, uid_);
    }
  }
  // Starts `veltrano <args>` in the home, as uid_.
  pid_t spawn(std::vector<std::string> args) {
    const pid_t pid = spawn_process({exe_, std::move(args), home_, display_, uid_, netns_path_});
    children_.push_back(pid);
    return pid;
  }
  // The exit status, or nothing while it runs (bounded wait).
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    eventually([&] {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) != pid) return false;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::erase(children_, pid);
      return true;
    }, limit);
    return status;
  }
  void stop(pid_t pid) { stop_process_group(pid); }
  // The resident memory of a process in KiB (VmRSS), 0 when unreadable.
  static long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }
  // Everything the processes logged so far.
  std::string logs() const {
    std::string all;
    std::error_code ec;
    const fs::path dir = home_ / ".local" / "state" / "Veltrano" / "log";
    if (fs::exists(dir, ec)) {
      for (auto& p : fs::recursive_directory_iterator(dir, ec)) {
        if (!p.is_regular_file()) continue;
        std::ifstream f(p.path());
        all += std::string(std::istreambuf_iterator<char>(f), {});
      }
    }
    for (auto& p : fs::directory_iterator(home_, ec)) {
      if (p.path().filename().string().starts_with("out-")) {
        std::ifstream f(p.path());
        all += std::string(std::istreambuf_iterator<char>(f), {});
      }
    }
    return all;
  }
  bool logged(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return logs().find(text) != std::string::npos; }, limit);
  }
  std::string ipc_path(std::string_view postfix) const {
    return kmr_common::config::ipc_dir(uid_, postfix) + "/ipc" + std::string(postfix);
  }
  std::optional<kmr::RendezvousMessage> first_of(RzCase c) const {
    for (const auto& r : rz_->received()) {
      if (r.message && r.message->union_case() == c) return r.message;
    }
    return std::nullopt;
  }
  // Runs a peer's exchange on a private runtime.
  template <class T>
  T as_peer(std::function<asio::awaitable<T>()> f) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, f(), asio::use_future);
    io.run();
    return fut.get();
  }

  // The controlling peer of a relayed session the server was asked to join
  // (a RequestRelay for `uuid` pushed to it): its own RequestRelay at the
  // relay, the key exchange against the device key the rendezvous server
  // vouches for, and the server's first frame, handed to `greeted` while the
  // connection stands. Else the step that failed.
  std::string as_relayed_peer(const std::string& id, const std::string& uuid, const kmr_common::Bytes& device_pk,
                              const std::function<std::string(const kmr_common::Bytes& first)>& greeted) {
    const auto signed_pk = rz_->keys().vouch(id, device_pk.span());
    return as_peer<std::string>([&]() -> asio::awaitable<std::string> {
      auto c = co_await kmr_common::FramedStream::connect(relay_->address(), std::nullopt, 10000);
      if (!c.ok()) co_return "connect: " + c.error();
      kmr_common::Stream s(std::move(c).value());
      kmr::RendezvousMessage req;
      req.mut_request_relay().id = id;
      req.mut_request_relay().uuid = uuid;
      req.mut_request_relay().licence_key = rz_->key_base64();
      (void)co_await s.send(req);
      auto sec = co_await client::Client::secure_connection(s, id, signed_pk, rz_->key_base64());
      if (!sec.ok()) co_return "secure: " + sec.error();
      if (!sec->secured) co_return "not secured: " + sec->insecure_reason;
      auto f = co_await s.next_timeout(10000);
      if (!f.ok() || !*f) co_return "no greeting";
      co_return greeted(**f);
    });
  }

  // Sets the permanent password through the running server's IPC, as the
  // settings window does.
  void set_password(const std::string& password) {
    auto r = ipc::set_permanent_password(password);
    ASSERT_TRUE(r.ok()) << r.error() << logs();
  }
  // The same for a server of uid 65534, whose socket only that user may use.
  bool set_password_as_nobody(const std::string& password) {
    return marivolte::testing::run_as_nobody([&] { return ipc::set_permanent_password(password).ok() ? 0 : 1; }) == 0;
  }
  // The device id the server registered with.
  std::string device_id() const {
    std::string id;
    rz_->wait_until([&] {
      auto pk = first_of(RzCase::kRegisterPk);
      if (pk) id = pk->register_pk().id;
      return pk.has_value();
    }, 30s);
    return id;
  }
  // Starts the server and waits until its sockets and registration are up.
  // Its key counts as confirmed by the fake, as on a device that registered
  // before, so its first tick sends RegisterPeer, whose answer asks for the
  // key at once. A fresh device sends RegisterPeer only 15 s after its key's
  // acceptance, a period of the process's own clock: waiting for it here
  // left start-up only what remained of the bound. `test_periods`: the
  // server's second-long registration and heartbeat periods and its small
  // holds of a shell's output (ServerTuning::for_tests()).
  pid_t start_server(bool test_periods = false) {
    key_confirmed_ = true;
    rz_->script_register_peer({FakeRendezvousServer::register_peer_response(true)});
    write_settings();
    const pid_t p = test_periods ? spawn({"--server", "--test-periods"}) : spawn({"--server"});
    EXPECT_TRUE(eventually([&] { return fs::exists(ipc_path("")) && fs::exists(ipc_path("") + ".pid"); }))
        << logs();
    EXPECT_TRUE(rz_->wait_until([&] {
      return first_of(RzCase::kRegisterPeer).has_value() && first_of(RzCase::kRegisterPk).has_value();
    }, 30s)) << logs();
    return p;
  }

  fs::path home_;
  std::string exe_ = VELTRANO_EXE;  // the program spawn() starts
  uid_t uid_ = 0;
  std::optional<std::string> saved_home_;
  bool in_controller_home_ = false;
  std::string display_;  // DISPLAY of the processes started; none when empty
  std::string netns_path_;  // the network namespace they run in; this one's when empty
  uint16_t port_ = 0;
  std::map<std::string, std::string> options_;
  bool key_confirmed_ = false;  // write_settings() stores the key as confirmed by the fake
  std::unique_ptr<FakeRendezvousServer> rz_;
  std::unique_ptr<FakeRelayServer> relay_;
  std::vector<pid_t> children_;
};

}  // namespace marivolte::e2e
