// The trusted-device steps of a login through the real connection task, with
// the grant store in a temporary home, the controlling side's credential, and
// the secrets of the kept request.
#include "tests/src/server/connection/trusted_device_fixture.hpp"

namespace marivolte::server::connection {
namespace {

using namespace trusted_testing;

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
    const auto answer = protocol::password_answer_from_hash(protocol::password_hash(temporary_, h.salt), h.challenge);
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

}  // namespace
}  // namespace marivolte::server::connection
