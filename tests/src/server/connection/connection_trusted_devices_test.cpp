// The trusted-device steps of a login through the real connection task, with
// the grant store in a temporary home, the controlling side's credential, and
// the secrets of the kept request.
#include "connection_fixture.hpp"

#include <boost/asio/detached.hpp>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/login_exchange.hpp"
#include "ipc/client.hpp"
#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/system_hooks.hpp"
#include "kmr_common/config/testing.hpp"
#include "trusted_devices/client.hpp"
#include "trusted_devices/host.hpp"
#include "trusted_devices/management.hpp"
#include "trusted_devices/policy.hpp"
#include "trusted_devices/storage.hpp"
#include "trusted_devices/server_hooks.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/client/session_double.hpp"

namespace marivolte::server::connection {
namespace {

namespace cfg = kmr_common::config;

constexpr const char* kCode = "123456";
constexpr uint8_t kHwid = 0x4d;

// What a test login presents.
struct Login {
  std::string my_id = "987654321";
  std::vector<uint8_t> hwid = std::vector<uint8_t>(32, kHwid);
  std::vector<uint8_t> token;
  bool supported = true;
  std::string username = kMyId;
};

class TrustedDeviceTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    char tmpl[] = "/tmp/conn_trusted_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = std::getenv("HOME");
    if (old) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    cfg::testing::reset_process_state();
    name_the_app();
    cfg::SystemHooks h;
    h.machine_id = []() -> kmr_common::Result<std::string> { return std::string("00112233445566778899aabbccddeeff"); };
    cfg::set_system_hooks(std::move(h));
    cfg::set_trusted_device_store(trusted_devices::make_grant_store());
    cfg::Config::set_salt("s4ltsalt");
    ASSERT_TRUE(cfg::Config::set_permanent_password(permanent_));
    cfg::Config::set_options({{"2fa", kTwoFactor}});
    env_.permanent_hash = [this]() -> std::optional<protocol::Secret32> {
      return protocol::password_hash(permanent_, "s4ltsalt");
    };
    totp_code_ = kCode;
    keyed_ = true;
    clock_.advance(std::chrono::hours(24 * 365 * 50));  // a wall clock well past the epoch
  }
  void TearDown() override {
    cfg::set_trusted_device_store(nullptr);
    cfg::testing::reset_process_state();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::filesystem::remove_all(home_);
    ConnectionTest::TearDown();
  }

  // Settings folders are named after the app: a test may give it its own name first.
  virtual void name_the_app() {}

  kmr::Message login_with(const kmr::Hash& h, const Login& l) {
    kmr::Message m = login(h, permanent_, l.username);
    auto& r = m.mut_login_request();
    // A session of its own each time: a recent two-factor pass never stands in.
    r.session_id = ++session_id_;
    r.my_id = l.my_id;
    r.hwid = kmr_common::Bytes(std::span<const uint8_t>(l.hwid));
    r.trusted_device_v2_token = kmr_common::Bytes(std::span<const uint8_t>(l.token));
    r.trusted_device_v2_supported = l.supported;
    return m;
  }
  static kmr::Message code(std::string c, bool trust) {
    kmr::Message m;
    m.mut_auth_2fa().code = std::move(c);
    m.mut_auth_2fa().trust_this_device = trust;
    return m;
  }

  // A two-factor login that asks to be trusted; the token the answer carries.
  std::vector<uint8_t> enroll(const Login& l = Login()) {
    std::vector<uint8_t> token;
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      co_await send(login_with(h, l));
      auto asked = co_await read();
      CO_ASSERT(asked && asked->has_login_response());
      EXPECT_EQ(asked->login_response().error(), "2FA Required");
      EXPECT_TRUE(asked->login_response().trusted_device_v2_supported);
      co_await send(code(kCode, true));
      auto in = co_await read();
      CO_ASSERT(in && in->has_login_response() && in->login_response().has_peer_info());
      EXPECT_TRUE(in->login_response().trusted_device_v2_supported);
      token = in->login_response().trusted_device_v2_token.to_vector();
      peer_.reset();
    });
    io_.restart();
    return token;
  }
  // The first answer to a login that presents `l`.
  kmr::LoginResponse first_answer(const Login& l, bool* ended = nullptr) {
    kmr::LoginResponse out;
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      co_await send(login_with(h, l));
      auto m = co_await read();
      if (m && m->has_login_response()) out = m->login_response();
      if (ended) *ended = co_await peer_sees_end();
      peer_.reset();
    });
    io_.restart();
    return out;
  }
  std::string second_settings_text() const {
    std::ifstream f(cfg::Config2::file());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // The host's own way to change the password: the grants go with it.
  void change_password(std::string p) {
    permanent_ = std::move(p);
    auto taken = trusted_devices::change_permanent_password(permanent_);
    ASSERT_TRUE(taken.ok() && *taken);
  }

  static constexpr const char* kTwoFactor = R"({"name":"host","secret":"abc","digits":6,"created_at":1})";
  std::string permanent_ = kPermanent;
  uint64_t session_id_ = 100;
  std::string home_;
  std::optional<std::string> old_home_;
};

