// The trusted-device step of a login through the real connection task, with
// the grant store in a temporary home, and the secrets of the kept request.
#include "connection_fixture.hpp"

#include <fstream>
#include <sstream>

#include "client/login_exchange.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/system_hooks.hpp"
#include "kmr_common/config/testing.hpp"
#include "trusted_devices/client_credential.hpp"
#include "trusted_devices/grants.hpp"
#include "trusted_devices/host.hpp"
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
    cfg::SystemHooks h;
    h.machine_id = []() -> kmr_common::Result<std::string> { return std::string("00112233445566778899aabbccddeeff"); };
    cfg::set_system_hooks(std::move(h));
    cfg::set_trusted_device_store(std::make_shared<trusted_devices::GrantStore>());
    cfg::Config::set_salt("s4ltsalt");
    ASSERT_TRUE(cfg::Config::set_permanent_password(permanent_));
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

TEST_F(TrustedDeviceTest, TokensThatDoNotCountEndTheLogin) {
  const auto token = enroll();
  ASSERT_EQ(token.size(), trusted_devices::kTokenSize);
  struct Case {
    std::string name;
    Login login;
  };
  std::vector<Case> cases;
  {
    Case c{"tampered", Login()};
    c.login.token = token;
    c.login.token[7] ^= 0x01;
    cases.push_back(c);
  }
  {
    Case c{"another peer id", Login()};
    c.login.token = token;
    c.login.my_id = "555666777";
    cases.push_back(c);
  }
  {
    Case c{"another hardware id", Login()};
    c.login.token = token;
    c.login.hwid[0] ^= 0xff;
    cases.push_back(c);
  }
  {
    Case c{"one byte short", Login()};
    c.login.token.assign(token.begin(), token.end() - 1);
    cases.push_back(c);
  }
  {
    Case c{"huge", Login()};
    c.login.token.assign(100000, 0x41);
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ended = false;
    const auto answer = first_answer(c.login, &ended);
    EXPECT_EQ(answer.error(), trusted_devices::kAuthenticationFailed);
    EXPECT_TRUE(ended);
  }
  // None of them used the grant up: the token still stands in for the code.
  Login good;
  good.token = token;
  EXPECT_TRUE(first_answer(good).has_peer_info());
}

TEST_F(TrustedDeviceTest, APasswordChangeRevokesEveryGrantAndAReplayIsRefused) {
  const auto token = enroll();
  ASSERT_EQ(token.size(), trusted_devices::kTokenSize);
  permanent_ = "N3w-Passw0rd";
  ASSERT_TRUE(cfg::Config::set_permanent_password(permanent_));
  Login replay;
  replay.token = token;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    bool ended = false;
    EXPECT_EQ(first_answer(replay, &ended).error(), trusted_devices::kAuthenticationFailed);
    EXPECT_TRUE(ended);
  }
  // Even the old password back does not bring the grant back.
  permanent_ = kPermanent;
  ASSERT_TRUE(cfg::Config::set_permanent_password(permanent_));
  EXPECT_EQ(first_answer(replay).error(), trusted_devices::kAuthenticationFailed);
  // A new enrolment works under the new state.
  const auto fresh = enroll();
  Login next;
  next.token = fresh;
  EXPECT_TRUE(first_answer(next).has_peer_info());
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

TEST_F(TrustedDeviceTest, TheControllingSideStoresTheTokenPerHostKeyAndSendsItBack) {
  const trusted_devices::HostKey host{1, 2, 3};
  const trusted_devices::HostKey other{9};
  const auto token = enroll();
  ASSERT_TRUE(trusted_devices::store_client_credential("123456789", host, token).ok());
  EXPECT_FALSE(trusted_devices::client_credential("123456789", false, host));  // unkeyed
  EXPECT_FALSE(trusted_devices::client_credential("123456789", true, other));  // another host
  auto back = trusted_devices::client_credential("123456789", true, host);
  ASSERT_TRUE(back);
  Login again;
  again.token.assign(back->span().begin(), back->span().end());
  EXPECT_TRUE(first_answer(again).has_peer_info());
  ASSERT_TRUE(trusted_devices::forget_client_credential("123456789").ok());
  EXPECT_FALSE(trusted_devices::client_credential("123456789", true, host));
}

// The controlling side's own login code against the real controlled side:
// the granted token is kept for the host key, sent back next time, and
// forgotten once the host refuses it.
TEST_F(TrustedDeviceTest, TheControllingSidesLoginKeepsTheGrantedTokenAndSendsItBack) {
  const trusted_devices::HostKey host{7, 7, 7};
  auto session = [&] {
    auto s = std::make_shared<client::testing::RecordingSession>(kMyId);
    s->lc().initialize(kMyId, kmr::ConnType::DEFAULT_CONN, std::nullopt, false, std::nullopt, std::nullopt,
                       std::nullopt, "");
    s->lc().hooks.supported_decodings = [](auto, bool, auto, const auto&) {
      kmr::SupportedDecoding d;
      d.ability_vp9 = 1;
      return d;
    };
    s->lc().trusted_host_key = host;
    s->lc().trusted_host_keyed = true;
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

  auto first = session();
  EXPECT_EQ(client_login(*first, true), "code, then in");
  EXPECT_TRUE(first->boxes.empty());
  EXPECT_TRUE(trusted_devices::client_credential(kMyId, true, host));

  auto second = session();
  EXPECT_EQ(client_login(*second, false), "");  // the token stood in for the code

  // The user changes the password and tells the client the new one.
  permanent_ = "N3w-Passw0rd";
  ASSERT_TRUE(cfg::Config::set_permanent_password(permanent_));
  auto third = session();
  EXPECT_EQ(client_login(*third, false), std::string(trusted_devices::kAuthenticationFailed));
  EXPECT_FALSE(trusted_devices::client_credential(kMyId, true, host));  // forgotten
  auto fourth = session();
  EXPECT_EQ(client_login(*fourth, false), "2FA Required");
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

}  // namespace
}  // namespace marivolte::server::connection
