// Two local users on one machine, each with a background server of their own,
// beside the real root daemon: what one user's server gets of the daemon's
// settings copy and of the other user's, with and without a user at seat0,
// and the device ids the two servers register.
#include <poll.h>
#include <sodium.h>
#include <sys/mount.h>
#include <toml++/toml.h>

#include <boost/asio/ip/udp.hpp>

#include <set>
#include <sstream>

#include "ipc/connection.hpp"
#include "ipc/data.hpp"
#include "ipc/block_on.hpp"
#include "ipc/copy_owner.hpp"
#include "ipc/running_servers.hpp"
#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/config/paths.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/e2e/sibling_install.hpp"
#include "tests/fakes/platform/fake_seat.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace marivolte::e2e {
namespace {

constexpr uid_t kUserA = 1000;
constexpr uid_t kUserB = kNobody;
constexpr std::string_view kKeepsOwn = "No root copy of the settings is in use";

class LocalUsersTest : public ServerProcessTest {
 protected:
  struct User {
    uid_t uid = 0;
    fs::path home;
  };

  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(::chmod(home_.c_str(), 0711), 0);  // each user reaches their own home below it
    hide_virtual_terminals();
  }
  void TearDown() override {
    ServerProcessTest::TearDown();
    std::error_code ec;
    for (uid_t u : {0u, kUserA, kUserB}) fs::remove_all(kmr_common::config::ipc_dir(u, ""), ec);
    fs::remove_all(kmr_common::config::ipc_dir(0, "_service"), ec);
  }

  static fs::path config_of(const fs::path& home) { return home / ".config" / "com.dovrent.Veltrano"; }