TEST_F(TrustedDeviceTest, ATrustedTwoFactorLoginGetsATokenThatLaterStandsInForTheCode) {
  const auto token = enroll();
  ASSERT_EQ(token.size(), trusted_devices::kTokenSize);
  // Kept sealed: neither the token nor its digest's text is in the file.
  const std::string file = second_settings_text();
  EXPECT_NE(file.find("trusted_devices_v2"), std::string::npos);
  EXPECT_EQ(file.find(cfg::base64_encode(token)), std::string::npos);

  Login again;
  again.token = token;
  const auto answer = first_answer(again);
  EXPECT_TRUE(answer.has_peer_info()) << answer.error();
  EXPECT_TRUE(answer.trusted_device_v2_token.empty());  // no new token without a new request
  EXPECT_TRUE(answer.trusted_device_v2_supported);
}

TEST_F(TrustedDeviceTest, ACodeWithoutTheTrustRequestOrAPeerWithoutSupportGetsNoToken) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login_with(h, Login()));
    EXPECT_EQ(co_await read_login_error(), "2FA Required");
    co_await send(code(kCode, false));
    auto in = co_await read();
    CO_ASSERT(in && in->has_login_response() && in->login_response().has_peer_info());
    EXPECT_TRUE(in->login_response().trusted_device_v2_token.empty());
    peer_.reset();
  });
  io_.restart();
  Login old_peer;
  old_peer.supported = false;
  old_peer.hwid.clear();
  const auto answer = first_answer(old_peer);
  EXPECT_EQ(answer.error(), "2FA Required");
  EXPECT_FALSE(answer.trusted_device_v2_supported);
}

TEST_F(TrustedDeviceTest, TokensThatDoNotCountAskForTheCode) {
  const auto token = enroll();
  ASSERT_EQ(token.size(), trusted_devices::kTokenSize);
  struct Case {
    std::string name;
    std::vector<uint8_t> token;
  };
  auto tampered = token;
  tampered[7] ^= 0x01;
  const std::vector<Case> cases{
      {"tampered", tampered},
      {"one byte short", std::vector<uint8_t>(token.begin(), token.end() - 1)},
      {"one byte long", [&] { auto t = token; t.push_back(0); return t; }()},
      {"huge", std::vector<uint8_t>(100000, 0x41)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Login l;
    l.token = c.token;
    const auto answer = first_answer(l);
    EXPECT_EQ(answer.error(), "2FA Required");  // the login goes on to the code
    EXPECT_TRUE(answer.trusted_device_v2_supported);
  }
  // None of them used the grant up: the token still stands in for the code.
  Login good;
  good.token = token;
  EXPECT_TRUE(first_answer(good).has_peer_info());
}

TEST_F(TrustedDeviceTest, APasswordChangeRevokesEveryGrantAndAReplayIsRefused) {
  const auto token = enroll();
  ASSERT_EQ(token.size(), trusted_devices::kTokenSize);
  change_password("N3w-Passw0rd");
  Login replay;
  replay.token = token;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first_answer(replay).error(), "2FA Required");
  }
  // Even the old password back does not bring the grant back.
  change_password(kPermanent);
  EXPECT_EQ(first_answer(replay).error(), "2FA Required");
  // A new enrolment works under the new state.
  const auto fresh = enroll();
  Login next;
  next.token = fresh;
  EXPECT_TRUE(first_answer(next).has_peer_info());
}

