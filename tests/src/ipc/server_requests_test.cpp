// The handler's switch-sides, restore-token, trusted-device and hardware-codec
// answers, and the client requests built on them, against a forked server.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <span>

#include "common/process.hpp"
#include "common/thread_entries.hpp"
#include "ipc/client.hpp"
#include "ipc/handler.hpp"
#include "ipc/running_servers.hpp"
#include "ipc/server.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/log/log_setup.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/transport/timers.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/ipc/ipc_fixture.hpp"
#include "tests/support/stop_process.hpp"

namespace marivolte::ipc::test {
namespace {

namespace asio = boost::asio;
namespace cfg = kmr_common::config;
const kmr_common::log::Logger logger{"ipc::server_requests_test"};
namespace stdfs = std::filesystem;
using cfg::Config;

using kmr_common::testing::CountingTimers;

class ServerRequestsTest : public IpcFixture {
 protected:
  void SetUp() override {
    IpcFixture::SetUp();
  }
  void TearDown() override {
    IpcFixture::TearDown();
    set_server_hooks({});
    set_client_hooks({});
    marivolte::common::testing::set_install_root(std::nullopt);
    std::error_code ec;
    if (!install_root_.empty()) stdfs::remove_all(install_root_, ec);
  }

  // One connection to the running server; requests on it are answered in order.
  IpcConnection open() {
    auto c = run_on(ctx_, connect(1000, ""));
    EXPECT_TRUE(c.ok()) << c.error();
    return std::move(*c);
  }
  std::optional<Data> ask(IpcConnection& c, const Data& request) {
    EXPECT_TRUE(run_on(ctx_, c.send(request)).ok());
    auto r = run_on(ctx_, c.next_timeout(5000));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::nullopt;
  }
  // Sends a request that must go unanswered, then a NatType read: the next
  // answer on the connection is that read's.
  void expect_no_answer(IpcConnection& c, const Data& request) {
    ASSERT_TRUE(run_on(ctx_, c.send(request)).ok());
    auto next = ask(c, Data{data::NatType{}});
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(std::holds_alternative<data::NatType>(*next)) << data_variant_name(*next);
  }

  // Starts a server child that keeps the hardware-codec configuration it is
  // given, or (keeps = false) drops it.
  pid_t spawn_dadodur_server(bool keeps) {
    auto held = std::make_shared<std::optional<std::string>>();
    ServerHooks h;
    h.dadodur_config = [held] { return *held; };
    h.set_dadodur_config = [held, keeps](const std::string& t) {
      if (keeps) *held = t;
    };
    set_server_hooks(h);
    return spawn_server("");
  }

  // Points the install root at a folder whose executable is this test binary.
  void install_this_binary() {
    char tmpl[] = "/tmp/ipc_install_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    install_root_ = tmpl;
    stdfs::create_directories(install_root_ / "bin");
    stdfs::create_symlink(stdfs::read_symlink("/proc/self/exe"), install_root_ / "bin" / app_);
    marivolte::common::testing::set_install_root(install_root_);
  }
  // Makes this very process count as installed.
  void run_from_install_root() {
    marivolte::common::testing::set_install_root(stdfs::read_symlink("/proc/self/exe").parent_path());
  }

  // One connection whose other end this process serves with the main handler:
  // a socket pair, so no socket folder named after the application is needed.
  IpcConnection serve_in_process() {
    asio::local::stream_protocol::socket ours(ctx_), theirs(ctx_);
    asio::local::connect_pair(ours, theirs);
    asio::co_spawn(ctx_,
                   serve_connection(IpcConnection::from_socket(std::move(theirs), ""), "",
                                    [](Data d, IpcConnection& c) -> asio::awaitable<void> {
                                      co_await handle_main_request(std::move(d), c);
                                    }),
                   asio::detached);
    return IpcConnection::from_socket(std::move(ours), "");
  }

