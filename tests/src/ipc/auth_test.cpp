#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/auth.hpp"
#include "ipc/client.hpp"
#include "ipc/copy_owner.hpp"
#include "ipc/handler.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "ipc/ipc_fs.hpp"
#include "ipc/server.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/permanent_password.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/bytes_codec.hpp"
#include "tests/src/ipc/ipc_fixture.hpp"

namespace marivolte::ipc::test {
namespace {

namespace asio = boost::asio;
using kmr_common::config::ConfigPaths;
using steady = std::chrono::steady_clock;

int listen_at(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string cfg_id() { return kmr_common::config::Config::get_id(); }

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one Data frame, then reads until the server closes: 0 when it closed
// without answering.
int send_and_expect_close(int fd, const Data& d) {
  std::vector<uint8_t> frame;
  const std::string text = serialize_ipc_data(d);
  if (!kmr_common::BytesCodec().encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, frame).ok())
    return 10;
  if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return 11;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof(buf));
  return n == 0 ? 0 : 12;
}

class AuthTest : public IpcFixture {
 protected:
  void SetUp() override {
    IpcFixture::SetUp();
    ipc_auth::testing::reset_throttles();
    ipc_auth::testing::set_throttle_clock([this] { return now_; });
  }
  void TearDown() override {
    ipc_auth::testing::set_throttle_clock(nullptr);
    ipc_auth::testing::set_console_uid(std::nullopt);
    ipc_auth::testing::reset_throttles();
    IpcFixture::TearDown();
  }

  // A connection accepted from a child running as uid 65534, on a socket in a
  // folder that user can reach. The child stays connected until `check` ran.
  void with_foreign_peer(const std::function<void(IpcConnection&)>& check) {
    ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
    const std::string path = home_ + "/open.sock";
    int lfd = listen_at(path);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(100);
      int fd = connect_to(path);
      if (fd < 0) std::_Exit(101);
      char b;
      (void)!::read(fd, &b, 1);
      std::_Exit(0);
    }
    int cfd = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(cfd, 0);
    {
      asio::io_context ctx;
      asio::local::stream_protocol::socket s(ctx);
      s.assign(asio::local::stream_protocol(), cfd);
      IpcConnection c = IpcConnection::from_socket(std::move(s), "");
      EXPECT_EQ(peer_uid(c), 65534u);
      EXPECT_EQ(peer_pid(c), child);
      check(c);
    }
    ::close(lfd);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  steady::time_point now_ = steady::time_point{} + std::chrono::hours(1);
};

TEST_F(AuthTest, ForeignPeerIsRejectedOnEveryUserChannelWithThrottledLines) {
  kmr_common::log::ScopedCapture logs;
  with_foreign_peer([&](IpcConnection& c) {
    EXPECT_FALSE(ipc_auth::authorize_user_channel_peer(c, ""));
    now_ += std::chrono::seconds(1);
    EXPECT_FALSE(ipc_auth::authorize_user_channel_peer(c, "_cm"));  // counted, not written
    now_ += std::chrono::seconds(1);
    EXPECT_FALSE(ipc_auth::authorize_user_channel_peer(c, "_url"));
    now_ += std::chrono::seconds(6);
    EXPECT_FALSE(ipc_auth::authorize_user_channel_peer(c, "_whiteboard", /*installed=*/false));
  });
  EXPECT_EQ(logs.count("Rejected Unix main IPC connection: peer_uid=Some(65534), server_uid=0, peer_pid=Some("), 1u);
  EXPECT_EQ(logs.count("Rejected Unix '_cm' IPC connection"), 0u);
  EXPECT_EQ(logs.count("Rejected Unix '_url' IPC connection"), 0u);
  EXPECT_EQ(logs.count("Rejected Unix '_whiteboard' IPC connection: peer_uid=Some(65534)"), 1u);
  EXPECT_EQ(logs.count(") (x3)"), 1u);
}

// A user's own process is never its own console user here: without a user
// logged in at the console no user is admitted, and the refusal says why.
TEST_F(AuthTest, ServiceChannelAdmitsOnlyRootOrTheConsoleUser) {
  using U = std::optional<uint32_t>;
  const struct {
    U console;
    bool admitted;
    const char* active;
  } cases[] = {{std::nullopt, false, "None"}, {0, false, "Some(0)"}, {1000, false, "Some(1000)"},
               {65534, true, ""}};
  with_foreign_peer([&](IpcConnection& c) {
    for (const auto& k : cases) {
      ipc_auth::testing::reset_throttles();
      ipc_auth::testing::set_console_uid(std::optional<U>(k.console));
      kmr_common::log::ScopedCapture logs;
      // The console user running this very executable passes.
      EXPECT_EQ(ipc_auth::authorize_service_scoped_peer(c, "_service"), k.admitted) << k.active;
      EXPECT_EQ(ipc_auth::service_admits_uid(65534, k.console), k.admitted);
      EXPECT_TRUE(ipc_auth::service_admits_uid(0, k.console));
      if (k.admitted) continue;
      EXPECT_TRUE(logs.contains(
          "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, "
          "peer_uid=Some(65534), active_uid=" + std::string(k.active)));
      EXPECT_EQ(logs.contains("No user is logged in at the console: the service's settings copy is root's alone"),
                !k.console || *k.console == 0)
          << k.active;
    }
  });
}

TEST_F(AuthTest, PeerMustRunTheSameExecutable) {
  pid_t same = ::fork();
  if (same == 0) {
    ::pause();
    std::_Exit(0);
  }
  children_.push_back(same);
  EXPECT_TRUE(ipc_auth::verify_ipc_peer(same, "").ok());

  // The write end closes on exec: end of file there means the image is replaced.
  int execed[2];
  ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    std::_Exit(1);
  }
  children_.push_back(other);
  ::close(execed[1]);
  char b;
  ASSERT_EQ(::read(execed[0], &b, 1), 0);
  ::close(execed[0]);
  auto r = ipc_auth::verify_ipc_peer(other, "_cm");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Peer executable path mismatch on ipc channel '_cm'"), std::string::npos) << r.error();