// The code was asked under one password; by the time it arrives the
// password changed: the re-check before access refuses the login.
TEST_F(TrustedDeviceTest, AChangeBetweenTheCheckAndTheLogonEndsTheLogin) {
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login_with(h, Login()));
    EXPECT_EQ(co_await read_login_error(), "2FA Required");
    change_password("N3w-Passw0rd");
    co_await send(code(kCode, true));
    EXPECT_EQ(co_await read_login_error(), trusted_devices::kAuthenticationFailed);
    EXPECT_TRUE(co_await peer_sees_end());
    peer_.reset();
  });
}

// A storage that fails after the code was accepted: the login goes on
// without trusted devices and without a token.
TEST_F(TrustedDeviceTest, ABrokenStorageAfterAnAcceptedCodeLetsTheLoginGoOn) {
  kmr_common::log::ScopedCapture logs;
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login_with(h, Login()));
    EXPECT_EQ(co_await read_login_error(), "2FA Required");
    try {
      auto held = trusted_devices::trusted_devices_lock();
      throw std::runtime_error("a holder failed half way");
    } catch (const std::runtime_error&) {
    }
    co_await send(code(kCode, true));
    auto in = co_await read();
    CO_ASSERT(in && in->has_login_response() && in->login_response().has_peer_info());
    EXPECT_TRUE(in->login_response().trusted_device_v2_token.empty());
    peer_.reset();
  });
  EXPECT_EQ(logs.count("Trusted-device authority unavailable; continuing password/TOTP without trusted devices: "
                       "Trusted-device storage lock is poisoned"),
            1u);
}

TEST_F(TrustedDeviceTest, ATemporaryPasswordSkipsTheCodeWithATokenButEarnsNone) {
  const auto token = enroll();
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    Login l;
    l.token = token;
    kmr::Message m = login_with(h, l);
    const auto answer = protocol::password_answer(temporary_, h.salt, h.challenge);
    m.mut_login_request().password = kmr_common::Bytes(answer.span());
    co_await send(m);
    auto in = co_await read();
    CO_ASSERT(in && in->has_login_response());
    EXPECT_TRUE(in->login_response().has_peer_info()) << in->login_response().error();
    EXPECT_TRUE(in->login_response().trusted_device_v2_token.empty());
    peer_.reset();
  });
}

// A device the older scheme trusted, announcing V2: recognised by its
// binding digest, upgraded to a token, and its legacy record retired at the
// first token login.
TEST_F(TrustedDeviceTest, ALegacyDeviceIsUpgradedToAToken) {
  const Login l;
  const int64_t now = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count());
  std::string hw;
  for (size_t i = 0; i < l.hwid.size(); ++i) hw += (i ? "," : "") + std::to_string(l.hwid[i]);
  const std::string list = R"([{"hwid":[)" + hw + R"(],"time":)" + std::to_string(now - 1000) + R"(,"id":")" +
                           l.my_id + R"(","name":"peer","platform":""}])";
  cfg::Config2 c2 = cfg::Config2::get();
  c2.trusted_devices = cfg::password_security::encrypt_str_or_original(list, "00", 4096);
  ASSERT_TRUE(cfg::Config2::store_trusted_devices_v2(c2).ok());

  std::vector<uint8_t> token;
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login_with(h, l));
    auto in = co_await read();
    CO_ASSERT(in && in->has_login_response());
    EXPECT_TRUE(in->login_response().has_peer_info()) << in->login_response().error();  // no code asked
    token = in->login_response().trusted_device_v2_token.to_vector();
    peer_.reset();
  });
  io_.restart();
  ASSERT_EQ(token.size(), trusted_devices::kTokenSize);
  Login next;
  next.token = token;
  next.hwid.clear();  // the token alone now
  EXPECT_TRUE(first_answer(next).has_peer_info());
  auto held = trusted_devices::trusted_devices_lock();
  ASSERT_TRUE(held.ok());
  auto g = trusted_devices::trusted_devices_store_load(**held, now);
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_EQ(g->records.size(), 1u);
  EXPECT_FALSE(g->records[0].legacy);
  EXPECT_TRUE(g->records[0].origin);
}