  // A home of its own with the test's options and a direct port of its own.
  User make_user(uid_t uid, const std::string& name) {
    User u{uid, home_ / name};
    fs::create_directories(config_of(u.home));
    std::ofstream f(config_of(u.home) / "Veltrano2.toml");
    f << "rendezvous_server = ''\nnat_type = 0\nserial = 0\n\n[options]\n";
    for (const auto& [k, v] : options_)
      f << "'" << k << "' = '" << (k == "direct-access-port" ? std::to_string(free_port()) : v) << "'\n";
    f.close();
    chown_all(u);
    return u;
  }
  static void chown_all(const User& u) {
    for (auto& p : fs::recursive_directory_iterator(u.home)) (void)::lchown(p.path().c_str(), u.uid, u.uid);
    (void)::chown(u.home.c_str(), u.uid, u.uid);
  }
  pid_t start_server(const User& u, const std::string& exe) {
    const pid_t pid = spawn_process({exe, {"--server"}, u.home, "", u.uid, ""});
    children_.push_back(pid);
    return pid;
  }
  static std::string logs_of(const fs::path& home) {
    std::string all;
    std::error_code ec;
    for (auto& p : fs::recursive_directory_iterator(home, ec)) {
      const std::string name = p.path().filename().string();
      if (!p.is_regular_file() || (p.path().string().find("/log/") == std::string::npos && !name.starts_with("out-")))
        continue;
      std::ifstream f(p.path());
      all += std::string(std::istreambuf_iterator<char>(f), {});
    }
    return all;
  }
  static bool said(const fs::path& home, std::string_view text) {
    return eventually([&] { return logs_of(home).find(text) != std::string::npos; }, 30s);
  }
  // The secrets of a main record, each as it is stored.
  static std::map<std::string, std::string> secrets_of(const fs::path& home) {
    std::map<std::string, std::string> out;
    toml::table t;
    try {
      t = toml::parse_file((config_of(home) / "Veltrano.toml").string());
    } catch (const toml::parse_error&) {
      return out;
    }
    for (const char* k : {"key_pair", "salt", "password"}) {
      if (const auto* n = t.get(k)) {
        std::ostringstream s;
        n->visit([&](const auto& v) { s << v; });
        // Stored but empty: nothing of anyone's.
        if (s.str().find_first_not_of("'\"[], ") != std::string::npos) out[k] = s.str();
      }
    }
    return out;
  }
  static void expect_none_shared(const fs::path& mine, const fs::path& theirs) {
    const auto a = secrets_of(theirs);
    const auto b = secrets_of(mine);
    ASSERT_TRUE(a.contains("key_pair")) << "nothing to compare with";
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      EXPECT_TRUE(it == b.end() || it->second != v) << k << " reached another user";
    }
  }
  // The ids the fake saw in RegisterPk, with the public key of each.
  std::map<std::string, std::set<std::string>> registered() const {
    std::map<std::string, std::set<std::string>> ids;
    for (const auto& r : rz_->received())
      if (r.message && r.message->union_case() == RzCase::kRegisterPk) {
        const auto& pk = r.message->register_pk();
        ids[pk.id].insert(std::string(pk.pk.span().begin(), pk.pk.span().end()));
      }
    return ids;
  }
  bool registers(const std::string& id) const {
    return rz_->wait_until([&] { return registered().contains(id); }, 30s);
  }

  // The real daemon with root's own device in its copy, run from `install`;
  // the copy's record names `owner`.
  pid_t start_daemon(const SiblingInstall& install, uid_t owner) {
    daemon_home_ = home_ / "daemon-home";
    fs::create_directories(config_of(daemon_home_));
    kmr_common::config::Config root_device;
    root_device.id = "111222333";
    root_device.salt = "rootsalt1234";
    root_device.key_pair = kmr_common::config::KeyPair::generate();
    auto text = kmr_common::config::Config::write_toml(root_device);
    EXPECT_TRUE(text.ok());
    std::ofstream(config_of(daemon_home_) / "Veltrano.toml") << *text;
    {
      std::ofstream f(config_of(daemon_home_) / "Veltrano2.toml");
      f << "rendezvous_server = ''\nnat_type = 0\nserial = 0\n\n[options]\n";
      for (const auto& [k, v] : options_)
        f << "'" << k << "' = '" << (k == "direct-access-port" ? std::to_string(free_port()) : v) << "'\n";
    }
    std::ofstream(config_of(daemon_home_) / "Veltrano_copy_owner") << owner << "\n";
    const pid_t daemon = spawn_process({install.daemon(), {}, daemon_home_, "", 0, ""});
    children_.push_back(daemon);
    EXPECT_TRUE(eventually([] { return fs::exists(kmr_common::config::ConfigPaths::ipc_path_for_uid(0, "_service")); }))
        << logs_of(daemon_home_);
    return daemon;
  }
  std::string daemon_copy() const {
    std::ifstream f(config_of(daemon_home_) / "Veltrano.toml");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // A user's own client on the daemon's socket: 0 when a pull gets no pair,
  // 1 when it gets one, 2 when a push of its own pair is confirmed, 3 when both.
  static int pull_and_push_as(uid_t uid) {
    return marivolte::testing::run_as(uid, [] {
      asio::io_context io;
      auto fut = asio::co_spawn(io, []() -> asio::awaitable<int> {
        int got = 0;
        if (auto c = co_await ipc::connect_service(3000); c.ok()) {
          const ipc::Data pull{ipc::data::SyncConfig{}};
          (void)co_await c->send(pull);
          auto answer = co_await c->next_timeout(3000);
          auto* s = answer.ok() && *answer ? std::get_if<ipc::data::SyncConfig>(&**answer) : nullptr;
          if (s != nullptr && s->value) got |= 1;
        }
        if (auto c = co_await ipc::connect_service(3000); c.ok()) {
          kmr_common::config::SyncPair mine;
          mine.first.id = "999888777";
          mine.first.key_pair = kmr_common::config::KeyPair::generate();
          const ipc::Data push{ipc::data::SyncConfig{ipc::Box<kmr_common::config::SyncPair>(std::move(mine))}};
          (void)co_await c->send(push);
          auto answer = co_await c->next_timeout(3000);
          auto* s = answer.ok() && *answer ? std::get_if<ipc::data::SyncConfig>(&**answer) : nullptr;
          if (s != nullptr && !s->value) got |= 2;
        }
        co_return got;
      }(), asio::use_future);
      io.run();
      return fut.get();
    });
  }

  fs::path daemon_home_;
};

