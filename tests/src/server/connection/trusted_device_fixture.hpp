// The trusted-device fixture: the real connection task with the grant store
// in a temporary home, a two-factor host and the controlling side's logins.
#pragma once

#include "tests/src/server/connection/connection_fixture.hpp"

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
#include "tests/support/private_tmp.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::server::connection::trusted_testing {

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
    // A /tmp on a tmpfs of the process's own where it can: the IPC answers wait
    // on the store's fsync, and a loaded disk outlasts the one-second cap.
    (void)::marivolte::testing::private_tmp();
    ConnectionTest::SetUp();
    // Its 30 s throttle would hold back the line a test before this one let pass.
    trusted_devices::authority_warning_gate().reset();
    char tmpl[] = "/tmp/conn_trusted_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    home_env_.set("HOME", home_);
    home_env_.set("XDG_CONFIG_HOME", std::nullopt);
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
    home_env_.restore();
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
  ::marivolte::testing::ScopedEnv home_env_;
};

}  // namespace marivolte::server::connection::trusted_testing