  asio::io_context ctx_;
  stdfs::path install_root_;
  std::optional<std::string> old_install_root_;
};

TEST(Uuid, TextFormsAndParsing) {
  const Uuid u{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff};
  const std::string text = "12345678-9abc-4def-8001-0203040506ff";
  EXPECT_EQ(uuid_text(u), text);
  for (const std::string& ok : {text, std::string("123456789ABC4DEF80010203040506FF"), "{" + text + "}",
                               "urn:uuid:" + text}) {
    EXPECT_EQ(parse_uuid(ok), std::optional<Uuid>(u)) << ok;
  }
  for (const std::string& bad : {std::string(""), std::string("12345678-9abc-4def-8001-0203040506f"),
                                std::string("12345678_9abc-4def-8001-0203040506ff"),
                                std::string("g2345678-9abc-4def-8001-0203040506ff"), "{" + text, text + "0"}) {
    EXPECT_FALSE(parse_uuid(bad).has_value()) << bad;
  }
  const Uuid r = new_uuid_v4();
  EXPECT_EQ(r[6] >> 4, 4);
  EXPECT_EQ(r[8] >> 6, 2);
  EXPECT_NE(new_uuid_v4(), r);
}

TEST_F(ServerRequestsTest, SwitchSidesUuidIsIssuedCheckedAndConsumedOnce) {
  // The server child's own record of issued uuids.
  auto issued = std::make_shared<std::map<std::string, Uuid>>();
  ServerHooks h;
  h.insert_switch_sides_uuid = [issued](const std::string& peer, const Uuid& u) { (*issued)[peer] = u; };
  h.check_switch_sides_uuid = [issued](const std::string& peer, const Uuid& u) {
    auto it = issued->find(peer);
    return it != issued->end() && it->second == u;
  };
  h.consume_switch_sides_uuid = [issued](const std::string& peer, const Uuid& u) {
    auto it = issued->find(peer);
    if (it == issued->end() || it->second != u) return false;
    issued->erase(it);
    return true;
  };
  set_server_hooks(h);
  ASSERT_GT(spawn_server(""), 0);
  auto c = open();

  auto req = ask(c, Data{data::SwitchSidesRequest{"peer-1"}});
  ASSERT_TRUE(req && std::holds_alternative<data::SwitchSidesRequest>(*req));
  const std::string uuid = std::get<data::SwitchSidesRequest>(*req).value;
  ASSERT_TRUE(parse_uuid(uuid).has_value()) << uuid;
  EXPECT_EQ(uuid_text(*parse_uuid(uuid)), uuid);  // hyphenated, lower case

  using Op = SwitchSidesUuidOp;
  struct Step {
    std::string uuid, peer;
    Op op;
    bool valid;
  };
  std::string upper = uuid;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Step> steps = {
      {uuid, "peer-2", Op::kCheck, false},     // another peer's
      {"not-a-uuid", "peer-1", Op::kCheck, false},
      {upper, "peer-1", Op::kCheck, true},     // checking leaves it in place
      {uuid, "peer-1", Op::kConsume, true},
      {uuid, "peer-1", Op::kConsume, false},   // used up
  };
  for (const auto& s : steps) {
    auto a = ask(c, Data{data::SwitchSidesUuid{s.uuid, s.peer, s.op, std::nullopt}});
    ASSERT_TRUE(a && std::holds_alternative<data::SwitchSidesUuid>(*a)) << s.uuid;
    EXPECT_EQ(std::get<data::SwitchSidesUuid>(*a), (data::SwitchSidesUuid{s.uuid, s.peer, s.op, s.valid}))
        << s.uuid << " " << s.peer;
  }
  // An answer sent back is not a question.
  expect_no_answer(c, Data{data::SwitchSidesUuid{uuid, "peer-1", Op::kCheck, true}});
}

TEST_F(ServerRequestsTest, RestoreTokenIsReadAndClearedInTheLocalOptions) {
  cfg::LocalConfig::set_option("wayland-restore-token", "tok-1");
  ASSERT_GT(spawn_server(""), 0);
  auto c = open();
  using T = data::WaylandScreencastRestoreToken;
  struct Step {
    std::string command, value;
  };
  for (const auto& s : std::vector<Step>{{"get", "tok-1"}, {"clear", ""}, {"get", ""}}) {
    auto a = ask(c, Data{T{"wayland-restore-token", s.command}});
    ASSERT_TRUE(a && std::holds_alternative<T>(*a)) << s.command;
    EXPECT_EQ(std::get<T>(*a), (T{"wayland-restore-token", s.value})) << s.command;
  }
  expect_no_answer(c, Data{T{"wayland-restore-token", "set"}});
}

TEST_F(ServerRequestsTest, TrustedDeviceOperationsAndTheirAnswers) {
  {
    // Without a trusted-device manager the server still answers, with a failure.
    ASSERT_GT(spawn_server(""), 0);
    auto r = run_on(ctx_, manage_trusted_devices(TrustedDeviceManagementOp{Unit<"List">{}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Trusted devices are not available in this process");
    stop(children_.front());
  }
  ServerHooks h;
  h.manage_trusted_devices = [](const TrustedDeviceManagementOp& op) -> kmr_common::Result<TrustedDeviceManagementOutcome> {
    switch (op.index()) {
      case 0: return TrustedDeviceManagementOutcome{Newtype<"Devices", std::string>{"[dev]"}};
      case 1: return TrustedDeviceManagementOutcome{Unit<"Done">{}};
      case 2: return kmr_common::make_error("trusted-device store is locked");
      default: return TrustedDeviceManagementOutcome{Newtype<"Devices", std::string>{"[]"}};  // wrong kind
    }
  };
  set_server_hooks(h);
  ASSERT_GT(spawn_server(""), 0);
  struct Case {
    TrustedDeviceManagementOp op;
    kmr_common::Result<std::string> want;
  };
  const std::vector<Case> cases = {
      {Unit<"List">{}, std::string("[dev]")},
      {Unit<"Clear">{}, std::string()},
      {Newtype<"Remove", std::vector<TrustedDeviceId>>{{TrustedDeviceId{}}},
       kmr_common::make_error("trusted-device store is locked")},
      {Newtype<"Renew", std::vector<TrustedDeviceId>>{{}},
       kmr_common::make_error("Invalid trusted-device management response")},
  };
  for (const auto& k : cases) {
    auto r = run_on(ctx_, manage_trusted_devices(k.op));
    ASSERT_EQ(r.ok(), k.want.ok()) << k.op.index();
    if (r.ok()) EXPECT_EQ(*r, *k.want);
    else EXPECT_EQ(r.error(), k.want.error());
  }
}

TEST_F(ServerRequestsTest, HardwareCodecConfigIsReadOnlyWhenNeeded) {
  auto adopted = std::make_shared<std::vector<std::string>>();
  auto install_client = [&](bool enabled, bool held) {
    ClientHooks ch;
    ch.dadodur_enabled = [enabled] { return enabled; };
    ch.dadodur_is_config_set = [held] { return held; };
    ch.dadodur_set_config = [adopted](const std::string& t) { adopted->push_back(t); };
    set_client_hooks(ch);
  };
  // No server at all: with codecs off or a configuration held, nothing is asked.
  install_client(false, false);
  EXPECT_TRUE(run_on(ctx_, get_dadodur_config_async()).ok());
  install_client(true, true);
  EXPECT_TRUE(run_on(ctx_, get_dadodur_config_async()).ok());
  install_client(true, false);
  EXPECT_FALSE(run_on(ctx_, get_dadodur_config_async()).ok());

  ASSERT_GT(spawn_dadodur_server(true), 0);
  auto none = run_on(ctx_, get_dadodur_config_async());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "dadodur config is none");

  // A text is adopted without an answer; asking back shows it.
  auto c = open();
  expect_no_answer(c, Data{data::DaDodurConfig{std::string(R"({"signature":"s"})")}});
  EXPECT_TRUE(run_on(ctx_, get_dadodur_config_async()).ok());
  EXPECT_EQ(*adopted, std::vector<std::string>{R"({"signature":"s"})"});
}

TEST_F(ServerRequestsTest, CheckChildDeliversItsProbeInAtMostFiveAttempts) {
  int probes = 0;
  auto probe = [&](bool installed) {
    ++probes;
    return std::string(installed ? "installed-probe" : "plain-probe");
  };
  {
    // No server: five connect failures, four 1 s pauses, the probe run once.
    kmr_common::log::ScopedCapture logs;
    CountingTimers timers;
    EXPECT_FALSE(run_on(ctx_, send_dadodur_config_async(probe, timers)));
    EXPECT_EQ(logs.count("connect failed: "), 5u);
    EXPECT_EQ(timers.waits, (std::vector<uint64_t>(4, 1000)));
    EXPECT_EQ(probes, 1);
  }
  {
    // Not installed: one send, no answer awaited.
    const pid_t server = spawn_dadodur_server(true);
    ASSERT_GT(server, 0);
    kmr_common::log::ScopedCapture logs;
    CountingTimers timers;
    EXPECT_TRUE(run_on(ctx_, send_dadodur_config_async(probe, timers)));
    EXPECT_EQ(logs.count("send ok"), 1u);
    EXPECT_TRUE(timers.waits.empty());
    auto c = open();
    auto held = ask(c, Data{data::DaDodurConfig{}});
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, Data{data::DaDodurConfig{std::string("plain-probe")}});
    stop(server);
  }
  run_from_install_root();
  {
    // Installed, and the server keeps nothing: every attempt is unconfirmed.
    const pid_t server = spawn_dadodur_server(false);
    ASSERT_GT(server, 0);
    kmr_common::log::ScopedCapture logs;
    CountingTimers timers;
    EXPECT_FALSE(run_on(ctx_, send_dadodur_config_async(probe, timers)));
    EXPECT_EQ(logs.count("send failed: Host did not confirm the hardware codec configuration"), 5u);
    EXPECT_EQ(timers.waits.size(), 4u);
    stop(server);
  }
  {
    ASSERT_GT(spawn_dadodur_server(true), 0);
    kmr_common::log::ScopedCapture logs;
    CountingTimers timers;
    EXPECT_TRUE(run_on(ctx_, send_dadodur_config_async(probe, timers)));
    EXPECT_EQ(logs.count("send ok"), 1u);
    EXPECT_FALSE(logs.contains("send failed"));
  }
}

TEST_F(ServerRequestsTest, ProxyAndOptionChangesRetestIpv6OnEveryPath) {
  std::vector<bool> retests;
  ClientHooks ch;
  ch.test_ipv6_if_allowed = [&](bool was) { retests.push_back(was); };
  set_client_hooks(ch);
  // No server: the proxy is still stored locally and the send error returned.
  EXPECT_FALSE(set_socks(cfg::Socks5Server{"127.0.0.1:1080", "", ""}).ok());
  EXPECT_TRUE(Config::get_socks().has_value());
  // Refused for want of a server; the retest still runs, now with a proxy set.
  EXPECT_FALSE(set_options({{"2fa", "x"}}).ok());
  EXPECT_EQ(retests, (std::vector<bool>{true, false}));

  ASSERT_GT(spawn_server(""), 0);
  ASSERT_TRUE(set_socks(cfg::Socks5Server{"", "", ""}).ok());  // an empty proxy clears it
  EXPECT_FALSE(Config::get_socks().has_value());
  ASSERT_TRUE(set_options({{"plain", "1"}}).ok());
  EXPECT_EQ(retests, (std::vector<bool>{true, false, false, true}));
}

// The root update check from the side of a user who would defer it for ever:
// a listener that is not their installed server, a link at the socket's
// name, a server stopped so it never answers: each counts as no server, and
// only a clear report of a connection holds the update back.
TEST_F(ServerRequestsTest, UpdaterAsksEachLoggedInUsersInstalledServerOnly) {
  const uint32_t me = ::geteuid();
  ClientHooks ch;
  ch.server_uids = [me] { return std::vector<uint32_t>{me}; };
  set_client_hooks(ch);
  const auto idle = [&] {
    auto r = run_on(ctx_, query_user_active_connections());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && *r;
  };

  EXPECT_TRUE(idle()) << "no server runs: nobody's connection is at stake";
  pid_t server = spawn_server("");
  ASSERT_GT(server, 0);
  EXPECT_TRUE(idle()) << "a listener that is not the installed application";

  install_this_binary();
  EXPECT_TRUE(idle());
  ASSERT_TRUE(set_controlling_session_count(3).ok());
  EXPECT_FALSE(idle()) << "the installed server has a connection";

  // The busy server's socket reached only through a link at the name.
  const std::string sock = cfg::ConfigPaths::ipc_path("");
  ASSERT_EQ(::rename(sock.c_str(), (sock + "_real").c_str()), 0);
  ASSERT_EQ(::symlink((sock + "_real").c_str(), sock.c_str()), 0);
  EXPECT_TRUE(idle()) << "a link at the socket's name is not followed";
  ASSERT_EQ(::unlink(sock.c_str()), 0);
  ASSERT_EQ(::rename((sock + "_real").c_str(), sock.c_str()), 0);
  EXPECT_FALSE(idle());

  ASSERT_TRUE(marivolte::testing::stop_process(server));
  EXPECT_TRUE(idle()) << "a stopped server answers nothing and defers nothing";
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  EXPECT_FALSE(idle());
}

// What another user can leave in place of a user's socket folder or socket
// never passes for that user's server; a folder whose server is gone holds
// no running server.
TEST_F(ServerRequestsTest, RunningServersAreFoundByTheirOwnSocketFolders) {
  const auto runs = [&] {
    auto r = run_on(ctx_, connect_running_server(65534));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && r->has_value();
  };
  EXPECT_FALSE(runs()) << "no folder";
  ASSERT_TRUE(stdfs::create_directory(user_dir(65534)));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = user_dir(65534) + "/ipc_real";
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::rename(sock.c_str(), (user_dir(65534) + "/ipc").c_str()), 0);
  EXPECT_FALSE(runs()) << "a listener in root's folder named after the user";
  ASSERT_EQ(::chown(user_dir(65534).c_str(), 65534, 65534), 0);
  EXPECT_TRUE(runs());
  ASSERT_EQ(::rename((user_dir(65534) + "/ipc").c_str(), sock.c_str()), 0);
  ASSERT_EQ(::symlink(sock.c_str(), (user_dir(65534) + "/ipc").c_str()), 0);
  EXPECT_FALSE(runs()) << "a link at the socket's name";
  ::close(fd);
  ASSERT_EQ(::unlink((user_dir(65534) + "/ipc").c_str()), 0);
  ASSERT_EQ(::rename(sock.c_str(), (user_dir(65534) + "/ipc").c_str()), 0);
  EXPECT_FALSE(runs()) << "the socket of a server that is gone";
}

TEST_F(ServerRequestsTest, CloseInTheUiLeavesTheServersSocketAlone) {
  const std::string path = cfg::ConfigPaths::ipc_path("");
  pid_t server = spawn_server("");
  ASSERT_GT(server, 0);
  EXPECT_FALSE(remove_main_socket_if_ours());
  EXPECT_TRUE(stdfs::exists(path));
  EXPECT_TRUE(stdfs::exists(path + ".pid"));
  stop(server);

  // A listener of this very process is its own to remove.
  auto mine = run_on(ctx_, new_listener(""));
  ASSERT_TRUE(mine.ok()) << mine.error();
  EXPECT_TRUE(remove_main_socket_if_ours());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path)));
}

}  // namespace
}  // namespace marivolte::ipc::test