TEST_F(TrustedDeviceTest, AnUnkeyedStreamNeverTakesAToken) {
  const auto token = enroll();
  keyed_ = false;
  Login by_address;
  by_address.token = token;
  by_address.username = "127.0.0.1:21118";
  const auto answer = first_answer(by_address);
  EXPECT_EQ(answer.error(), "2FA Required");
  EXPECT_FALSE(answer.trusted_device_v2_supported);
}

TEST_F(TrustedDeviceTest, TheControllingSideKeepsTheTokenPerIssuer) {
  using trusted_devices::trusted_devices_client_issuer;
  trusted_devices::Digest host{};
  host.fill(1);
  trusted_devices::Digest other{};
  other.fill(9);
  const std::vector<std::string> servers{"b.example:21116", "a.example:21116"};
  // The same servers in another order are the same issuer; a plain stream or no key is none.
  auto state = trusted_devices_client_issuer("123456789", servers, true, host);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->ns, R"(["a.example:21116","b.example:21116"])");
  EXPECT_EQ(trusted_devices_client_issuer("123456789", {servers[1], servers[0]}, true, host)->ns, state->ns);
  EXPECT_FALSE(trusted_devices_client_issuer("123456789", servers, false, host));
  EXPECT_FALSE(trusted_devices_client_issuer("123456789", servers, true, std::nullopt));
  EXPECT_EQ(trusted_devices_client_issuer("10.0.0.7:21118", servers, true, host)->ns, "direct-ip:10.0.0.7:21118");

  const auto token = enroll();
  ASSERT_TRUE(trusted_devices::trusted_devices_client_store(*state, token, "u", "h", "Linux").ok());
  // Kept sealed: the token's bytes are not in the peer's file.
  auto text = cfg::peer_trusted_device_load("123456789");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find(cfg::base64_encode(token)), std::string::npos);
  EXPECT_TRUE(trusted_devices::read_saved_token(*text).ok()) << *text;

  kmr_common::log::ScopedCapture logs;
  for (auto other_state : {trusted_devices_client_issuer("123456789", {"c.example:21116"}, true, host),
                           trusted_devices_client_issuer("123456789", servers, true, other)}) {
    auto none = trusted_devices::trusted_devices_client_decrypt(*other_state);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
  }
  EXPECT_TRUE(logs.lines().empty());  // another issuer's credential is no fault
  auto back = trusted_devices::trusted_devices_client_decrypt(*state);
  ASSERT_TRUE(back.ok() && *back);
  Login again;
  again.token.assign((*back)->span().begin(), (*back)->span().end());
  EXPECT_TRUE(first_answer(again).has_peer_info());

  // An issued credential of another size is refused and nothing is stored.
  const std::string before = *text;
  EXPECT_EQ(trusted_devices::trusted_devices_client_store(*state, std::vector<uint8_t>(16, 1), "u", "h", "L").error(),
            trusted_devices::kInvalidIssued);
  EXPECT_EQ(cfg::peer_trusted_device_load("123456789").value(), before);
}