TEST_F(LocalUsersTest, WithoutAGraphicalLoginNoUserGetsOrChangesAnothersSettings) {
  marivolte::testing::FakeSeat seat(std::nullopt);
  ASSERT_EQ(seat.why_not(), "");
  SiblingInstall install(SERVICE_EXE);
  ASSERT_TRUE(install.ok()) << install.error();
  start_daemon(install, /*owner=*/0);  // as root's own server leaves it
  const std::string root_copy = daemon_copy();

  User a = make_user(kUserA, "a");
  start_server(a, install.veltrano());
  ASSERT_TRUE(said(a.home, kKeepsOwn)) << logs_of(a.home);
  ASSERT_EQ(marivolte::testing::run_as(kUserA, [] { return ipc::set_permanent_password("Alpha-Pass-1").ok() ? 0 : 1; }),
            0) << logs_of(a.home);
  ASSERT_TRUE(eventually([&] { return secrets_of(a.home).contains("password"); })) << logs_of(a.home);
  const auto a_before = secrets_of(a.home);

  User b = make_user(kUserB, "b");
  start_server(b, install.veltrano());
  ASSERT_TRUE(said(b.home, std::string(kKeepsOwn) + " (no user is logged in at the console)")) << logs_of(b.home);
  EXPECT_EQ(pull_and_push_as(kUserB), 0) << logs_of(daemon_home_);
  EXPECT_EQ(pull_and_push_as(kUserA), 0) << "no user has the root copy";

  // Each keeps its own device: an id and a key pair of its own.
  ASSERT_TRUE(rz_->wait_until([&] { return registered().size() >= 2; }, 30s)) << logs_of(a.home) << logs_of(b.home);
  EXPECT_FALSE(registered().contains("111222333"));
  for (const auto& [id, keys] : registered()) EXPECT_EQ(keys.size(), 1u) << id << " registered with two keys";
  expect_none_shared(b.home, a.home);
  expect_none_shared(b.home, daemon_home_);
  EXPECT_EQ(secrets_of(a.home), a_before);
  EXPECT_EQ(daemon_copy(), root_copy);
  EXPECT_NE(logs_of(daemon_home_).find("No user is logged in at the console: the service's settings copy is root's "
                                       "alone"),
            std::string::npos)
      << logs_of(daemon_home_);
}