namespace marivolte::ipc::test {
namespace {

// Answers that follow from stored state: the server child starts from what
// this process stored before it forked.
TEST_F(ServerRequestsTest, ConfigAndOptionReadsAnswerFromTheStore) {
  cfg::Config2 c2 = cfg::Config2::get();
  c2.serial = 4;  // a server list of its own
  c2.rendezvous_server = "a.example.org:21116";
  c2.options["rendezvous-servers"] = "a.example.org:21116,b.example.org:21116";
  c2.options["reg_recovery"] = "stored";
  ASSERT_TRUE(cfg::Config2::set(c2));
  cfg::builtin_settings_map().set("disable-change-permanent-password", "Y");
  const auto storage_before = Config::get_permanent_password_storage();
  ASSERT_GT(spawn_server(""), 0);
  IpcConnection c = open();
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  for (const Case& k : {Case{"rendezvous_server", "a.example.org:21116,a.example.org:21116,b.example.org:21116"},
                        Case{"rendezvous_servers", "a.example.org:21116,b.example.org:21116"}}) {
    auto got = ask(c, Data{data::Config{k.name, std::nullopt}});
    ASSERT_TRUE(got.has_value()) << k.name;
    EXPECT_EQ(*got, (Data{data::Config{k.name, k.want}})) << k.name;
  }
  auto options = ask(c, Data{data::Options{}});
  ASSERT_TRUE(options.has_value());
  const auto& map = std::get<data::Options>(*options).value;
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->count("reg_recovery"), 0u);
  EXPECT_EQ(map->at("rendezvous-servers"), "a.example.org:21116,b.example.org:21116");