// The controlling side's own login code against the real controlled side:
// the granted token is kept for the issuer and sent back next time; a token
// the host no longer takes leads to the code and stays stored.
TEST_F(TrustedDeviceTest, TheControllingSidesLoginKeepsTheGrantedTokenAndSendsItBack) {
  trusted_devices::Digest host{};
  host.fill(7);
  auto session = [&] {
    auto s = std::make_shared<client::testing::RecordingSession>(kMyId);
    s->lc().initialize(kMyId, kmr::ConnType::DEFAULT_CONN, std::nullopt, false, std::nullopt, std::nullopt,
                       std::nullopt, "");
    s->lc().hooks.supported_decodings = [](auto, bool, auto, const auto&) {
      kmr::SupportedDecoding d;
      d.ability_vp9 = 1;
      return d;
    };
    s->lc().trusted_state = trusted_devices::trusted_devices_client_issuer(kMyId, {"rs.example"}, true, host);
    return s;
  };
  // One login by the client code; "" when the first answer let it in.
  auto client_login = [&](client::testing::RecordingSession& s, bool answer_code) {
    std::string outcome = "<none>";
    run([&]() -> asio::awaitable<void> {
      auto h = co_await read_hash();
      client::StreamSender sender(*peer_);
      const bool sent = co_await client::handle_password_challenge(s, permanent_, h, sender);
      CO_ASSERT(sent);
      auto m = co_await read();
      CO_ASSERT(m && m->has_login_response());
      client::on_login_response_trusted_device(s, m->login_response());
      outcome = m->login_response().has_error() ? m->login_response().error() : "";
      if (outcome == "2FA Required" && answer_code) {
        kmr::Message c = code(kCode, true);
        client::note_two_factor_answer(s, c.auth_2fa());
        co_await send(c);
        auto in = co_await read();
        CO_ASSERT(in && in->has_login_response());
        client::on_login_response_trusted_device(s, in->login_response());
        outcome = in->login_response().has_peer_info() ? "code, then in" : in->login_response().error();
      }
      peer_.reset();
    });
    io_.restart();
    return outcome;
  };
  auto stored = [&] { return cfg::peer_trusted_device_load(kMyId).value(); };

  auto first = session();
  EXPECT_EQ(client_login(*first, true), "code, then in");
  EXPECT_TRUE(first->boxes.empty());
  EXPECT_FALSE(stored().empty());
  EXPECT_TRUE(first->lc().enable_trusted_devices);  // the second-factor dialog may offer trust

  auto second = session();
  EXPECT_EQ(client_login(*second, false), "");  // the token stood in for the code

  change_password("N3w-Passw0rd");
  const std::string kept = stored();
  auto third = session();
  EXPECT_EQ(client_login(*third, false), "2FA Required");
  EXPECT_EQ(stored(), kept);  // nothing deleted on refusal
  auto fourth = session();
  EXPECT_EQ(client_login(*fourth, true), "code, then in");
  EXPECT_NE(stored(), kept);  // a new enrolment replaced it
}

// The kept request's password answer, OS credentials and token are zeroed
// in place when the request is replaced or dropped.
TEST_F(TrustedDeviceTest, TheKeptRequestsSecretsAreWipedInPlace) {
  const auto token = enroll();
  struct Kept {
    std::vector<kmr_common::Bytes> bytes;  // share the request's buffers
    const char* os_password = nullptr;
    size_t os_password_size = 0;
  };
  std::vector<Kept> kept;
  int wiped = 0;
  env_.observe_login_request = [&](const kmr::LoginRequest& r, bool taking) {
    if (taking) {
      Kept k;
      k.bytes = {r.password, r.trusted_device_v2_token};
      if (r.os_login.has()) {
        k.os_password = r.os_login.get().password.data();
        k.os_password_size = r.os_login.get().password.size();
      }
      kept.push_back(std::move(k));
      return;
    }
    ++wiped;
    // Still in place (cleared, not yet freed): every byte it held is zero.
    if (r.os_login.has() && kept.back().os_password) {
      EXPECT_EQ(r.os_login.get().password.data(), kept.back().os_password);
      const std::string_view was(kept.back().os_password, kept.back().os_password_size);
      EXPECT_EQ(was.find_first_not_of('\0'), std::string_view::npos);
    }
  };
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    Login l;
    l.token = token;
    auto first = login_with(h, l);
    first.mut_login_request().os_login.mut().username = "alice";
    first.mut_login_request().os_login.mut().password = "a long OS password beyond any small-string buffer";
    first.mut_login_request().password = kmr_common::Bytes(std::vector<uint8_t>(32, 0x77));  // wrong
    co_await send(first);
    EXPECT_EQ(co_await read_login_error(), "Wrong Password");
    co_await send(login_with(h, l));  // replaces the first
    EXPECT_TRUE(co_await read_peer_info());
    peer_.reset();
  });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(wiped, 2);  // replaced once, dropped at the end
  for (const auto& k : kept) {
    for (const auto& b : k.bytes) {
      EXPECT_FALSE(b.empty());
      EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; }));
    }
  }
}

