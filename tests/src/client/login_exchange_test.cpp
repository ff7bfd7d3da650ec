// The login exchange against a recording peer: which password answers the
// challenge, the boxes shown, side switches, incoming-only mode, typed
// logins, what is remembered after the login, and the error reports.
#include <gtest/gtest.h>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "client/login_exchange.hpp"
#include "kmr_common/config/ab_cache.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "protocol/login_password.hpp"
#include "tests/src/client/login_fixture.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using kmr_common::config::PeerConfig;
using protocol::SecretBytes;
using testing::Box;
using testing::kPeer;
using testing::LoginFixture;

kmr::Hash challenge(std::string salt = "salt", std::string ch = "chal") {
  kmr::Hash h;
  h.salt = std::move(salt);
  h.challenge = std::move(ch);
  return h;
}

SecretBytes first(std::string_view pw, std::string_view salt = "salt") {
  return SecretBytes(protocol::password_hash(pw, salt).span());
}

kmr_common::Bytes answer(std::string_view pw) {
  return kmr_common::Bytes(protocol::password_answer_from_hash(protocol::password_hash(pw, "salt"), "chal").span());
}

class LoginExchangeTest : public LoginFixture {
 public:
  bool challenge_with(std::string preset = "") {
    return run(handle_password_challenge(*session_, std::move(preset), challenge(), peer_));
  }
  const kmr::LoginRequest& last_login() {
    EXPECT_FALSE(peer_.sent.empty());
    EXPECT_TRUE(!peer_.sent.empty() && peer_.sent.back().has_login_request());
    return peer_.sent.empty() ? kmr::LoginRequest::default_instance() : peer_.sent.back().login_request();
  }
  void remember(std::string_view pw) {
    store_peer([&](PeerConfig& c) {
      const auto f = first(pw);
      c.password.assign(f.span().begin(), f.span().end());
    });
  }
  void personal_book(std::string_view token, std::string_view hash_b64) {
    kmr_common::config::LocalConfig::set_option("access_token", "tok");
    kmr_common::config::Ab::store(std::string(R"({"access_token":")") + std::string(token) +
                                  R"(","ab_entries":[{"guid":"g","name":"My address book","peers":[{"id":")" + kPeer +
                                  R"(","hash":")" + std::string(hash_b64) + R"("}]}]})");
  }
};