  auto refused = ask(c, Data{data::Config{"permanent-password", std::string("Long-enough-pw-1")}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (Data{data::Config{"permanent-password", std::string("N")}}));
  auto after = ask(c, Data{data::Config{"permanent-password-storage-and-salt", std::nullopt}});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(std::get<data::Config>(*after).value, storage_before.first + "\n" + storage_before.second);
  cfg::builtin_settings_map().clear();
}

TEST_F(ServerRequestsTest, RefusedIdWriteKeepsTheKeyConfirmed) {
  Config::set_key_confirmed(true);
  ASSERT_GT(spawn_server(""), 0);
  IpcConnection c = open();
  auto refused = ask(c, Data{data::Config{"id", std::string(129, '1')}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<data::SecurityConfigError>(*refused));
  auto status = ask(c, Data{data::OnlineStatus{}});
  ASSERT_TRUE(status.has_value());
  const auto& v = std::get<data::OnlineStatus>(*status).value;
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->second);
}

}  // namespace
}  // namespace marivolte::ipc::test

namespace marivolte::ipc::test {
namespace {

// Whether hiding the connection manager is answered at all depends on the
// build's name and on the API server's acceptance; only the default name
// without acceptance gets no value.
TEST_F(ServerRequestsTest, HideCmIsReadOnlyByACustomOrAcceptedClient) {
  struct Case {
    bool default_name;
    bool accepted;
    std::optional<std::string> want;
  };
  for (const Case& k : {Case{true, false, std::nullopt}, Case{true, true, "false"}, Case{false, false, "false"}}) {
    cfg::APP_NAME().set(k.default_name ? std::string(cfg::kDefaultAppName) : app_);
    ServerHooks h;
    h.is_sysinfo_accepted = [accepted = k.accepted] { return accepted; };
    set_server_hooks(h);
    IpcConnection c = serve_in_process();
    auto got = ask(c, Data{data::Config{"hide_cm", std::nullopt}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (Data{data::Config{"hide_cm", k.want}})) << k.default_name << k.accepted;
  }
}

// The grant's registration starts with the issued text, as a task on the
// handler's own runtime, before the answer goes out.
TEST_F(ServerRequestsTest, AnIssuedSwitchSidesUuidStartsItsGrantRegistrationOnTheHandlersRuntime) {
  std::vector<std::string> registered;
  bool ran = false;
  ServerHooks h;
  h.register_switch_grant = [&](const asio::any_io_executor& ex, const std::string& text) {
    registered.push_back(text);
    asio::post(ex, [&ran] { ran = true; });
  };
  set_server_hooks(h);
  IpcConnection c = serve_in_process();
  auto req = ask(c, Data{data::SwitchSidesRequest{"peer-1"}});
  ASSERT_TRUE(req && std::holds_alternative<data::SwitchSidesRequest>(*req));
  EXPECT_EQ(registered, std::vector<std::string>{std::get<data::SwitchSidesRequest>(*req).value});
  EXPECT_TRUE(ran);
}

// The re-test runs off the handler's thread: the connection's next request is
// answered while it runs, and the test is not left waiting for an answer.
TEST_F(ServerRequestsTest, RendezvousServerTestRunsOnAThreadOfItsOwn) {
  std::promise<std::thread::id> ran_on;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerHooks h;
  h.test_rendezvous_server = [&ran_on, released] {
    ran_on.set_value(std::this_thread::get_id());
    released.wait();
  };
  set_server_hooks(h);
  IpcConnection c = serve_in_process();
  expect_no_answer(c, Data{data::TestRendezvousServer{}});
  auto id = ran_on.get_future();
  ASSERT_EQ(id.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  release.set_value();
  marivolte::common::join_owned_threads();
}

struct Wiped {
  std::string what;
  size_t size;
  bool zero;
  bool operator==(const Wiped&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const Wiped& w) {
    return o << w.what << " " << w.size << (w.zero ? " zero" : " NOT zero");
  }
};

// Every secret the handler took in or handed out is zero once it is done with
// it, whole: the request texts and the key copied into the reply.
TEST_F(ServerRequestsTest, SecretTextsAndTheConfirmedKeyAreWipedAfterUse) {
  std::vector<Wiped> wiped;
  ServerHooks h;
  h.secret_wiped = [&wiped](std::string_view what, std::span<const uint8_t> bytes) {
    wiped.push_back({std::string(what), bytes.size(), std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })});
  };
  set_server_hooks(h);
  Config::set_key_confirmed(true);
  const size_t key_size = Config::get_key_pair().secret_key.size();
  ASSERT_GT(key_size, 0u);
  IpcConnection c = serve_in_process();
  auto changed = ask(c, Data{data::Config{"permanent-password", std::string("Long-enough-pw-2")}});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, (Data{data::Config{"permanent-password", std::string("Y")}}));
  expect_no_answer(c, Data{data::Config{"unlock-pin", std::string("135790")}});
  expect_no_answer(c, Data{data::Config{"temporary-password", std::string("short")}});
  auto key = ask(c, Data{data::ConfirmedKey{}});
  ASSERT_TRUE(key.has_value());
  const auto& held = std::get<data::ConfirmedKey>(*key).value;
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->first.size(), key_size);
  EXPECT_EQ(wiped, (std::vector<Wiped>{{"permanent-password", 16, true},
                                       {"unlock-pin", 6, true},
                                       {"temporary-password", 5, true},
                                       {"ConfirmedKey", key_size, true}}));
}