// The server's main IPC listener with the server's trusted-device hooks, on
// a thread of its own in this process (so it shares the configuration and
// the grant store with the connection), in a socket folder of the test.
class MainListener {
 public:
  MainListener() {
    std::promise<bool> up;
    auto listening = up.get_future();
    thread_ = std::thread([this, &up] {
      asio::co_spawn(io_, serve(up), asio::detached);
      io_.run();
    });
    ok_ = listening.get();
  }
  ~MainListener() {
    io_.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  asio::awaitable<void> serve(std::promise<bool>& up) {
    auto l = co_await ipc::new_listener("");
    up.set_value(l.ok());
    if (!l.ok()) co_return;
    ipc::RequestHandler handler = [](ipc::Data d, ipc::IpcConnection& c) -> asio::awaitable<void> {
      co_await ipc::handle_main_request(std::move(d), c);
    };
    co_await ipc::accept_loop(std::move(*l), "", handler);
  }
  asio::io_context io_;
  std::thread thread_;
  bool ok_ = false;
};

using ipc::TrustedDeviceId;
using ipc::TrustedDeviceManagementOp;
using Ids = std::vector<TrustedDeviceId>;

// The settings UI's side: real grants made by real logins, managed and
// revoked over the server's main socket, seen again by the next login.
class TrustedDeviceManagementTest : public TrustedDeviceTest {
 protected:
  void SetUp() override {
    TrustedDeviceTest::SetUp();
    // The connection reads the options the IPC requests store.
    env_.option = [](std::string_view k) { return cfg::Config::get_option(k); };
    env_.two_factor_enabled = [] { return !cfg::Config::get_option("2fa").empty(); };
    ipc::ServerHooks h;
    trusted_devices::install_server_hooks(h, clock_);
    ipc::set_server_hooks(std::move(h));
    listener_.emplace();
    ASSERT_TRUE(listener_->ok());
  }
  void name_the_app() override {
    static std::atomic<int> n{0};
    app_ = "tdm" + std::to_string(::getpid()) + "x" + std::to_string(n++);
    cfg::APP_NAME().set(app_);
  }
  void TearDown() override {
    listener_.reset();
    ipc::set_server_hooks({});
    cfg::APP_NAME().reset();
    std::error_code ec;
    std::filesystem::remove_all("/tmp/" + app_ + "-" + std::to_string(::getuid()), ec);
    TrustedDeviceTest::TearDown();
  }

  static kmr_common::Result<std::string> manage(TrustedDeviceManagementOp op) {
    asio::io_context io;
    return kmr_common::testing::run(io, ipc::manage_trusted_devices(std::move(op)));
  }
  static TrustedDeviceManagementOp remove(Ids ids) { return ipc::Newtype<"Remove", Ids>{std::move(ids)}; }
  static TrustedDeviceManagementOp renew(Ids ids) { return ipc::Newtype<"Renew", Ids>{std::move(ids)}; }
  // The listed devices, by peer id.
  struct Listed {
    TrustedDeviceId record_id{};
    uint64_t time = 0, expires_at = 0;
    std::string name;
  };
  std::map<std::string, Listed> list() {
    std::map<std::string, Listed> out;
    auto text = manage(ipc::Unit<"List">{});
    EXPECT_TRUE(text.ok()) << text.error();
    if (!text.ok()) return out;
    // Compact, members in their fixed order.
    EXPECT_EQ(text->rfind(R"({"devices":[)", 0), 0u) << *text;
    auto j = nlohmann::ordered_json::parse(*text);
    for (const auto& d : j["devices"]) {
      std::vector<std::string> keys;
      for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"expires_at", "id", "name", "platform", "record_id", "time"}));
      Listed l;
      const auto bytes = d["record_id"].get<std::vector<int>>();
      EXPECT_EQ(bytes.size(), 32u);
      for (size_t i = 0; i < 32 && i < bytes.size(); ++i) l.record_id[i] = static_cast<uint8_t>(bytes[i]);
      l.time = d["time"].get<uint64_t>();
      l.expires_at = d["expires_at"].get<uint64_t>();
      l.name = d["name"].get<std::string>();
      out[d["id"].get<std::string>()] = l;
    }
    return out;
  }
  // How a login that presents the token ends: "in", or its login error.
  std::string login_outcome(const std::vector<uint8_t>& token, Login l = Login()) {
    l.token = token;
    const auto a = first_answer(l);
    return a.has_peer_info() ? "in" : a.error();
  }
  static kmr_common::Status set_options(const trusted_devices::OptionMap& m) { return ipc::set_options(m); }
  uint64_t now() const { return wall_ms(); }
  uint64_t wall_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count());
  }

  static constexpr uint64_t kDay = 86'400'000;
  std::string app_;
  std::optional<MainListener> listener_;
};