  auto none = ipc_auth::verify_ipc_peer(std::nullopt, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Failed to resolve peer pid on ipc channel ''");
}

// Another user gets to /tmp/<APP>-<uid> first and listens there. Links,
// passwords and settings of this user go nowhere, and root's own server start
// takes the planted folder over.
TEST_F(AuthTest, ClientsSendNothingToAListenerPlantedByAnotherUser) {
  const std::string dir = user_dir(0);
  // The impostor's own open folder; then this user's folder at 0700 holding a
  // socket the impostor bound while it was still open.
  for (bool users_own_folder : {false, true}) {
    SCOPED_TRACE(users_own_folder);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (users_own_folder) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
    int ready[2], go[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    pid_t impostor = ::fork();
    if (impostor == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      ::close(report[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(100);
      ::mkdir(dir.c_str(), 0777);
      ::chmod(dir.c_str(), 0777);
      std::vector<int> listeners;
      for (const char* name : {"/ipc", "/ipc_url"}) {
        int fd = listen_at(dir + name);
        if (fd < 0) std::_Exit(101);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        listeners.push_back(fd);
      }
      (void)!::write(ready[1], "r", 1);
      char g;
      (void)!::read(go[0], &g, 1);
      // Everything the victim sent is in the socket buffers by now.
      size_t received = 0;
      for (int l : listeners) {
        for (int c; (c = ::accept(l, nullptr, nullptr)) >= 0; ::close(c)) {
          char buf[512];
          ::fcntl(c, F_SETFL, O_NONBLOCK);
          for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) received += static_cast<size_t>(n);
        }
      }
      const std::string out = std::to_string(received);
      (void)!::write(report[1], out.data(), out.size());
      std::_Exit(0);
    }
    children_.push_back(impostor);
    ::close(ready[1]);
    ::close(go[0]);
    ::close(report[1]);
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1) << "impostor exited with " << wait_exit(impostor);
    if (users_own_folder) {
      ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    }

    auto link = send_url_scheme("veltrano://connect/123456789?password=s3cretPW");
    ASSERT_FALSE(link.ok());
    EXPECT_NE(link.error().find(users_own_folder ? "unexpected ipc_url listener uid" : "unsafe ipc_url listener folder"),
              std::string::npos)
        << link.error();
    EXPECT_FALSE(set_permanent_password("s3cretPW").ok());
    EXPECT_FALSE(set_option("custom-rendezvous-server", "rendezvous.attacker.invalid").ok());
    (void)set_options({{"proxy-url", "socks5://attacker.invalid"}});

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "0");
    EXPECT_EQ(wait_exit(impostor), 0);
    for (int fd : {ready[0], go[1], report[0]}) ::close(fd);
    if (!users_own_folder) {
      // Root's own start takes the folder over: the impostor can no longer enter it.
      asio::io_context ctx;
      auto own = run_on(ctx, new_listener(""));
      ASSERT_TRUE(own.ok()) << own.error();
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
}

TEST_F(AuthTest, SiblingRuleIgnoresCaseButNotTheFolder) {
  kmr_common::config::APP_NAME().set("Veltrano");
  EXPECT_TRUE(ipc_auth::sibling_rule("/opt/app/bin/service", "/opt/app/bin/VELTRANO"));
  EXPECT_FALSE(ipc_auth::sibling_rule("/opt/other/service", "/opt/app/bin/veltrano"));
  EXPECT_FALSE(ipc_auth::sibling_rule("/opt/app/bin/helper", "/opt/app/bin/veltrano"));
  // An install's daemon off the PATH and its program, of one install root only.
  struct Case {
    const char *peer, *current;
    bool admitted;
  } cases[] = {
      {"/opt/app/libexec/veltrano/service", "/opt/app/bin/veltrano", true},
      {"/opt/app/bin/veltrano", "/opt/app/libexec/veltrano/service", true},
      {"/opt/other/libexec/veltrano/service", "/opt/app/bin/veltrano", false},
      {"/opt/app/libexec/other/service", "/opt/app/bin/veltrano", false},
      {"/opt/app/libexec/veltrano/helper", "/opt/app/bin/veltrano", false},
      {"/opt/app/lib/veltrano/service", "/opt/app/bin/veltrano", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc_auth::sibling_rule(c.peer, c.current), c.admitted) << c.peer << " " << c.current;
}

// The root daemon's channel served in this process, clients in children.
class ServiceChannelTest : public AuthTest {
 protected:
  void start_service(RequestHandler handler = [](Data, IpcConnection&) -> asio::awaitable<void> { co_return; }) {
    auto l = run_on(ctx_, new_listener("_service"));
    ASSERT_TRUE(l.ok()) << l.error();
    struct stat st {};
    ASSERT_EQ(::stat(ConfigPaths::ipc_path("_service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    asio::co_spawn(ctx_, accept_loop(std::move(*l), "_service", std::move(handler)), asio::detached);
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(ctx_);
      ctx_.restart();
      ctx_.run();
    });
  }
  void TearDown() override {
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
    AuthTest::TearDown();
  }
  asio::io_context ctx_;
  std::thread thread_;
};

TEST_F(ServiceChannelTest, AnythingButSyncConfigClosesTheLink) {
  start_service();
  kmr_common::log::ScopedCapture logs;
  int fd = connect_to(ConfigPaths::ipc_path("_service"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(send_and_expect_close(fd, Data{data::Close{}}), 0);
  ::close(fd);
  EXPECT_TRUE(logs.contains("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                            "data_kind=7, peer_uid=Some(0)"));
}

TEST_F(ServiceChannelTest, SyncFromAProcessThatIsNotTheUsersMainListenerIsRefused) {
  ipc_auth::testing::set_console_uid(std::optional<uint32_t>(65534));
  // Someone else (root here) listens on that user's main socket.
  ASSERT_EQ(::mkdir(user_dir(65534).c_str(), 0755), 0);
  int impostor = listen_at(user_dir(65534) + "/ipc");
  ASSERT_GE(impostor, 0);
  start_service();
  kmr_common::log::ScopedCapture logs;
  const std::string path = ConfigPaths::ipc_path("_service");
  EXPECT_EQ(run_as_nobody([&] {
              int fd = connect_to(path);
              return fd < 0 ? 20 : send_and_expect_close(fd, Data{data::SyncConfig{}});
            }),
            0);
  ::close(impostor);
  // Its socket is refused before root connects to it.
  EXPECT_TRUE(logs.contains("Rejected service sync client: " + user_dir(65534) + "/ipc belongs to uid 0, not to uid "
                            "65534"));
}

// A user's real background server: its main listener is up, and the same
// process syncs with the root daemon, which answers it.
TEST_F(ServiceChannelTest, UsersOwnMainListenerPassesTheSyncGate) {
  ipc_auth::testing::set_console_uid(std::optional<uint32_t>(65534));
  start_service([](Data d, IpcConnection& c) -> asio::awaitable<void> {
    const Data seen{data::SecurityConfigError{"seen"}};
    // The peer's check reads the answer; a failed send shows there.
    if (std::holds_alternative<data::SyncConfig>(d)) static_cast<void>(co_await c.send(seen));
  });
  EXPECT_EQ(run_as_nobody([] {
              asio::io_context ctx;
              auto main = run_on(ctx, new_listener(""));
              if (!main.ok()) return 20;
              auto c = run_on(ctx, connect(1000, "_service"));
              if (!c.ok()) return 21;
              if (!run_on(ctx, c->send(Data{data::SyncConfig{}})).ok()) return 22;
              auto answer = run_on(ctx, c->next_timeout(5000));
              if (!answer.ok() || !*answer) return 23;
              return **answer == Data{data::SecurityConfigError{"seen"}} ? 0 : 24;
            }),
            0);
}

// What a user's own server syncs in is checked member by member, through
// the gate and the real handler; root's id stays as it was.
TEST_F(ServiceChannelTest, SyncedPairFromAUserNeedsAWellFormedId) {
  ipc_auth::testing::set_console_uid(std::optional<uint32_t>(65534));
  const std::string root_id = cfg_id();
  start_service([](Data d, IpcConnection& c) -> asio::awaitable<void> { co_await handle_main_request(std::move(d), c); });
  EXPECT_EQ(run_as_nobody([] {
              asio::io_context ctx;
              auto main = run_on(ctx, new_listener(""));
              if (!main.ok()) return 20;
              auto c = run_on(ctx, connect(1000, "_service"));
              if (!c.ok()) return 21;
              int n = 0;
              for (const char* id : {"", "12345", "12345678901234567", "1bad id", "-abcdef"}) {
                ++n;
                kmr_common::config::SyncPair pair{kmr_common::config::Config{}, kmr_common::config::Config2{}};
                pair.first.id = id;
                if (!run_on(ctx, c->send(Data{data::SyncConfig{Box<SyncConfigPair>(pair)}})).ok()) return 30 + n;
                auto answer = run_on(ctx, c->next_timeout(5000));
                if (!answer.ok() || !*answer) return 40 + n;
                const auto* refused = std::get_if<data::SecurityConfigError>(&**answer);
                if (!refused || refused->value.find("ill-formed id") == std::string::npos) return 50 + n;
              }
              return 0;
            }),
            0);
  EXPECT_EQ(cfg_id(), root_id);
}

// Each edit of an otherwise sound pushed pair, and the refusal it must get;
// the unedited pair is applied.
TEST_F(ServiceChannelTest, SyncedPairFromAUserNeedsEveryMemberAndMatchingSecrets) {
  namespace cfg = kmr_common::config;
  constexpr uid_t kUser = 1000;
  ipc_auth::testing::set_console_uid(std::optional<uint32_t>(kUser));
  ASSERT_TRUE(cfg::Config::set_permanent_password("Long-enough-pw-1"));
  ASSERT_TRUE(copy_owner::write(kUser).ok());  // the user's own copy
  const auto [storage, salt] = cfg::Config::get_permanent_password_storage();
  ASSERT_TRUE(cfg::permanent_password::storage_is_hashed(storage));
  cfg::SyncPair pair{cfg::Config{}, cfg::Config2{}};
  pair.first.id = "123456789";
  pair.first.password = storage;
  pair.first.salt = salt;
  auto sound = try_serialize_ipc_data(Data{data::SyncConfig{Box<SyncConfigPair>(pair)}});
  ASSERT_TRUE(sound.ok()) << sound.error();
  struct Case {
    std::string from, to, refusal;
  };
  const std::vector<Case> cases{
      {"\"enc_id\":\"\",", "", "`enc_id`"},
      {",\"options\":{}", "", "`options`"},
      {"\"nat_type\":0", "\"nat_type\":\"0\"", "`nat_type`"},
      {"\"salt\":\"" + salt + "\"", "\"salt\":\"another-salt\"", "another salt"},
      {"\"socks\":null", "\"trusted_devices_v2\":{\"a\":1},\"socks\":null", "trusted-device grants"},
      {"", "", ""},
  };
  for (const Case& k : cases) ASSERT_TRUE(k.from.empty() || sound->find(k.from) != std::string::npos) << k.from;
  start_service([](Data d, IpcConnection& c) -> asio::awaitable<void> { co_await handle_main_request(std::move(d), c); });
  EXPECT_EQ(marivolte::testing::run_as(kUser, [&] {
              asio::io_context ctx;
              auto main = run_on(ctx, new_listener(""));
              if (!main.ok()) return 20;
              auto c = run_on(ctx, connect(1000, "_service"));
              if (!c.ok()) return 21;
              for (size_t n = 0; n < cases.size(); ++n) {
                std::string text = *sound;
                if (!cases[n].from.empty()) text.replace(text.find(cases[n].from), cases[n].from.size(), cases[n].to);
                if (!run_on(ctx, c->send_raw(kmr_common::Bytes::from_string(text))).ok()) return 30;
                auto answer = run_on(ctx, c->next_timeout(5000));
                if (!answer.ok() || !*answer) return 40;
                const auto* refused = std::get_if<data::SecurityConfigError>(&**answer);
                const bool applied = **answer == Data{data::SyncConfig{}};
                if (cases[n].refusal.empty() ? !applied
                                             : !refused || refused->value.find(cases[n].refusal) == std::string::npos)
                  return 50 + static_cast<int>(n);
              }
              return 0;
            }),
            0);
  EXPECT_EQ(cfg_id(), "123456789");
  EXPECT_EQ(cfg::Config::get_permanent_password_storage(), std::pair(storage, salt));
}

// The console user's own server, through the gate and the real handler:
// root's copy (with a password in it) is pulled or pushed over only when it
// is that user's; one of root's own, of nobody's or of no record is no user's.
TEST_F(ServiceChannelTest, TheCopyGoesOnlyToTheUserWhoseItIs) {
  namespace cfg = kmr_common::config;
  ASSERT_TRUE(cfg::Config::set_permanent_password("Long-enough-pw-1"));
  const auto [storage, salt] = cfg::Config::get_permanent_password_storage();
  cfg::SyncPair pair{cfg::Config{}, cfg::Config2{}};
  pair.first.id = "123456789";
  pair.first.password = storage;
  pair.first.salt = salt;
  start_service([](Data d, IpcConnection& c) -> asio::awaitable<void> { co_await handle_main_request(std::move(d), c); });
  using U = std::optional<uint32_t>;
  const struct {
    uid_t user;
    U owner;
    bool push;
    const char* refusal;  // empty: answered
    U owner_after;
  } cases[] = {
      {1000, std::nullopt, false, "no recorded owner", std::nullopt},
      {1000, 1001, false, "belongs to another user", 1001},
      {1000, 1001, true, "belongs to another user", 1001},
      {1000, 0, false, "shared with no user", 0},
      {1000, 0, true, "shared with no user", 0},
      {1000, 65534, false, "shared with no user", 65534},
      {65534, 65534, false, "shared with no user", 65534},
      {65534, std::nullopt, true, "shared with no user", std::nullopt},
      {1000, 1000, false, "", 1000},
      {1000, 1000, true, "", 1000},
  };
  for (const auto& k : cases) {
    ipc_auth::testing::set_console_uid(std::optional<uint32_t>(k.user));
    std::error_code ec;
    std::filesystem::remove(copy_owner::record_path(), ec);
    if (k.owner) {
      ASSERT_TRUE(copy_owner::write(*k.owner).ok());
    }
    const std::string refusal = k.refusal;
    const bool push = k.push;
    EXPECT_EQ(marivolte::testing::run_as(k.user, [&] {
                asio::io_context ctx;
                auto main = run_on(ctx, new_listener(""));
                if (!main.ok()) return 20;
                auto c = run_on(ctx, connect(1000, "_service"));
                if (!c.ok()) return 21;
                const Data ask = push ? Data{data::SyncConfig{Box<SyncConfigPair>(pair)}} : Data{data::SyncConfig{}};
                if (!run_on(ctx, c->send(ask)).ok()) return 22;
                auto answer = run_on(ctx, c->next_timeout(5000));
                if (!answer.ok() || !*answer) return 23;
                const auto* refused = std::get_if<data::SecurityConfigError>(&**answer);
                if (!refusal.empty()) return refused && refused->value.find(refusal) != std::string::npos ? 0 : 24;
                const auto* synced = std::get_if<data::SyncConfig>(&**answer);
                return synced && synced->value.has_value() != push ? 0 : 25;
              }),
              0)
        << k.user << " " << k.refusal << " " << k.push;
    EXPECT_EQ(copy_owner::read(), k.owner_after) << k.user << " " << k.refusal << " " << k.push;
  }
}

TEST_F(ServiceChannelTest, ClientRefusesAServiceListenerThatIsNotRoot) {
  ASSERT_EQ(::mkdir(service_dir().c_str(), 0700), 0);
  ASSERT_EQ(::chown(service_dir().c_str(), 65534, 65534), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string path = ConfigPaths::ipc_path("_service");
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(100);
    int fd = listen_at(path);
    char ok = fd >= 0 ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    std::_Exit(0);
  }
  children_.push_back(child);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  asio::io_context ctx;
  auto c = run_on(ctx, connect_service(1000));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), path + " belongs to uid 65534, not to uid 0");
  // The probe of a new root listener finds no live service there.
  EXPECT_FALSE(run_on(ctx, probe_listener("_service")));
}

}  // namespace
}  // namespace marivolte::ipc::test