// Close releases held keys, then turns privacy mode off, then ends the
// process; the lines logged up to then, those of both steps included, reach
// the log file. A child runs the handler with a file log written by a
// background thread.
TEST_F(ServerRequestsTest, CloseReleasesKeysThenPrivacyAndAllItsLinesReachTheLog) {
  const stdfs::path dir = stdfs::path(home_) / "close-log";
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    kmr_common::log::LogSetup setup;
    setup.log_dir = dir;
    setup.getenv = [](const char*) { return std::optional<std::string>("info"); };
    auto log = kmr_common::log::start_file_log(true, "", setup);
    if (!log) std::_Exit(3);
    ServerHooks h;
    h.release_held_keys_at_exit = [] { KMR_LOG_INFO(logger, "held keys released"); };
    h.turn_off_privacy_at_close = [] { KMR_LOG_INFO(logger, "privacy mode off"); };
    set_server_hooks(h);
    asio::io_context ctx;
    asio::local::stream_protocol::socket s(ctx, asio::local::stream_protocol(), fds[1]);
    asio::co_spawn(ctx,
                   serve_connection(IpcConnection::from_socket(std::move(s), ""), "",
                                    [](Data d, IpcConnection& c) -> asio::awaitable<void> {
                                      // A backlog as deep as the writer's queue: unflushed, the
                                      // lines behind it would still be queued at the exit.
                                      for (int i = 0; i < 8192; ++i) KMR_LOG_INFO(logger, "backlog {}", i);
                                      co_await handle_main_request(std::move(d), c);
                                    }),
                   asio::detached);
    ctx.run();
    std::_Exit(4);  // the connection ended without Close
  }
  children_.push_back(child);
  ::close(fds[1]);
  IpcConnection c = IpcConnection::from_socket(
      asio::local::stream_protocol::socket(ctx_, asio::local::stream_protocol(), fds[0]), "");
  ASSERT_TRUE(run_on(ctx_, c.send(Data{data::Close{}})).ok());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::erase(children_, child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  std::string text;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  const auto close_at = text.find("Receive close message");
  const auto keys_at = text.find("held keys released");
  const auto privacy_at = text.find("privacy mode off");
  ASSERT_NE(close_at, std::string::npos) << text;
  ASSERT_NE(keys_at, std::string::npos) << text;
  ASSERT_NE(privacy_at, std::string::npos) << text;
  EXPECT_LT(close_at, keys_at);
  EXPECT_LT(keys_at, privacy_at);
}

}  // namespace
}  // namespace marivolte::ipc::test