TEST_F(TrustedDeviceManagementTest, ListRenewRemoveAndClearWorkOnRealGrants) {
  Login a, b;
  b.my_id = "222333444";
  b.hwid.assign(32, 0x22);
  const uint64_t enrolled = now();
  const auto token_a = enroll(a);
  const auto token_b = enroll(b);
  ASSERT_EQ(token_a.size(), trusted_devices::kTokenSize);
  ASSERT_EQ(token_b.size(), trusted_devices::kTokenSize);

  auto devices = list();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[a.my_id].time, enrolled);
  EXPECT_EQ(devices[a.my_id].expires_at, enrolled + 90 * kDay);
  EXPECT_EQ(devices[a.my_id].name, "peer");
  EXPECT_NE(devices[a.my_id].record_id, devices[b.my_id].record_id);

  clock_.advance(std::chrono::hours(24));
  ASSERT_TRUE(manage(renew({devices[a.my_id].record_id})).ok());
  auto renewed = list();
  EXPECT_EQ(renewed[a.my_id].expires_at, now() + 90 * kDay);
  EXPECT_EQ(renewed[b.my_id].expires_at, enrolled + 90 * kDay);

  ASSERT_TRUE(manage(remove({devices[b.my_id].record_id})).ok());
  EXPECT_EQ(list().count(b.my_id), 0u);
  EXPECT_EQ(login_outcome(token_b, b), "2FA Required");
  EXPECT_EQ(login_outcome(token_a), "in");

  ASSERT_TRUE(manage(ipc::Unit<"Clear">{}).ok());
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(login_outcome(token_a), "2FA Required");
}

TEST_F(TrustedDeviceManagementTest, HostileRequestsChangeNothing) {
  EXPECT_TRUE(list().empty());  // nothing stored yet: an empty list
  const auto token = enroll();
  const auto before = list();
  ASSERT_EQ(before.size(), 1u);
  const TrustedDeviceId real = before.begin()->second.record_id;
  TrustedDeviceId unknown = real;
  unknown[0] ^= 0x01;

  struct Case {
    std::string name;
    TrustedDeviceManagementOp op;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases{
      {"remove an unknown id", remove({unknown}), ""},
      {"remove many unknown ids", remove(Ids(20000, unknown)), ""},
      {"renew nothing", renew({}), std::string(trusted_devices::kSelectAtLeastOne)},
      {"renew an unknown id", renew({unknown}), std::string(trusted_devices::kExpiredOrRevoked)},
      {"renew a real and an unknown id", renew({real, unknown}), std::string(trusted_devices::kExpiredOrRevoked)},
  };
  clock_.advance(std::chrono::hours(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = manage(c.op);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error);
    const auto after = list();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.begin()->second.expires_at, before.begin()->second.expires_at);
  }

  // Ids that are not 32 bytes, numbers that are not bytes, other shapes:
  // never an answer of their own, and the server still serves.
  std::string ones;  // 33 byte values
  for (int i = 0; i < 33; ++i) ones += i ? ",1" : "1";
  const std::vector<std::string> malformed{
      R"({"t":"TrustedDeviceManagement","c":{"Remove":[[1,2,3]]}})",
      R"({"t":"TrustedDeviceManagement","c":{"Remove":[[)" + ones + "]]}}",
      R"({"t":"TrustedDeviceManagement","c":{"Renew":[[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]]}})",
      R"({"t":"TrustedDeviceManagement","c":{"Remove":"all"}})",
      R"({"t":"TrustedDeviceManagement","c":{"Clear":[]}})",
      R"({"t":"TrustedDeviceManagement","c":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
  };
  for (const auto& text : malformed) {
    SCOPED_TRACE(text.substr(0, 80));
    asio::io_context io;
    auto answer = kmr_common::testing::run(io, [&]() -> asio::awaitable<std::optional<ipc::Data>> {
      auto c = co_await ipc::connect(1000, "");
      if (!c.ok()) co_return std::nullopt;
      const kmr_common::Bytes raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      (void)co_await c->send_raw(raw);
      const ipc::Data ask{ipc::data::TrustedDeviceManagement{ipc::Unit<"List">{}}};
      (void)co_await c->send(ask);
      auto next = co_await c->next_timeout(5000);
      if (!next.ok() || !*next) co_return std::nullopt;
      co_return std::move(**next);
    }());
    // The List's own answer (or the connection just closed): never a Done.
    if (answer) {
      auto* r = std::get_if<ipc::data::TrustedDeviceResponse>(&*answer);
      ASSERT_NE(r, nullptr) << ipc::data_variant_name(*answer);
      auto* ok = std::get_if<ipc::Newtype<"Ok", ipc::TrustedDeviceManagementOutcome>>(&r->value);
      ASSERT_NE(ok, nullptr);
      EXPECT_TRUE((std::holds_alternative<ipc::Newtype<"Devices", std::string>>(ok->value)));
    }
    EXPECT_EQ(list().size(), 1u);
  }
  EXPECT_EQ(login_outcome(token), "in");

  // Past its expiry a grant cannot be renewed back.
  clock_.advance(std::chrono::hours(24 * 91));
  auto late = manage(renew({real}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), trusted_devices::kExpiredOrRevoked);
  EXPECT_TRUE(list().empty());
}