TEST_F(LoginExchangeTest, PasswordChoice) {
  struct Case {
    const char* what;
    std::function<void(LoginExchangeTest&)> setup;
    std::string preset;
    std::string sent_password;  // empty: an empty login value
    PasswordSource::Kind source;
  };
  const auto pab = first("book");
  const std::string pab64 = kmr_common::config::base64_encode(pab.span());
  const Case cases[] = {
      {"nothing", [](auto&) {}, "", "", PasswordSource::Kind::kUndefined},
      {"preset", [](auto&) {}, "pre", "pre", PasswordSource::Kind::kUndefined},
      {"remembered", [](auto& t) { t.remember("old"); }, "", "old", PasswordSource::Kind::kUndefined},
      {"shared beats remembered and preset",
       [](auto& t) {
         t.remember("old");
         t.lc().shared_ab_password.emplace("team");
       },
       "pre", "team", PasswordSource::Kind::kSharedAb},
      {"empty shared is no password", [](auto& t) { t.lc().shared_ab_password.emplace(""); }, "", "",
       PasswordSource::Kind::kUndefined},
      {"personal book", [&](auto& t) { t.personal_book("tok", pab64); }, "", "book", PasswordSource::Kind::kPersonalAb},
      {"book of another account", [&](auto& t) { t.personal_book("other", pab64); }, "", "",
       PasswordSource::Kind::kUndefined},
      {"book hash not base64", [](auto& t) { t.personal_book("tok", "%%%"); }, "", "",
       PasswordSource::Kind::kUndefined},
      {"built-in default",
       [](auto&) { kmr_common::config::builtin_settings_map().set("default-connect-password", "dflt"); }, "", "dflt",
       PasswordSource::Kind::kSharedAb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.setup(*this);
    EXPECT_TRUE(challenge_with(c.preset));
    ASSERT_EQ(peer_.sent.size(), 1u);
    EXPECT_EQ(last_login().password, c.sent_password.empty() ? kmr_common::Bytes() : answer(c.sent_password));
    EXPECT_EQ(lc().password_source.kind, c.source);
    EXPECT_EQ(lc().password, c.sent_password.empty() ? SecretBytes() : first(c.sent_password));
    EXPECT_FALSE(lc().shared_ab_password.has_value());
    const std::vector<Box> asks{{"input-password", "Password Required", "", ""}};
    EXPECT_EQ(session_->boxes, c.sent_password.empty() ? asks : std::vector<Box>{});
  }
}

TEST_F(LoginExchangeTest, ApprovalRequestWaitsForTheRemoteUser) {
  lc().request_approval = true;
  EXPECT_TRUE(challenge_with());
  EXPECT_EQ(session_->boxes, (std::vector<Box>{{"wait-remote-accept-nook", "Prompt", std::string(kWaitAcceptText), ""}}));
  EXPECT_TRUE(last_login().password.empty());
}

TEST_F(LoginExchangeTest, TerminalAdminWaitsForItsDialog) {
  client::set_terminal_admin_override("Y");
  init(kPeer, kmr::ConnType::TERMINAL);
  client::set_terminal_admin_override(std::nullopt);
  EXPECT_TRUE(challenge_with());
  EXPECT_TRUE(peer_.sent.empty());
  EXPECT_EQ(session_->boxes.at(0).type, "terminal-admin-login-password");
  EXPECT_EQ(lc().login_hash.challenge, "chal");
  // The administrator's login then goes out with its credentials on the keyed stream.
  run(send_login(*session_, "admin", "os-secret", "pw", false, peer_));
  EXPECT_EQ(last_login().os_login.get().username, "admin");
  EXPECT_EQ(last_login().password, answer("pw"));
}

TEST_F(LoginExchangeTest, OsCredentialsNeverGoOnAnUnkeyedStream) {
  init(kPeer, kmr::ConnType::TERMINAL);
  lc().login_hash = challenge();
  peer_.is_keyed = false;
  run(send_login(*session_, "admin", "os-secret", "pw", false, peer_));
  EXPECT_TRUE(peer_.sent.empty());
  EXPECT_EQ(session_->boxes, (std::vector<Box>{{"error", "Error", std::string(kCredentialsNeedKeyText), ""}}));
  // Without credentials the login itself may go.
  run(send_login(*session_, "", "", "pw", false, peer_));
  EXPECT_EQ(peer_.sent.size(), 1u);
}

TEST_F(LoginExchangeTest, TypedLogin) {
  lc().login_hash = challenge();
  remember("old");
  run(send_login(*session_, "", "", "typed", true, peer_));
  EXPECT_EQ(last_login().password, answer("typed"));
  EXPECT_EQ(lc().password, first("typed"));
  EXPECT_TRUE(lc().remember_password);
  // Nothing typed: the current first stage, then the remembered one.
  run(send_login(*session_, "", "", "", false, peer_));
  EXPECT_EQ(last_login().password, answer("typed"));
  EXPECT_TRUE(lc().remember_password);
  lc().password.wipe();
  run(send_login(*session_, "", "", "", false, peer_));
  EXPECT_EQ(last_login().password, answer("old"));
  // Nothing anywhere: an empty value, not the challenge's hash.
  remember("");
  store_peer([](PeerConfig& c) { c.password.clear(); });
  lc().password.wipe();
  run(send_login(*session_, "", "", "", false, peer_));
  EXPECT_TRUE(last_login().password.empty());
  EXPECT_TRUE(session_->boxes.empty());
  peer_.fail = true;
  run(send_login(*session_, "", "", "x", false, peer_));
  EXPECT_EQ(session_->boxes, (std::vector<Box>{{"error", "Error", "broken pipe", ""}}));
}

TEST_F(LoginExchangeTest, SideSwitch) {
  const std::string uuid = "5d2c8e41-7a3b-4f60-b9d2-1e8a6c4f0b37";
  std::vector<std::string> asked;
  bool confirm = true;
  auto arm = [&](std::string u) {
    lc().switch_uuid = u;
    lc().hooks.consume_switch_uuid = [&](std::string, std::string got) -> asio::awaitable<bool> {
      asked.push_back(got);
      co_return confirm;
    };
  };
  arm(uuid);
  EXPECT_TRUE(challenge_with("pre"));
  ASSERT_EQ(peer_.sent.size(), 1u);
  ASSERT_TRUE(peer_.sent[0].has_switch_sides_response());
  const auto& r = peer_.sent[0].switch_sides_response();
  EXPECT_EQ(r.uuid.size(), 16u);
  EXPECT_EQ(r.uuid[0], 0x5d);
  EXPECT_TRUE(r.lr.get().password.empty());
  EXPECT_TRUE(lc().switched_sides);
  EXPECT_FALSE(lc().switch_uuid.has_value());

  // Taken once: the next challenge logs in.
  peer_.sent.clear();
  EXPECT_TRUE(challenge_with("pre"));
  EXPECT_EQ(last_login().password, answer("pre"));
  EXPECT_EQ(asked.size(), 1u);

  kmr_common::log::ScopedCapture logs;
  confirm = false;
  arm(uuid);
  peer_.sent.clear();
  EXPECT_TRUE(challenge_with("pre"));
  EXPECT_TRUE(logs.contains("Ignored untrusted switch_uuid"));
  EXPECT_TRUE(last_login().password == answer("pre"));
  // Not a uuid: dropped without asking.
  arm("not-a-uuid");
  peer_.sent.clear();
  EXPECT_TRUE(challenge_with("pre"));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(peer_.sent.at(0).has_login_request());
}

TEST_F(LoginExchangeTest, IncomingOnlySendsTheCloseReasonAlone) {
  kmr_common::config::hard_settings_map().set("conn-type", "incoming");
  EXPECT_FALSE(challenge_with("pre"));
  ASSERT_EQ(peer_.sent.size(), 1u);
  EXPECT_EQ(peer_.sent[0].misc().close_reason(), kIncomingOnlyCloseReason);
  EXPECT_EQ(session_->boxes, (std::vector<Box>{{"error", "Connection Error", "Incoming only mode", ""}}));
  // A confirmed switch is still answered.
  lc().switch_uuid = "5d2c8e41-7a3b-4f60-b9d2-1e8a6c4f0b37";
  lc().hooks.consume_switch_uuid = [](std::string, std::string) -> asio::awaitable<bool> { co_return true; };
  EXPECT_TRUE(challenge_with());
  EXPECT_TRUE(peer_.sent.back().has_switch_sides_response());
}

TEST_F(LoginExchangeTest, FailedSendShowsTheError) {
  peer_.fail = true;
  EXPECT_FALSE(challenge_with("pre"));
  EXPECT_EQ(session_->boxes, (std::vector<Box>{{"error", "Error", "broken pipe", ""}}));
}

// ---- after the login

kmr::PeerInfo peer_info(std::string version = "1.4.2", std::string platform = "Linux") {
  kmr::PeerInfo pi;
  pi.username = "ann";
  pi.hostname = "box";
  pi.platform = std::move(platform);
  pi.version = std::move(version);
  kmr::Features f;
  f.privacy_mode = true;
  pi.features.set(f);
  kmr::SupportedEncoding e;
  e.h264 = true;
  pi.encoding.set(e);
  return pi;
}

TEST_F(LoginExchangeTest, RememberedPasswordAfterLogin) {
  struct Case {
    const char* what;
    bool remember;
    PasswordSource source;
    std::string password;  // first stage of this text
    std::string stored_before;
    std::string stored_after;  // first stage of this text, or nothing
    bool sync_event;
  };
  const auto book = first("book");
  const Case cases[] = {
      {"remembered typed", true, PasswordSource::undefined(), "typed", "", "typed", true},
      {"shared never stored", true, PasswordSource::shared("typed"), "typed", "", "", false},
      {"personal book stored without remember", false, PasswordSource::personal(book.span()), "book", "", "book",
       false},
      {"not remembered removes", false, PasswordSource::undefined(), "typed", "old", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (!c.stored_before.empty()) remember(c.stored_before);
    std::vector<std::string> events;
    lc().hooks.push_global_event = [&](std::string_view ch, std::string j) { events.push_back(std::string(ch) + j); };
    lc().login_hash = challenge();
    lc().remember_password = c.remember;
    lc().password = first(c.password);
    lc().password_source = c.source;
    lc().save_password_on_login(peer_info());
    const auto stored = PeerConfig::load(kPeer);
    EXPECT_EQ(SecretBytes(stored.password), c.stored_after.empty() ? SecretBytes() : first(c.stored_after));
    EXPECT_EQ(stored.info.username, "ann");
    EXPECT_EQ(stored.info.platform, "Linux");
    EXPECT_EQ(events.size(), c.sync_event ? 1u : 0u);
    if (c.sync_event) {
      const auto j = nlohmann::json::parse(events[0].substr(4));
      EXPECT_EQ(events[0].substr(0, 4), "main");
      EXPECT_EQ(j["name"], "sync_peer_hash_password_to_personal_ab");
      EXPECT_EQ(j["id"], kPeer);
      EXPECT_EQ(j["hash"], kmr_common::config::base64_encode(first(c.password).span()));
    }
  }
  EXPECT_EQ(lc().peer_version, kmr_common::get_version_number("1.4.2"));
  EXPECT_TRUE(lc().peer_features->privacy_mode);
  EXPECT_TRUE(lc().peer_encoding.h264);
}

TEST_F(LoginExchangeTest, ServerKeyRelayAndKeyboardModeAreStored) {
  init("123/r@srv?key=K");
  lc().save_password_on_login(peer_info());
  auto stored = PeerConfig::load("123@srv");
  EXPECT_EQ(stored.options.at("other-server-key"), "K");
  EXPECT_EQ(stored.options.at("force-always-relay"), "Y");
  EXPECT_FALSE(stored.keyboard_mode.empty());
  init("123@public");
  lc().save_password_on_login(peer_info());
  EXPECT_FALSE(PeerConfig::load("123@public").options.contains("other-server-key"));

  struct Case {
    const char* stored;
    const char* version;
    const char* platform;
    const char* after;
  };
  const Case cases[] = {
      {"translate", "1.0.0", "Linux", "legacy"},
      {"bogus", "1.4.2", "Windows", "bogus"},
      {"", "1.0.0", "Linux", "legacy"},
      {"map", "1.4.2", "Windows", "map"},
      {"", "1.4.2", "Windows", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " " + c.version + " " + c.platform);
    init(kPeer);
    store_peer([&](PeerConfig& p) { p.keyboard_mode = c.stored; });
    lc().peer_version = 0;
    lc().save_password_on_login(peer_info(c.version, c.platform));
    EXPECT_EQ(PeerConfig::load(kPeer).keyboard_mode, c.after);
  }
}

TEST_F(LoginExchangeTest, SharedPasswordIsRecognised) {
  const auto h = challenge();
  EXPECT_TRUE(PasswordSource::is_shared_ab(PasswordSource::shared("pw"), first("pw").span(), h));
  EXPECT_FALSE(PasswordSource::is_shared_ab(PasswordSource::shared("pw"), first("other").span(), h));
  EXPECT_FALSE(PasswordSource::is_shared_ab(PasswordSource::undefined(), first("pw").span(), h));
  EXPECT_FALSE(PasswordSource::is_shared_ab(PasswordSource::shared("pw"), std::vector<uint8_t>{1, 2}, h));
}

// ---- error reports

TEST_F(LoginExchangeTest, LoginErrors) {
  struct Case {
    std::string error;
    Box box;
    bool again;
    bool wipes_password;
  };
  const Case cases[] = {
      {"Wrong Password", {"re-input-password", "Wrong Password", "Do you want to enter again?", ""}, true, true},
      {"Empty Password", {"input-password", "Password Required", "", ""}, true, true},
      {"2FA Required", {"input-2fa", "2FA Required", "", ""}, true, false},
      {"No Password Access",
       {"wait-remote-accept-nook", "Prompt", "Please wait for the remote side to accept your session request...", ""},
       true,
       false},
      {"Wayland login screen is not supported",
       {"error", "Login Error", "Login screen using Wayland is not supported",
        "https://veltrano.com/docs/en/manual/linux/#login-screen"},
       true,
       false},
      {"xdo: x11 expected", {"error", "Login Error", "xdo: x11 expected", std::string(kX11DocLink)}, false, false},
      {"Offline", {"error", "Login Error", "Offline", ""}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    session_->boxes.clear();
    lc().password = first("pw");
    EXPECT_EQ(handle_login_error(*session_, c.error), c.again);
    EXPECT_EQ(session_->boxes, std::vector<Box>{c.box});
    EXPECT_EQ(lc().password.empty(), c.wipes_password);
  }
}

TEST_F(LoginExchangeTest, Wrong2faForgetsTheTrustedDevice) {
  store_peer([](PeerConfig& c) { c.options["trust-this-device"] = "Y"; });
  EXPECT_TRUE(handle_login_error(*session_, "Wrong 2FA Code"));
  EXPECT_EQ(PeerConfig::load(kPeer).options.at("trust-this-device"), "");
  EXPECT_EQ(session_->boxes.at(0), (Box{"input-2fa", "Wrong 2FA Code", "", ""}));
}

TEST_F(LoginExchangeTest, ConnectionErrors) {
  using namespace std::chrono_literals;
  struct Case {
    std::string error;
    std::optional<int> code;
    std::optional<bool> direct;
    bool received;
    std::optional<std::chrono::seconds> restart_ago;
    std::string type;
  };
  const Case cases[] = {
      {"deadline has elapsed", std::nullopt, true, false, std::nullopt, "relay-hint2"},
      {"deadline has elapsed", std::nullopt, true, true, std::nullopt, "relay-hint"},
      {"Failed: deadline has elapsed", std::nullopt, true, true, std::nullopt, "error"},
      {"Connection reset", 104, true, true, std::nullopt, "relay-hint"},
      {"os error 104", std::nullopt, true, false, std::nullopt, "relay-hint2"},
      {"Connection reset", 104, false, true, std::nullopt, "error"},
      {"deadline has elapsed", std::nullopt, std::nullopt, true, std::nullopt, "error"},
      {"Reset by the peer", std::nullopt, true, true, 299s, "restarting"},
      {"Reset by the peer", std::nullopt, true, true, 300s, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + c.type);
    session_->boxes.clear();
    session_->update_direct(c.direct);
    session_->update_received(c.received);
    lc().restarting_remote = c.restart_ago.has_value();
    lc().restart_requested_at.reset();
    if (c.restart_ago) lc().restart_requested_at = session_->now - *c.restart_ago;
    session_->on_establish_connection_error(c.error, c.code);
    ASSERT_EQ(session_->boxes.size(), 1u);
    EXPECT_EQ(session_->boxes[0].type, c.type);
    if (c.type == "restarting") {
      EXPECT_EQ(session_->boxes[0], (Box{"restarting", "Restarting remote device", "Connection in progress. Please wait.", ""}));
    } else {
      EXPECT_EQ(session_->boxes[0], (Box{c.type, "Connection Error", c.error, ""}));
    }
  }
}

// A server out of reach reads as a sentence that says what to do; the
// network library's own text stays in the log only.
TEST_F(LoginExchangeTest, UnreachableServersReadAsSentencesAndTheLibraryTextIsLogged) {
  struct Case {
    std::string error;
    std::string shown_start;  // the box's text starts with it
  };
  const Case cases[] = {
      {"Failed to connect to rendezvous server: Host not found (non-authoritative), try again later: Please try later",
       "The ID server cannot be reached. Check the network, or set an ID server in Settings \u2192 Network \u2192 "
       "ID/Relay Server; a machine on your network can also be reached by its address (direct access)."},
      {"Failed to connect to relay server: Connection refused", "The relay server cannot be reached."},
      {"Failed to connect via relay server: Timeout", "The relay server cannot be reached."},
      {"Wrong Password", "Wrong Password"},  // already a sentence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    kmr_common::log::ScopedCapture log;
    session_->boxes.clear();
    session_->on_establish_connection_error(c.error);
    ASSERT_EQ(session_->boxes.size(), 1u);
    EXPECT_TRUE(session_->boxes[0].text.starts_with(c.shown_start)) << session_->boxes[0].text;
    EXPECT_EQ(session_->boxes[0].text.find("Host not found"), std::string::npos);
    EXPECT_TRUE(log.contains("Connection closed: " + c.error));
  }
}

TEST_F(LoginExchangeTest, DelayProbeIsReportedAndEchoed) {
  kmr::TestDelay d;
  d.time = 77;
  d.last_delay = 12;
  d.target_bitrate = 3000;
  run(echo_test_delay(*session_, d, peer_));
  ASSERT_EQ(peer_.sent.size(), 1u);
  EXPECT_EQ(peer_.sent[0].test_delay(), d);
  QualityStatus q;
  q.delay = 12;
  q.target_bitrate = 3000;
  EXPECT_EQ(session_->qualities, std::vector<QualityStatus>{q});
  d.from_client = true;
  run(echo_test_delay(*session_, d, peer_));
  EXPECT_EQ(peer_.sent.size(), 1u);
  peer_.fail = true;
  d.from_client = false;
  run(echo_test_delay(*session_, d, peer_));
  EXPECT_EQ(session_->qualities.size(), 2u);
}

TEST_F(LoginExchangeTest, RelayFlagsAndSwitchHash) {
  init("123456789/r");
  EXPECT_EQ(session_->get_id(), "123456789");
  EXPECT_TRUE(session_->is_force_relay());
  EXPECT_TRUE(session_->is_force_relay_or_proxy());
  EXPECT_EQ(session_->get_switch_uuid_hash(), "");
  lc().switch_uuid = "u";
  std::array<uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>("u"), 1);
  EXPECT_EQ(session_->get_switch_uuid_hash(), kmr_common::config::base64_encode(d));
  kmr_common::config::Config::set_option("allow-websocket", "Y");
  init(kPeer);
  EXPECT_TRUE(session_->is_force_relay());
  EXPECT_FALSE(session_->is_force_relay_or_proxy());
}

}  // namespace
}  // namespace marivolte::client
