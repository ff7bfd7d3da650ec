/*
 * Checks the rules a device applies to messages of its rendezvous server, by calling them directly
 * with messages and time points built in the test. No socket is opened and nothing sleeps, so
 * limits such as 600 seconds are tried exactly at their edge. Where a rule also logs, a
 * ScopedCapture opened before the call collects the line. The key exchange tests share a fixture
 * that plays the server: it holds the signing and ephemeral keys, builds signed offers and opens
 * the device's answer with libsodium. Error and log texts are compared in full or in part, so
 * rewording one in the code breaks a test here.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "kmr_common/log/log.hpp"
#include "protocol/rendezvous_key_exchange.hpp"
#include "protocol/rendezvous_rules.hpp"

namespace marivolte::protocol {
namespace {

using kmr_common::Bytes;
using std::chrono::seconds;

TEST(Registration, SerialAndKeepAlive) {
  // 3 is the floor: lower serials, negative ones included, are raised to it, while 4 passes
  // unchanged.
  for (int32_t s : {-5, 0, 1, 2}) EXPECT_EQ(registration_serial(s), 3) << s;
  EXPECT_EQ(registration_serial(3), 3);
  EXPECT_EQ(registration_serial(4), 4);

  // The period is passed in and changed in place. It is in milliseconds while the server's value
  // is in seconds, so 30 becomes 30000; a zero or negative value returns false and must leave the
  // 15000 alone.
  int64_t period = 15000;
  EXPECT_FALSE(apply_keep_alive(0, period));
  EXPECT_FALSE(apply_keep_alive(-3, period));
  EXPECT_EQ(period, 15000);
  kmr_common::log::ScopedCapture logs;
  EXPECT_TRUE(apply_keep_alive(30, period));
  EXPECT_EQ(period, 30000);
  EXPECT_TRUE(logs.contains("keep_alive: 30000ms"));
}

TEST(Registration, RegisterPkRequested) {
  kmr_common::log::ScopedCapture logs;
  kmr::RegisterPeerResponse r;
  // A response that never had request_pk set reads as false, so the log line checked below can
  // only come from the second call.
  EXPECT_FALSE(register_pk_requested(r, "rs"));
  r.request_pk = true;
  EXPECT_TRUE(register_pk_requested(r, "rs"));
  EXPECT_TRUE(logs.contains("request_pk received from rs"));
}

TEST(Registration, IdChangeStatusTexts) {
  using R = kmr::RegisterPkResponse::Result;
  // Taking a plain integer lets the test feed values such as 42 that a newer or broken server
  // could send, which must end in the general text instead of a wrong one.
  auto text = [](int32_t v) {
    kmr::RegisterPkResponse r;
    r.result = static_cast<R>(v);
    return id_change_status(r);
  };
  // Empty text stands for result 0 only. A response that never came is a different case and reads
  // "Unknown error", so silence is not shown as success.
  EXPECT_EQ(text(0), "");
  EXPECT_EQ(text(3), "Not available");
  EXPECT_EQ(text(4), "Too frequent");
  EXPECT_EQ(text(5), "Invalid format");
  EXPECT_EQ(text(6), "server_not_support");
  EXPECT_EQ(text(7), "Server error");
  EXPECT_EQ(text(2), "Unknown error");
  EXPECT_EQ(text(42), "Unknown error");
  EXPECT_EQ(id_change_status(std::nullopt), "Unknown error");
}

TEST(NatTest, TypeFromPorts) {
  // The same port seen twice gives ASYMMETRIC, a port that moved gives SYMMETRIC.
  EXPECT_EQ(nat_type_from_ports(40000, 40000), kmr::NatType::ASYMMETRIC);
  EXPECT_EQ(nat_type_from_ports(40000, 40001), kmr::NatType::SYMMETRIC);
  // Port 0 is no measurement. Comparing it like the others would report SYMMETRIC, since 40000 and
  // 0 differ, so the result stays empty.
  EXPECT_EQ(nat_type_from_ports(40000, 0), std::nullopt);
  // A stored number outside the known types is sent as UNKNOWN_NAT and not passed on as it is.
  EXPECT_EQ(nat_type_for_sending(5), kmr::NatType::UNKNOWN_NAT);
  EXPECT_EQ(nat_type_for_sending(2), kmr::NatType::SYMMETRIC);
}

TEST(OnlineQuery, BitsetIsMostSignificantBitFirst) {
  std::vector<std::string> peers;
  // Nine peers are one more than a byte has bits, so the answer needs (9 + 7) / 8 = 2 bytes and
  // the single byte ff is refused, although it would cover the first eight.
  for (int i = 1; i <= 9; ++i) peers.push_back("p" + std::to_string(i));
  auto short_answer = read_online_states(peers, Bytes::from_hex("ff"));
  ASSERT_FALSE(short_answer.ok());
  EXPECT_EQ(short_answer.error(), "Invalid online response: expected at least 2 state bytes, got 1");

  auto r = read_online_states(peers, Bytes::from_hex("80 80 ff"));  // extra bytes are ignored
  ASSERT_TRUE(r.ok());
  // 0x80 is 1000 0000. Its top bit is the first peer of each byte: p1 in byte 0 and p9 in byte 1,
  // which leaves p2 to p8 as the seven offline ones.
  EXPECT_EQ(r->online, (std::vector<std::string>{"p1", "p9"}));
  EXPECT_EQ(r->offline.size(), 7u);
  // No peers need no state bytes, so an empty answer is complete here and not too short.
  EXPECT_TRUE(read_online_states({}, Bytes()).ok());
}

TEST(PunchHole, ReadingOfResponse) {
  using F = kmr::PunchHoleResponse::Failure;
  kmr::PunchHoleResponse r;
  r.failure = F::OFFLINE;
  // Both fields are set on purpose: the free text wins over the failure code, and the code is only
  // read once the text is cleared.
  r.other_failure = "Busy";
  EXPECT_EQ(punch_hole_failure(r), "Busy");
  r.other_failure.clear();
  EXPECT_EQ(punch_hole_failure(r), "Remote desktop is offline");
  // A code without a text of its own still has to count as a failure, so it gets the general
  // wording.
  r.failure = static_cast<F>(1);
  EXPECT_EQ(punch_hole_failure(r), "other punch hole failure");
  r.failure = F::ID_NOT_EXIST;
  EXPECT_EQ(punch_hole_failure(r), "ID does not exist");
  r.failure = F::LICENSE_MISMATCH;
  EXPECT_EQ(punch_hole_failure(r), "Key mismatch");
  r.failure = F::LICENSE_OVERUSE;
  EXPECT_EQ(punch_hole_failure(r), "Key overuse");
  // A socket address marks success and is looked at before the failure code, which still holds
  // LICENSE_OVERUSE from the step above.
  r.socket_addr = Bytes::from_hex("01");
  EXPECT_EQ(punch_hole_failure(r), std::nullopt);

  EXPECT_EQ(punch_hole_nat_type(r), kmr::NatType::UNKNOWN_NAT);
  // A number outside the enum reads like a missing type, so callers need not handle odd values
  // themselves.
  r.set_nat_type(static_cast<kmr::NatType>(7));
  EXPECT_EQ(punch_hole_nat_type(r), kmr::NatType::UNKNOWN_NAT);
  r.set_nat_type(kmr::NatType::SYMMETRIC);
  EXPECT_EQ(punch_hole_nat_type(r), kmr::NatType::SYMMETRIC);
  // The SYMMETRIC set just before is no longer reported: setting is_local takes the place of the
  // NAT type in the response, and only one of the two can be read.
  r.set_is_local(false);
  EXPECT_EQ(punch_hole_nat_type(r), kmr::NatType::UNKNOWN_NAT);
}

TEST(Relay, UuidRule) {
  // 128 characters is the longest length accepted; 129 is the first one refused below. Letters,
  // digits, dash and underscore pass.
  EXPECT_TRUE(check_relay_uuid(std::string(128, 'a')).ok());
  EXPECT_TRUE(check_relay_uuid("A-b_9").ok());
  struct Case {
    std::string uuid;
    const char* error;
  };
  // The error names the length and leaves out the uuid itself, so peer text does not end up in
  // messages. Lengths count bytes: the last entry is one accented letter in UTF-8 and is reported
  // as 2.
  const Case bad[] = {
      {std::string(129, 'a'), "invalid relay uuid (length 129)"},
      {"", "invalid relay uuid (length 0)"},
      {"ab.cd", "invalid relay uuid (length 5)"},
      {"ab cd", "invalid relay uuid (length 5)"},
      {"\xc3\xa9", "invalid relay uuid (length 2)"},
  };
  for (const Case& c : bad) {
    auto s = check_relay_uuid(c.uuid);
    ASSERT_FALSE(s.ok()) << c.uuid;
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST(Relay, ServerMustBeOwnOrOfferedWithin600s) {
  // 21117 is added only when no port is given. The colons inside a bracketed IPv6 address must not
  // be taken for a port separator.
  EXPECT_EQ(relay_server_with_port("relay.example"), "relay.example:21117");
  EXPECT_EQ(relay_server_with_port("relay.example:9000"), "relay.example:9000");
  EXPECT_EQ(relay_server_with_port("[::1]:9000"), "[::1]:9000");

  const SteadyTime t0{seconds(1000)};
  OfferedRelays offered;
  // Noted without a port but requested below with 21117, so both spellings have to be brought to
  // the same form before they are compared.
  offered.note_offered("offered.example", t0);
  kmr::RequestRelay req;
  req.uuid = "abc";
  req.relay_server = "offered.example:21117";
  // The window includes its last second: 600 seconds after the offer is accepted, 601 is refused.
  EXPECT_TRUE(check_relay_request(req, "own.example", offered, t0 + seconds(600)).ok());
  auto late = check_relay_request(req, "own.example", offered, t0 + seconds(601));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "relay server offered.example:21117 was not offered by this peer");

  req.relay_server = "own.example";  // the device's own relay, compared with the port added
  // The own relay has no time window, so even 9999 seconds after the start the request passes.
  EXPECT_TRUE(check_relay_request(req, "own.example:21117", offered, t0 + seconds(9999)).ok());

  // The relay server is still the own one, so the uuid alone causes this refusal. The space
  // counts, which makes the length 8.
  req.uuid = "bad uuid";
  EXPECT_EQ(check_relay_request(req, "own.example", offered, t0).error(), "invalid relay uuid (length 8)");
}

TEST(ControlPermissions, LookupAndOverride) {
  using P = ControlPermission;
  // Each permission takes two bits of the mask, keyboard the lowest two. 2 allows and 1 forbids; 0
  // and 3 express no override and leave the local setting in charge.
  EXPECT_EQ(control_permission_override(2, P::kKeyboard), true);
  EXPECT_EQ(control_permission_override(1, P::kKeyboard), false);
  EXPECT_EQ(control_permission_override(3, P::kKeyboard), std::nullopt);
  EXPECT_EQ(control_permission_override(0, P::kKeyboard), std::nullopt);
  // Bit 24 is the low bit of pair 24 / 2 = 12, the one of privacy mode. The loop below proves that
  // the pairs 0 to 11 do not see it.
  const uint64_t privacy_forbidden = uint64_t{1} << 24;
  EXPECT_EQ(control_permission_override(privacy_forbidden, P::kPrivacyMode), false);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(control_permission_override(privacy_forbidden, static_cast<P>(k)), std::nullopt) << k;
  // Index 31 reads bits 62 and 63, the last pair of the mask. Index 32 would need a shift by 64,
  // which is undefined in C++ for a 64-bit value, so it has to be caught and give 0.
  EXPECT_EQ(control_permission_value(~uint64_t{0}, 31), 3u);
  EXPECT_EQ(control_permission_value(~uint64_t{0}, 32), 0u);
  EXPECT_EQ(control_permission_option(P::kTunnel), "enable-tunnel");
  EXPECT_EQ(control_permission_option(P::kRemoteConfigModification), "allow-remote-config-modification");
}

TEST(ControlPermissions, HonouredOnlyFromTheVerifiedLink) {
  kmr::PunchHole ph;
  // With the field absent there is nothing to honour even on a verified link, which differs from a
  // present mask of 0.
  EXPECT_EQ(trusted_control_permissions(ph.control_permissions, RendezvousLink::kKeyVerified), std::nullopt);
  ph.control_permissions.mut().permissions = 2;
  EXPECT_EQ(trusted_control_permissions(ph.control_permissions, RendezvousLink::kKeyVerified), 2u);
  // The same mask of 2 that counted on the verified link is ignored here, so the kind of link
  // decides and not the content.
  EXPECT_EQ(trusted_control_permissions(ph.control_permissions, RendezvousLink::kUnauthenticated), std::nullopt);
}

TEST(BadDatagram, LoggedAsTruncatedHexAndRateGated) {
  BadDatagramLog gate;
  const SteadyTime t0{seconds(50)};
  std::vector<uint8_t> big(200, 0xab);
  auto first = gate.log(big, t0);
  ASSERT_TRUE(first);
  std::string hex;
  // 64 of the 200 bytes are printed, that is 128 hex digits; the true size follows in brackets.
  for (int i = 0; i < 64; ++i) hex += "ab";
  EXPECT_EQ(*first, "Non-protobuf message bytes received: " + hex + "... (200 bytes)");
  // Refused calls give no text but are counted, and they do not restart the wait: 10 seconds after
  // the first line the next one is due.
  EXPECT_FALSE(gate.log(big, t0 + seconds(1)));
  EXPECT_FALSE(gate.log(big, t0 + seconds(9)));
  auto later = gate.log(std::vector<uint8_t>{0x01, 0x02}, t0 + seconds(10));
  ASSERT_TRUE(later);
  // x3 stands for the two datagrams held back at seconds 1 and 9 plus this one.
  EXPECT_EQ(*later, "Non-protobuf message bytes received: 0102 (x3)");
}

// ---- Server key exchange, device side ----

class ServerKeyExchange : public ::testing::Test {
 protected:
  // The server's long-term signing pair. The device is given only the public half and checks each
  // offer against it.
  std::array<uint8_t, 32> server_sign_pk{};
  std::array<uint8_t, 64> server_sign_sk{};
  // The server's key pair for one exchange. Tests may change eph_pk before they build an offer,
  // because sign() and params() read it at the time of the call.
  std::array<uint8_t, 32> eph_pk{}, eph_sk{};
  DeterministicRandom rng{5};

  // Fixed seeds give the same keys on every run, so a failing case can be repeated.
  void SetUp() override {
    std::array<uint8_t, 32> seed{};
    seed.fill(0x42);
    crypto_sign_seed_keypair(server_sign_pk.data(), server_sign_sk.data(), seed.data());
    seed.fill(0x43);
    crypto_box_seed_keypair(eph_pk.data(), eph_sk.data(), seed.data());
    // X25519 ignores the top bit of the last byte, which is why the bit can carry a mark without
    // changing the key that both sides compute.
    eph_pk[31] &= 0x7f;  // without the "parameters mandatory" mark unless a test sets it
  }
  // crypto_sign puts its 64-byte signature in front of the message, so a signed 32-byte key is 96
  // bytes long.
  Bytes sign(std::span<const uint8_t> m) const {
    std::vector<uint8_t> out(crypto_sign_BYTES + m.size());
    unsigned long long len = 0;
    crypto_sign(out.data(), &len, m.data(), m.size(), server_sign_sk.data());
    return Bytes(std::move(out));
  }
  // The signed body is the label followed by the serialized parameters. The label ties the
  // signature to this one purpose; passing another one builds a body with a valid signature that
  // must still be refused.
  Bytes params(std::span<const uint8_t> pk, uint32_t version, std::string_view label = kKeyExchangeParamsLabel) const {
    kmr::KeyExchangeParams p;
    p.pk = Bytes(pk);
    p.version = version;
    std::string body(label);
    body += p.write_to_bytes().value().to_string();
    return sign(Bytes::from_string(body).span());
  }
  // The version field of the offer is not covered by a signature of its own. signed_params repeats
  // it under the signature, which is how a changed version is noticed.
  kmr::RendezvousMessage offer(uint32_t version, Bytes signed_params = {}) const {
    kmr::KeyExchange kx;
    kx.keys.push_back(sign(eph_pk));
    kx.version = version;
    kx.signed_params = std::move(signed_params);
    kmr::RendezvousMessage m;
    m.set_key_exchange(std::move(kx));
    return m;
  }
  std::string error_of(const kmr::RendezvousMessage& m) {
    auto r = answer_server_key_exchange(server_sign_pk, m, rng);
    return r.ok() ? "ok" : r.error();
  }
};

TEST_F(ServerKeyExchange, AnswersAndTheServerOpensTheKey) {
  for (uint32_t version : {0u, 1u, 7u}) {
    auto r = answer_server_key_exchange(server_sign_pk, offer(version), rng);
    ASSERT_TRUE(r.ok()) << r.error();
    const kmr::KeyExchange& answer = r->reply.key_exchange();
    ASSERT_EQ(answer.keys.size(), 2u);
    // The answer uses the lower of the offered version and 1: 7 is answered with 1, and 0 stays 0.
    EXPECT_EQ(answer.version, version != 0 ? 1u : 0u);
    EXPECT_EQ(r->install.version, answer.version);
    EXPECT_TRUE(r->install.initiator);
    EXPECT_EQ(Bytes(r->install.local_public.data(), 32), answer.keys[0]);
    // The server opens the sealed key with its ephemeral secret.
    std::array<uint8_t, 32> opened{};
    // Opening needs the nonce that was used for sealing, and the device seals with all zeros. 48
    // bytes are the 32-byte key plus the 16-byte tag of crypto_box.
    std::array<uint8_t, crypto_box_NONCEBYTES> nonce{};
    ASSERT_EQ(answer.keys[1].size(), 48u);
    ASSERT_EQ(crypto_box_open_easy(opened.data(), answer.keys[1].data(), 48, nonce.data(), answer.keys[0].data(),
                                   eph_sk.data()),
              0);
    // Both ends must hold the same key now, otherwise the first sealed message after the handshake
    // could not be read.
    EXPECT_EQ(Secret32(opened), r->install.key);
  }
}

TEST_F(ServerKeyExchange, FailureTexts) {
  kmr::RendezvousMessage two = offer(1);
  two.mut_key_exchange().keys.push_back(Bytes::from_hex("00"));  // the second entry is garbage, never verified
  EXPECT_EQ(error_of(two), "Handshake failed: invalid key exchange message");
  EXPECT_EQ(error_of(kmr::RendezvousMessage()), "Handshake failed: invalid key exchange message");

  kmr::RendezvousMessage forged = offer(1);
  std::vector<uint8_t> k = forged.key_exchange().keys[0].to_vector();
  // Byte 3 lies within the 64 signature bytes, so the key itself is intact and only the signature
  // check can fail.
  k[3] ^= 1;
  forged.mut_key_exchange().keys[0] = Bytes(std::move(k));
  EXPECT_EQ(error_of(forged), "Signature mismatch in key exchange");

  kmr::RendezvousMessage short_key = offer(1);
  // Signed correctly, so the message gets past the signature check and is stopped by the length of
  // 31.
  short_key.mut_key_exchange().keys[0] = sign(std::vector<uint8_t>(31, 1));
  EXPECT_EQ(error_of(short_key), "Wrong their public length in key exchange");

  EXPECT_EQ(error_of(offer(1, params(eph_pk, 1))), "ok");
  // The signature over these parameters is valid, but they say version 0 while the offer says 1.
  // The next case does the same with a different public key.
  EXPECT_EQ(error_of(offer(1, params(eph_pk, 0))), "Key exchange version or public key does not match its signature");
  EXPECT_EQ(error_of(offer(1, params(std::vector<uint8_t>(32, 9), 1))),
            "Key exchange version or public key does not match its signature");
  EXPECT_EQ(error_of(offer(1, params(eph_pk, 1, "WRONG-LABEL"))), "Missing or invalid signed key exchange parameters");
  // Ten signed bytes with no parameters behind them: a valid signature alone does not make a body
  // acceptable.
  EXPECT_EQ(error_of(offer(1, sign(Bytes::from_string("VELTRANO-K").span()))),
            "Missing or invalid signed key exchange parameters");

  // Without the mark an offer lacking signed parameters is accepted, as the first test of this
  // fixture shows. With it, leaving them out must fail, so they cannot be stripped on the way.
  eph_pk[31] |= 0x80;  // the server marks signed parameters as mandatory
  EXPECT_EQ(error_of(offer(1)), "Missing or invalid signed key exchange parameters");
  EXPECT_EQ(error_of(offer(1, params(eph_pk, 1))), "ok");
}

TEST_F(ServerKeyExchange, ServerKeyIsStrictBase64Of32Bytes) {
  char b64[64];
  // 32 bytes become 44 characters including one "=" of padding. The bad list removes that padding,
  // doubles it, adds text after it, and has "AAAA", which is valid base64 but only 3 bytes.
  sodium_bin2base64(b64, sizeof b64, server_sign_pk.data(), 32, sodium_base64_VARIANT_ORIGINAL);
  const std::string good = b64;
  auto key = decode_rendezvous_server_key(good);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(*key, server_sign_pk);
  for (const std::string& bad : {std::string(), std::string("not base64!"), std::string("AAAA"),
                                 good.substr(0, good.size() - 1), good + "=", good + "AAAA"}) {
    auto k = decode_rendezvous_server_key(bad);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error(), "Handshake failed: invalid public key from rendezvous server");
  }
}

// PunchHoleResponse.pk as the requester reads it: signed by the server, for the
// wanted id, with a 32-byte key; anything else gives no trusted key.
TEST_F(ServerKeyExchange, PeerKeyFromTheServersSignature) {
  // Builds what the server would sign for a peer. The key bytes are all 5, so the accepted key can
  // be compared with a constant.
  auto signed_idpk = [&](std::string id, size_t pk_len) {
    kmr::IdPk idpk;
    idpk.id = std::move(id);
    idpk.pk = Bytes(std::vector<uint8_t>(pk_len, 5));
    return sign(idpk.write_to_bytes().value().span());
  };
  PublicKey32 other_pk{};
  std::array<uint8_t, 64> other_sign_sk{};
  std::array<uint8_t, 32> seed{};
  seed.fill(0x44);
  crypto_sign_seed_keypair(other_pk.data(), other_sign_sk.data(), seed.data());

  auto good = verified_peer_key(signed_idpk("123456789", 32), server_sign_pk, "123456789");
  ASSERT_TRUE(good);
  PublicKey32 fives{};
  fives.fill(5);
  EXPECT_EQ(*good, fives);
  struct Case {
    const char* name;
    Bytes signed_pk;
    PublicKey32 server;
    const char* wanted;
  };
  Bytes tampered = signed_idpk("123456789", 32);
  std::vector<uint8_t> t = tampered.to_vector();
  // Index 70 is past the 64 signature bytes and therefore changes the signed content, the
  // counterpart to the damaged signature in the test of the failure texts.
  t[70] ^= 1;
  const Case cases[] = {
      {"another server's signature", signed_idpk("123456789", 32), other_pk, "123456789"},
      {"another peer's id", signed_idpk("987654321", 32), server_sign_pk, "123456789"},
      {"a 31-byte key", signed_idpk("123456789", 31), server_sign_pk, "123456789"},
      {"tampered", Bytes(std::move(t)), server_sign_pk, "123456789"},
      {"empty", Bytes(), server_sign_pk, "123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a line logged by an earlier case cannot satisfy this
    // one.
    kmr_common::log::ScopedCapture logs;
    EXPECT_FALSE(verified_peer_key(c.signed_pk, c.server, c.wanted));
    EXPECT_TRUE(logs.contains("Handshake failed: invalid public key from rendezvous server"));
  }
}

TEST(Discovery, HostnameAndAnswers) {
  EXPECT_EQ(discovery_hostname("MyMac"), "mymac");
  EXPECT_EQ(discovery_hostname(""), "unknown");
  // The name is compared without regard to case, since "localhost" would tell other machines
  // nothing about this one.
  EXPECT_EQ(discovery_hostname("LocalHost"), "unknown");
  kmr::PeerDiscovery d;
  d.cmd = "pong";
  d.id = "123456789";
  EXPECT_TRUE(accept_discovery_answer(d));
  // IDs need not be all digits; a letter in front is accepted too.
  d.id = "a12345";
  EXPECT_TRUE(accept_discovery_answer(d));
  d.cmd = "ping";
  EXPECT_FALSE(accept_discovery_answer(d));
  d.cmd = "pong";
  d.id = "bad id!";
  kmr_common::log::ScopedCapture logs;
  EXPECT_FALSE(accept_discovery_answer(d));
  EXPECT_TRUE(logs.lines().empty());  // the run counts them and tells them once
}

TEST(HealthCheck, TimeoutAndProxyAnswers) {
  // The limit is one and a half periods and still counts as in time: 30000 gives 45000, and only
  // 45001 is late.
  EXPECT_FALSE(health_check_timed_out(90000, kDefaultHealthCheckPeriodMs));
  EXPECT_TRUE(health_check_timed_out(90001, kDefaultHealthCheckPeriodMs));
  EXPECT_FALSE(health_check_timed_out(45000, 30000));
  EXPECT_TRUE(health_check_timed_out(45001, 30000));
  EXPECT_FALSE(health_check_timed_out(1, 1));  // 1.5 periods, not one rounded down
  EXPECT_TRUE(health_check_timed_out(2, 1));
  kmr::RendezvousMessage m;
  m.mut_http_proxy_response().status = 200;
  EXPECT_EQ(http_proxy_result(m).value().status, 200);
  // The status is still 200 from above, so a filled error text takes precedence over a good
  // status.
  m.mut_http_proxy_response().error = "upstream down";
  EXPECT_EQ(http_proxy_result(m).error(), "TCP proxy error: upstream down");
  EXPECT_EQ(http_proxy_result(kmr::RendezvousMessage()).error(), "Unexpected response from TCP proxy");
}

}  // namespace
}  // namespace marivolte::protocol