TEST_F(LocalUsersTest, AtSeatZeroOnlyTheConsoleUserSharesTheRootCopyAndNeverAnotherUsersPush) {
  marivolte::testing::FakeSeat seat(kUserA);
  ASSERT_EQ(seat.why_not(), "");
  SiblingInstall install(SERVICE_EXE);
  ASSERT_TRUE(install.ok()) << install.error();
  start_daemon(install, /*owner=*/kUserA);  // as A's install leaves it

  // The console user's server takes the device of its install.
  User a = make_user(kUserA, "a");
  start_server(a, install.veltrano());
  ASSERT_TRUE(registers("111222333")) << logs_of(a.home) << logs_of(daemon_home_);
  EXPECT_TRUE(said(a.home, "sync config from root"));

  // Another user is refused, and keeps a device of its own.
  User b = make_user(kUserB, "b");
  const pid_t b_server = start_server(b, install.veltrano());
  ASSERT_TRUE(said(b.home, std::string(kKeepsOwn) + " (uid 65534 is not the console user)")) << logs_of(b.home);
  EXPECT_EQ(pull_and_push_as(kUserB), 0);
  EXPECT_TRUE(said(daemon_home_, "Rejected unauthorized connection on protected service-scoped IPC channel: "
                                 "postfix=_service, peer_uid=Some(65534), active_uid=Some(1000)"));
  expect_none_shared(b.home, daemon_home_);

  // A's own change reaches the copy, which is A's from then on.
  ASSERT_EQ(marivolte::testing::run_as(kUserA, [] { return ipc::set_permanent_password("Alpha-Pass-1").ok() ? 0 : 1; }),
            0);
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(config_of(daemon_home_) / "Veltrano_copy_owner");
    return std::string(std::istreambuf_iterator<char>(f), {}) == "1000\n";
  })) << logs_of(a.home) << logs_of(daemon_home_);
  const std::string a_copy = daemon_copy();

  // B at seat0 now: admitted, but never handed A's push, and its push changes nothing of A's.
  seat.set(kUserB);
  EXPECT_EQ(pull_and_push_as(kUserB), 0) << logs_of(daemon_home_);
  EXPECT_EQ(daemon_copy(), a_copy);
  stop(b_server);
  std::erase(children_, b_server);
  User b2 = make_user(kUserB, "b2");
  start_server(b2, install.veltrano());
  ASSERT_TRUE(said(b2.home, std::string(kKeepsOwn) + " (The service's settings copy belongs to another user)"))
      << logs_of(b2.home);
  expect_none_shared(b2.home, a.home);

  // A, no longer at the console, no longer syncs on its open link.
  ASSERT_EQ(marivolte::testing::run_as(kUserA, [] { return ipc::set_permanent_password("Alpha-Pass-2").ok() ? 0 : 1; }),
            0);
  EXPECT_TRUE(said(daemon_home_, "Rejected service sync client: Sync client uid 1000 is not the console user"));
  EXPECT_EQ(daemon_copy(), a_copy);
}

// No daemon: each server's device is its own. Two users' fresh servers take
// two ids; a device registered before (its id tied to this machine and its
// user at the rendezvous server) keeps its id, and another local user who
// writes that id into its own settings is refused it and takes another.
TEST_F(LocalUsersTest, TwoUsersServersRegisterTwoIdsAndARegisteredDeviceKeepsItsId) {
  marivolte::testing::FakeSeat seat(std::nullopt);
  ASSERT_EQ(seat.why_not(), "");
  User root = make_user(0, "root");
  User b = make_user(kUserB, "b");
  User a = make_user(kUserA, "a");
  kmr_common::config::Config a_device;
  a_device.id = "123456789";
  a_device.key_pair = kmr_common::config::KeyPair::generate();
  auto a_text = kmr_common::config::Config::write_toml(a_device);
  ASSERT_TRUE(a_text.ok());
  std::ofstream(config_of(a.home) / "Veltrano.toml") << *a_text;
  chown_all(a);
  rz_->set_registered("123456789", kmr_common::Bytes::from_string(
                                       ipc::copy_owner::registration_uuid_of(kUserA, a_device.key_pair)));
  start_server(root, exe_);
  const pid_t b_server = start_server(b, exe_);
  start_server(a, exe_);
  ASSERT_TRUE(rz_->wait_until([&] { return registered().size() >= 3; }, 30s))
      << logs_of(root.home) << logs_of(b.home) << logs_of(a.home);
  for (const auto& [id, keys] : registered()) EXPECT_EQ(keys.size(), 1u) << id << " registered with two keys";
  EXPECT_TRUE(registered().contains("123456789"));
  // The fake confirms the registered device's key; no mismatch moved it.
  const auto confirmed = [](const User& u) {
    std::ifstream f(config_of(u.home) / "Veltrano.toml");
    return std::string(std::istreambuf_iterator<char>(f), {}).find("key_confirmed = true") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return confirmed(a); })) << logs_of(a.home);
  EXPECT_EQ(logs_of(a.home).find("UUID_MISMATCH received"), std::string::npos) << logs_of(a.home);
  EXPECT_EQ(registered().size(), 3u);

  // A second user with A's id in its own settings: the fake tells the two
  // apart, and the copier moves to an id of its own.
  User c = make_user(kUserB, "c");
  std::ofstream(config_of(c.home) / "Veltrano.toml") << "id = '123456789'\n";
  chown_all(c);
  stop(b_server);
  std::erase(children_, b_server);
  start_server(c, exe_);
  EXPECT_TRUE(said(c.home, "UUID_MISMATCH received from")) << logs_of(c.home);
  EXPECT_TRUE(rz_->wait_until([&] { return registered().size() >= 4; }, 30s)) << logs_of(c.home);
  EXPECT_EQ(registered().at("123456789").size(), 2u) << "the copier's key was offered for A's id";
  EXPECT_TRUE(confirmed(a));
  EXPECT_EQ(logs_of(a.home).find("UUID_MISMATCH received"), std::string::npos) << logs_of(a.home);
}