TEST_F(TrustedDeviceManagementTest, RenewFollowsTheLifetimeAndNeedsTwoFactor) {
  enroll();
  const TrustedDeviceId id = list().begin()->second.record_id;
  ASSERT_TRUE(set_options({{"2fa", kTwoFactor}, {"trusted-device-expiration-days", "7"}}).ok());
  EXPECT_EQ(list().begin()->second.expires_at, now() + 7 * kDay);  // capped by the shorter lifetime
  clock_.advance(std::chrono::hours(48));
  ASSERT_TRUE(manage(renew({id})).ok());
  EXPECT_EQ(list().begin()->second.expires_at, now() + 7 * kDay);

  ASSERT_TRUE(set_options({{"2fa", kTwoFactor}, {"trusted-device-expiration-days", "0"}}).ok());
  EXPECT_EQ(list().begin()->second.expires_at, 0u);  // never expires
  auto never = manage(renew({id}));
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error(), trusted_devices::kNeverExpire);

  ASSERT_TRUE(set_options({}).ok());
  auto no_code = manage(renew({id}));
  ASSERT_FALSE(no_code.ok());
  EXPECT_EQ(no_code.error(), trusted_devices::kRenewNeedsTwoFactor);
}

TEST_F(TrustedDeviceManagementTest, TurningTwoFactorOrTheSwitchOffRevokesTokensAnUnrelatedOptionDoesNot) {
  struct Case {
    std::string name;
    trusted_devices::OptionMap off;
    std::string while_off;  // how a token login ends meanwhile
  };
  const std::vector<Case> cases{
      {"two-factor off", {}, "in"},  // no code asked, the password alone lets it in
      {"switch off", {{"2fa", kTwoFactor}, {"enable-trusted-devices", "N"}}, "2FA Required"},
  };
  const trusted_devices::OptionMap on{{"2fa", kTwoFactor}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = enroll();
    ASSERT_TRUE(set_options({{"2fa", kTwoFactor}, {"allow-remote-config-modification", "Y"}}).ok());
    EXPECT_EQ(login_outcome(token), "in");  // kept

    ASSERT_TRUE(set_options(c.off).ok());
    EXPECT_EQ(login_outcome(token), c.while_off);
    // Back to exactly the settings the token was issued under: still revoked.
    ASSERT_TRUE(set_options(on).ok());
    EXPECT_EQ(login_outcome(token), "2FA Required");
    EXPECT_TRUE(list().empty());
  }
}

TEST_F(TrustedDeviceManagementTest, StoringThePermanentPasswordOverIpcRevokesTokensEvenTheSameOne) {
  const auto token = enroll();
  ASSERT_TRUE(ipc::set_permanent_password(permanent_).ok());
  EXPECT_EQ(login_outcome(token), "2FA Required");
  EXPECT_TRUE(list().empty());
}

}  // namespace
}  // namespace marivolte::server::connection