// What a script of another user's sends as A's device: A's id, a uuid made
// from what that user may read (the machine's id, A's uid, A's public key as
// every peer learns it) and its own key. The rendezvous server keeps A's id
// for A.
std::optional<kmr::RegisterPkResponse::Result> forged_register_pk(uint16_t port, const std::string& id,
                                                                  const std::string& uuid) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  kmr::RendezvousMessage m;
  kmr::RegisterPk pk;
  pk.id = id;
  pk.uuid = kmr_common::Bytes::from_string(uuid);
  const auto mine = kmr_common::config::KeyPair::generate();
  pk.pk = kmr_common::Bytes(std::span<const uint8_t>(mine.public_key));
  m.set_register_pk(std::move(pk));
  auto bytes = m.write_to_bytes();
  if (!bytes.ok()) return std::nullopt;
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  s.send_to(asio::buffer(bytes->data(), bytes->size()), to);
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return std::nullopt;
  std::array<uint8_t, 2048> buf{};
  asio::ip::udp::endpoint from;
  boost::system::error_code ec;
  const size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  if (ec) return std::nullopt;
  auto r = kmr::RendezvousMessage::parse_from_bytes(kmr_common::Bytes(buf.data(), n));
  if (!r.ok() || !r->has_register_pk_response()) return std::nullopt;
  return r->register_pk_response().result;
}

std::string hex_digest(std::string_view text, std::span<const uint8_t> key) {
  unsigned char d[16];
  crypto_generichash(d, sizeof d, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     key.empty() ? nullptr : key.data(), key.size());
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// B with every file B may read cannot make A's registration uuid: A's id
// stays A's at the rendezvous server, and A's settings are closed to B.
TEST_F(LocalUsersTest, NoOtherUserCanRegisterAUsersIdWithWhatItMayRead) {
  marivolte::testing::FakeSeat seat(std::nullopt);
  ASSERT_EQ(seat.why_not(), "");
  User a = make_user(kUserA, "a");
  std::ofstream(config_of(a.home) / "Veltrano.toml") << "id = '123456789'\n";
  chown_all(a);
  ASSERT_EQ(::chmod(config_of(a.home).c_str(), 0700), 0);  // as the program makes it
  start_server(a, exe_);
  ASSERT_TRUE(registers("123456789")) << logs_of(a.home);
  std::string a_uuid, a_pk;
  for (const auto& r : rz_->received())
    if (r.message && r.message->union_case() == RzCase::kRegisterPk && r.message->register_pk().id == "123456789") {
      a_uuid = std::string(r.message->register_pk().uuid.span().begin(), r.message->register_pk().uuid.span().end());
      a_pk = std::string(r.message->register_pk().pk.span().begin(), r.message->register_pk().pk.span().end());
    }
  ASSERT_FALSE(a_uuid.empty());

  const uint16_t port = rz_->port();
  const int refused = marivolte::testing::run_as(kUserB, [&] {
    for (const char* name : {"Veltrano.toml", "Veltrano2.toml"})
      if (std::ifstream(config_of(a.home) / name).is_open()) return 100;
    const std::string machine = kmr_common::config::get_machine_uid_text();
    const std::string uid = std::to_string(kUserA);
    const auto pk = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a_pk.data()), a_pk.size());
    const std::string tries[] = {
        machine,
        hex_digest(machine + "\n" + uid, {}),
        hex_digest("registration uuid\n" + machine + "\n" + uid, {}),
        hex_digest("registration uuid\n" + machine + "\n" + uid, pk),
        a_pk,
    };
    int n = 0;
    for (const auto& t : tries) {
      if (t == a_uuid) return 101;
      n += forged_register_pk(port, "123456789", t) == kmr::RegisterPkResponse::Result::UUID_MISMATCH;
    }
    return n;
  });
  EXPECT_EQ(refused, 5) << "100: B read A's settings; 101: B worked out A's uuid";
}

// Another user made the socket folder of B's name first, open to B or closed:
// B's server does not start, and says whose the folder is and what to do,
// never "another server" nor "Permission denied".
TEST_F(LocalUsersTest, AFolderOfAnotherUsersNameIsReportedAsWhatItIs) {
  const std::string dir = "/tmp/Veltrano-" + std::to_string(kUserB);
  for (const mode_t mode : {0755, 0700}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(fs::create_directory(dir));
    ASSERT_EQ(::chown(dir.c_str(), kUserA, kUserA), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    User b = make_user(kUserB, "b" + std::to_string(mode));
    const pid_t server = start_server(b, exe_);
    EXPECT_EQ(wait_exit(server, 30s), 1) << logs_of(b.home);
    EXPECT_TRUE(said(b.home, "veltrano: cannot listen on " + dir + "/ipc: " + dir + " belongs to uid 1000: remove it"))
        << logs_of(b.home);
    for (const char* never : {"another server", "Permission denied"})
      EXPECT_EQ(logs_of(b.home).find(never), std::string::npos) << logs_of(b.home);
    fs::remove_all(dir);
  }
}

// With a login runtime folder (made by the login manager, so no other user
// can make it first) a user's server listens there, whatever another user
// planted under /tmp, and the user's other processes and root's find it.
TEST_F(LocalUsersTest, AUsersSocketsLiveInItsRuntimeFolderWhereItsProcessesAndRootsFindThem) {
  const std::string base = "/run/user";
  if (!fs::is_directory(base)) GTEST_SKIP() << "no " << base << " on this machine";
  ASSERT_EQ(::mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{base};
  const std::string runtime = base + "/" + std::to_string(kUserB);
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), kUserB, kUserB), 0);
  const std::string planted = "/tmp/Veltrano-" + std::to_string(kUserB);
  ASSERT_TRUE(fs::create_directory(planted));
  ASSERT_EQ(::chown(planted.c_str(), kUserA, kUserA), 0);

  User b = make_user(kUserB, "b");
  start_server(b, exe_);
  const std::string socket = runtime + "/Veltrano/ipc";
  ASSERT_TRUE(eventually([&] { return fs::is_socket(socket); }, 30s)) << logs_of(b.home);
  EXPECT_EQ(kmr_common::config::ConfigPaths::ipc_path_for_uid(kUserB, ""), socket);
  EXPECT_EQ(marivolte::testing::run_as(kUserB, [&] {
              if (kmr_common::config::ConfigPaths::ipc_path("") != socket) return 2;
              asio::io_context io;
              return ipc::block_on(io, ipc::connect(3000, "")).ok() ? 0 : 1;
            }),
            0)
      << "the user's own client";
  asio::io_context io;
  auto found = ipc::block_on(io, ipc::connect_running_server(kUserB));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_TRUE(found->has_value()) << "root reaches the user's server";
}

}  // namespace
}  // namespace marivolte::e2e
