// The fake servers behave as the mediator tests will rely on: scripted UDP
// answers, requests pushed to the registered peer, relay pairing.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <poll.h>

#include "kmr_common/transport/addr_mangle.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/webrtc/signalling.hpp"
#include "link_fixture.hpp"
#include "rendezvous_link/secure_link.hpp"
#include "tests/fakes/relay_server/fake_relay_server.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace marivolte::rendezvous_link {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::testing::run;
using veltrano::fakes::FakeRelayServer;
using veltrano::fakes::FakeRendezvousServer;

// Gives these tests a suite name of their own; the fixture supplies io_, which the run helpers
// drive.
class FakesTest : public testing::LinkFixture {};

// Waits at most ms milliseconds. False covers both the timeout and a failed poll. True means that
// some event is pending, so the following receive may still report an error.
bool readable(udp::socket& s, int ms) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Sends one datagram and waits for one answer. Silence, a receive error and bytes that do not
// parse all come back as nullopt, so a caller can check that no usable answer came but not why.
std::optional<kmr::RendezvousMessage> udp_exchange(udp::socket& s, const udp::endpoint& to,
                                                   const kmr::RendezvousMessage& m) {
  auto bytes = m.write_to_bytes();
  s.send_to(asio::buffer(bytes->data(), bytes->size()), to);
  std::array<uint8_t, 2048> buf{};
  boost::system::error_code ec;
  udp::endpoint from;
  // Bounded: a silent answer shows up as nothing readable in time.
  if (!readable(s, 300)) return std::nullopt;
  // The overload with an error code is used so that a failed receive ends in nullopt and does not
  // throw out of the test.
  const size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  if (ec) return std::nullopt;
  auto r = kmr::RendezvousMessage::parse_from_bytes(kmr_common::Bytes(buf.data(), n));
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

TEST_F(FakesTest, UdpRegistrationGetsTheScriptedAnswersAndPushesReachThePeer) {
  auto s = FakeRendezvousServer::start();
  ASSERT_TRUE(s.ok()) << s.error();
  auto& server = **s;
  // Scripted answers are used up in order: silence first, then a response asking for the key. When
  // the script is empty the server answers by itself, which is what the third exchange sees.
  server.script_register_peer({std::nullopt, FakeRendezvousServer::register_peer_response(true)});
  server.script_register_pk(
      {FakeRendezvousServer::register_pk_response(kmr::RegisterPkResponse::Result::UUID_MISMATCH, 0)});
  // Port 0 lets the system pick a free one, so tests can run side by side. The same socket is used
  // throughout, as the server pushes to the address the registration came from.
  udp::socket sock(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), server.port());

  kmr::RendezvousMessage reg;
  reg.mut_register_peer().id = "123456789";
  EXPECT_FALSE(udp_exchange(sock, to, reg).has_value()) << "first answer is silence";
  auto second = udp_exchange(sock, to, reg);
  ASSERT_TRUE(second && second->has_register_peer_response());
  EXPECT_TRUE(second->register_peer_response().request_pk);
  auto third = udp_exchange(sock, to, reg);
  ASSERT_TRUE(third && third->has_register_peer_response());
  EXPECT_FALSE(third->register_peer_response().request_pk);

  kmr::RendezvousMessage pk;
  pk.mut_register_pk().id = "123456789";
  auto pk_answer = udp_exchange(sock, to, pk);
  ASSERT_TRUE(pk_answer && pk_answer->has_register_pk_response());
  EXPECT_EQ(pk_answer->register_pk_response().result, kmr::RegisterPkResponse::Result::UUID_MISMATCH);

  // Pushed without a request: the server has to remember the sender of the registrations to find
  // this socket.
  kmr::RendezvousMessage punch;
  punch.mut_punch_hole().relay_server = "relay.test:21117";
  ASSERT_TRUE(server.push(punch));
  std::array<uint8_t, 2048> buf{};
  udp::endpoint from;
  ASSERT_TRUE(readable(sock, 5000));
  const size_t n = sock.receive_from(asio::buffer(buf), from);
  auto got = kmr::RendezvousMessage::parse_from_bytes(kmr_common::Bytes(buf.data(), n));
  ASSERT_TRUE(got.ok() && got->has_punch_hole());
  EXPECT_EQ(got->punch_hole().relay_server, "relay.test:21117");
  // Three register_peer and one register_pk. The one answered with silence is counted too, while
  // the push, which went the other way, is not.
  EXPECT_EQ(server.received().size(), 4u);
}

TEST_F(FakesTest, RecvSkipsOneStrayKeyExchangeButNotTwo) {
  // One acceptor serves both rounds; each round opens a new connection, so leftovers of the first
  // cannot reach the second.
  asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
  for (int stray : {1, 2}) {
    SCOPED_TRACE(stray);
    asio::ip::tcp::socket accepted(io_);
    bool got = false;
    // The accept is started before the client connects. Its handler writes to accepted and got,
    // which both belong to this round.
    acc.async_accept(accepted, [&](boost::system::error_code ec) { got = !ec; });
    auto c = run(io_, kmr_common::FramedStream::connect("127.0.0.1:" + std::to_string(acc.local_endpoint().port()),
                                                        std::nullopt, 5000));
    ASSERT_TRUE(c.ok());
    // The client may finish connecting before the accept handler has run, so io_ is driven on
    // until the flag is set and the socket can be moved.
    ASSERT_TRUE(kmr_common::testing::run_until(io_, [&] { return got; }));
    kmr_common::Stream client(std::move(c).value());
    kmr_common::Stream server(*kmr_common::FramedStream::from_socket(std::move(accepted)));
    kmr::RendezvousMessage kx;
    kx.mut_key_exchange().version = 1;
    kmr::RendezvousMessage answer;
    answer.mut_test_nat_response().port = 9;
    // The stray messages go out before the answer, on the same connection, so the client must get
    // past them to reach it.
    for (int i = 0; i < stray; ++i) ASSERT_TRUE(run(io_, server.send(kx)).ok());
    ASSERT_TRUE(run(io_, server.send(answer)).ok());
    auto r = run(io_, recv_rendezvous_message_timeout(client, 5000));
    // With one stray message the reader skips it and returns the answer. With two it gives up at
    // the second, although the answer is already on its way.
    EXPECT_EQ(r.has_value(), stray == 1);
  }
}

TEST_F(FakesTest, TcpRegistrationHeartbeatsAndPushesOverTheSealedLink) {
  auto s = FakeRendezvousServer::start();
  ASSERT_TRUE(s.ok()) << s.error();
  auto& server = **s;
  server.script_register_pk({FakeRendezvousServer::register_pk_response(kmr::RegisterPkResponse::Result::NOT_DEPLOYED, 0)});
  auto c = run(io_, kmr_common::FramedStream::connect(server.address(), std::nullopt, 5000));
  ASSERT_TRUE(c.ok());
  kmr_common::Stream link(std::move(c).value());
  // The exchange checks the server against key_base64 and must come first: what follows on this
  // link is sealed, as the last check of the test confirms.
  ASSERT_TRUE(run(io_, secure_connection(link, server.key_base64(), false)).ok());

  kmr::RendezvousMessage pk;
  pk.mut_register_pk().id = "123456789";
  ASSERT_TRUE(run(io_, link.send(pk)).ok());
  auto answer = run(io_, recv_rendezvous_message_timeout(link, 5000));
  ASSERT_TRUE(answer && answer->has_register_pk_response());
  EXPECT_EQ(answer->register_pk_response().result, kmr::RegisterPkResponse::Result::NOT_DEPLOYED);

  // An empty frame is the heartbeat. It goes out raw because it carries no message.
  ASSERT_TRUE(run(io_, link.send_raw(kmr_common::Bytes())).ok());
  auto beat = run(io_, link.next_timeout(5000));
  ASSERT_TRUE(beat.ok() && beat->has_value());
  EXPECT_TRUE((*beat)->empty()) << "a heartbeat is answered with an empty frame";

  kmr::RendezvousMessage fetch;
  fetch.mut_fetch_local_addr().relay_server = "relay.test";
  // The server now pushes over this TCP link, since the registration arrived on it.
  ASSERT_TRUE(server.push(fetch));
  auto pushed = run(io_, recv_rendezvous_message_timeout(link, 5000));
  ASSERT_TRUE(pushed && pushed->has_fetch_local_addr());

  // Each byte has the top bit set, so the first number of a protobuf message never ends and
  // parsing must fail.
  const uint8_t junk[] = {0xff, 0xff, 0xff};
  ASSERT_TRUE(run(io_, link.send_raw(kmr_common::Bytes(junk, sizeof junk))).ok());
  // A valid message after the junk shows that the server keeps the link open and goes on reading.
  kmr::RendezvousMessage local;
  local.mut_local_addr().id = "123456789";
  ASSERT_TRUE(run(io_, link.send(local)).ok());
  // Three are recorded: the registration, the junk and this message. The heartbeat and the key
  // exchange are not among them. Waiting is needed as the server handles them on its own time.
  ASSERT_TRUE(server.wait_until([&] { return server.received().size() == 3; }));
  const auto got = server.received();
  // Unparsable input is kept as raw bytes without a message, so tests can look at what was sent.
  EXPECT_FALSE(got[1].message.has_value());
  EXPECT_EQ(got[1].raw.size(), 3u);
  ASSERT_TRUE(got[2].message && got[2].message->has_local_addr());
  for (const auto& r : got) EXPECT_TRUE(r.secured);
}

// Devices are kept by their ID: a request reaches the device it names and
// nobody else, an ID nobody registered is answered ID_NOT_EXIST, and the
// device's WebRTC answer reaches the requester only while that is on.
TEST_F(FakesTest, RequestsReachTheDeviceTheyNameAndAnUnknownIdDoesNotExist) {
  auto s = FakeRendezvousServer::start();
  ASSERT_TRUE(s.ok()) << s.error();
  auto& server = **s;
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), server.port());
  udp::socket first(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket second(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The pairs hold pointers because a socket cannot be copied into the list.
  for (auto [sock, id] : {std::pair{&first, "111111111"}, std::pair{&second, "222222222"}}) {
    kmr::RendezvousMessage reg;
    reg.mut_register_peer().id = id;
    // Waiting for each answer makes sure that both devices are known to the server before anyone
    // asks for them.
    ASSERT_TRUE(udp_exchange(*sock, to, reg).has_value());
  }
  // Like udp_exchange but without sending, for messages the server starts by itself.
  auto gets = [&](udp::socket& sock, int ms = 3000) -> std::optional<kmr::RendezvousMessage> {
    std::array<uint8_t, 4096> buf{};
    if (!readable(sock, ms)) return std::nullopt;
    udp::endpoint from;
    const size_t n = sock.receive_from(asio::buffer(buf), from);
    auto m = kmr::RendezvousMessage::parse_from_bytes(kmr_common::Bytes(buf.data(), n));
    if (!m.ok()) return std::nullopt;
    return std::move(m).value();
  };
  auto c = run(io_, kmr_common::FramedStream::connect(server.address(), std::nullopt, 5000));
  ASSERT_TRUE(c.ok());
  kmr_common::Stream requester(std::move(c).value());
  // Sends the request only. Who receives something because of it is checked by each caller.
  auto ask = [&](const char* id) {
    kmr::RendezvousMessage req;
    req.mut_punch_hole_request().id = id;
    EXPECT_TRUE(run(io_, requester.send(req)).ok());
  };

  // The first registered is asked for although the second registered last.
  ask("111111111");
  // Kept for later: its socket_addr names the requester, and the device must return it with its
  // answer.
  auto punch = gets(first);
  ASSERT_TRUE(punch && punch->has_punch_hole());
  // Silence can only be shown by waiting a while, here 200 milliseconds.
  EXPECT_FALSE(readable(second, 200));
  ask("222222222");
  ASSERT_TRUE(gets(second).has_value());
  EXPECT_FALSE(readable(first, 200));

  ask("333333333");
  auto none = run(io_, recv_rendezvous_message_timeout(requester, 5000));
  ASSERT_TRUE(none && none->has_punch_hole_response());
  // The address must be empty, because a filled one would make the response read as success
  // whatever the failure code says.
  EXPECT_TRUE(none->punch_hole_response().socket_addr.empty());
  EXPECT_EQ(none->punch_hole_response().failure, kmr::PunchHoleResponse::Failure::ID_NOT_EXIST);
  EXPECT_FALSE(readable(first, 100) || readable(second, 100));

  for (const bool routed : {true, false}) {
    SCOPED_TRACE(routed ? "answer routed" : "answer not routed");
    server.set_webrtc_answer_routed(routed);
    kmr::RendezvousMessage sent;
    // This address is how the server finds the requester's connection again for a message that
    // comes in by UDP from the device.
    sent.mut_punch_hole_sent().socket_addr = punch->punch_hole().socket_addr;
    sent.mut_punch_hole_sent().id = "111111111";
    sent.mut_punch_hole_sent().webrtc_sdp_answer = "the-answer";
    auto bytes = sent.write_to_bytes();
    // Sent from the registered socket, so the port decoded below can be compared with its own.
    first.send_to(asio::buffer(bytes->data(), bytes->size()), to);
    auto r = run(io_, recv_rendezvous_message_timeout(requester, 5000));
    ASSERT_TRUE(r && r->has_punch_hole_response());
    EXPECT_EQ(kmr_common::AddrMangle::decode(r->punch_hole_response().socket_addr.span()).port,
              first.local_endpoint().port());
    // With routing off the response itself still arrives with the device's address; just the
    // WebRTC part is left empty.
    EXPECT_EQ(r->punch_hole_response().webrtc_sdp_answer, routed ? "the-answer" : "");
  }
}

// As a relay server: no key exchange, the first frame is the RequestRelay,
// its licence_key must be the relay's key, equal uuids are paired and their
// bytes spliced untouched.
TEST_F(FakesTest, RelayPairsEqualUuidsWithItsKeyAndSplicesTheirBytes) {
  auto relay = FakeRelayServer::start();
  ASSERT_TRUE(relay.ok()) << relay.error();
  // Connects and sends the request as first frame. It uses EXPECT and not ASSERT because an ASSERT
  // returns without a value, which a lambda returning a stream does not allow.
  auto open_side = [&](std::string_view uuid, const std::string& key) {
    auto c = run(io_, kmr_common::FramedStream::connect((*relay)->address(), std::nullopt, 5000));
    EXPECT_TRUE(c.ok());
    kmr_common::Stream s(std::move(c).value());
    kmr::RendezvousMessage req;
    req.mut_request_relay().uuid = std::string(uuid);
    req.mut_request_relay().licence_key = key;
    EXPECT_TRUE(run(io_, s.send(req)).ok());
    return s;
  };
  // A wrong key is turned away: the connection ends, and pairs with nobody.
  auto stranger = open_side("u-1", "not-the-key");
  auto refused = run(io_, stranger.next_timeout(5000));
  // A closed connection can show up as an error or as a result without a frame, depending on how
  // it ended. Both count as refused.
  EXPECT_TRUE(!refused.ok() || !refused->has_value());

  // The side with u-2 connects between the two with u-1, so pairing by order of arrival would join
  // the wrong ones. The refused stranger also used u-1 and must not have been kept waiting.
  auto a = open_side("u-1", (*relay)->key_base64());
  auto other = open_side("u-2", (*relay)->key_base64());
  auto b = open_side("u-1", (*relay)->key_base64());
  // Waits until both sides are joined, so that the first bytes already have a place to go.
  ASSERT_TRUE((*relay)->wait_until_paired(1));
  ASSERT_TRUE(run(io_, a.send_bytes(kmr_common::Bytes::from_string("hello"))).ok());
  auto got = run(io_, b.next_timeout(5000));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->view(), "hello");
  // Still one pair: the side with u-2 has no partner.
  EXPECT_EQ((*relay)->paired(), 1u);
  // Four requests for one pair, as the refused one is recorded as well.
  EXPECT_EQ((*relay)->requests().size(), 4u);
  // The text is searched for and not compared, since the relay's record can hold more than the
  // payload alone.
  EXPECT_NE((*relay)->spliced().find("hello"), std::string::npos);
}

// WebRTC signalling: a candidate passes only between the requester that made
// the offer (its connection, naming the device) and the device (its address,
// naming that requester), under the offer's session key, while the requester
// is connected. Everything else is dropped and counted.
TEST_F(FakesTest, IceCandidatesPassOnlyBetweenTheSidesOfOneWebRtcAttempt) {
  auto s = FakeRendezvousServer::start();
  ASSERT_TRUE(s.ok()) << s.error();
  auto& server = **s;
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), server.port());
  udp::socket device(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  kmr::RendezvousMessage pk;
  pk.mut_register_pk().id = "123456789";
  // The device registers by UDP, and the answer is awaited so the later request finds it.
  ASSERT_TRUE(udp_exchange(device, to, pk).has_value());
  auto device_gets = [&]() -> std::optional<kmr::RendezvousMessage> {
    std::array<uint8_t, 4096> buf{};
    if (!readable(device, 3000)) return std::nullopt;
    udp::endpoint from;
    const size_t n = device.receive_from(asio::buffer(buf), from);
    auto m = kmr::RendezvousMessage::parse_from_bytes(kmr_common::Bytes(buf.data(), n));
    if (!m.ok()) return std::nullopt;
    return std::move(m).value();
  };
  auto open = [&](const char* local_ip) {
    auto c = run(io_, kmr_common::FramedStream::connect(server.address(),
                                                        kmr_common::SocketAddr::parse(std::string(local_ip) + ":0"), 5000));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    kmr_common::Stream link(std::move(c).value());
    EXPECT_TRUE(run(io_, secure_connection(link, server.key_base64(), false)).ok());
    return link;
  };
  // The two directions fill different fields: the requester names the device by id and leaves the
  // address empty, the device names the requester by address and leaves the id empty. A failed
  // ASSERT in here ends only this lambda and not the test.
  auto send_ice = [&](kmr_common::Stream& link, std::string id, kmr_common::Bytes addr, std::string key,
                      std::string candidate) {
    kmr::RendezvousMessage m;
    auto& ic = m.mut_ice_candidate();
    ic.id = std::move(id);
    ic.socket_addr = std::move(addr);
    ic.session_key = std::move(key);
    ic.candidate = std::move(candidate);
    ASSERT_TRUE(run(io_, link.send(m)).ok());
  };

  const std::string sdp = "v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\n";
  // The session key is the fingerprint line of the offer, so the description needs one; without it
  // the optional would be empty.
  const std::string key = *kmr_common::webrtc::sdp_fingerprint(sdp);
  // Held in an optional so that the connection can be closed in the middle of the test with
  // reset().
  std::optional<kmr_common::Stream> requester(open("127.0.0.1"));
  kmr::RendezvousMessage req;
  req.mut_punch_hole_request().id = "123456789";
  // The offer in the request is what starts an attempt at the server and sets the key its
  // candidates must carry.
  req.mut_punch_hole_request().webrtc_sdp_offer = kmr_common::webrtc::make_endpoint("offer", sdp, false);
  ASSERT_TRUE(run(io_, requester->send(req)).ok());
  auto punch = device_gets();
  ASSERT_TRUE(punch && punch->has_punch_hole());
  // The device knows the requester only by this address, so it is saved for the candidates going
  // back.
  const kmr_common::Bytes requester_addr = punch->punch_hole().socket_addr;

  send_ice(*requester, "123456789", {}, key, "from-requester");
  auto fwd = device_gets();
  // The candidate reaches the device on its UDP socket, though the requester sent it over TCP.
  ASSERT_TRUE(fwd && fwd->has_ice_candidate());
  EXPECT_EQ(fwd->ice_candidate().candidate, "from-requester");
  EXPECT_EQ(fwd->ice_candidate().session_key, key);
  // The mangled form varies per encoding: the address it names is the same.
  EXPECT_EQ(kmr_common::AddrMangle::decode(fwd->ice_candidate().socket_addr.span()).to_string(),
            kmr_common::AddrMangle::decode(requester_addr.span()).to_string());

  auto device_link = open("127.0.0.1");  // the device's candidate connection
  // This link has a different port than the device's UDP socket but the same IP address, and the
  // candidate is accepted, so the port does not matter for recognising the device.
  send_ice(device_link, "", requester_addr, key, "from-device");
  auto back = run(io_, recv_rendezvous_message_timeout(*requester, 5000));
  ASSERT_TRUE(back && back->has_ice_candidate());
  EXPECT_EQ(back->ice_candidate().candidate, "from-device");
  EXPECT_EQ(back->ice_candidate().session_key, key);

  auto stranger = open("127.0.0.2");
  // An address of the right machine with the wrong port, to show that a requester is matched by
  // more than its IP address.
  const kmr_common::Bytes elsewhere = kmr_common::AddrMangle::encode(*kmr_common::SocketAddr::parse("127.0.0.1:9"));
  struct Drop {
    const char* what;
    // Pointers into streams owned by the test. Those into requester end with the reset() below,
    // after the loop has finished.
    kmr_common::Stream* from;
    std::string id;
    kmr_common::Bytes addr;
    std::string key;
    std::string candidate;
  };
  // Each entry differs in one point from a candidate that was forwarded above, so each drop has a
  // single cause.
  const Drop drops[] = {
      {"another session key", &*requester, "123456789", {}, "sha-256 00:11", "c"},
      {"another device", &*requester, "999999999", {}, key, "c"},
      {"no candidate", &*requester, "123456789", {}, key, ""},
      {"device names another requester", &device_link, "", elsewhere, key, "c"},
      {"device, another session key", &device_link, "", requester_addr, "sha-256 00:11", "c"},
      {"a stranger as the requester", &stranger, "123456789", {}, key, "c"},
      {"a stranger as the device", &stranger, "", requester_addr, key, "c"},
  };
  size_t dropped = 0;
  for (const Drop& d : drops) {
    SCOPED_TRACE(d.what);
    send_ice(*d.from, d.id, d.addr, d.key, d.candidate);
    ++dropped;
    // The count is awaited before the next candidate goes out. Checking only the total at the end
    // would not show which case had been let through.
    EXPECT_TRUE(server.wait_until([&] { return server.ice_dropped() == dropped; }));
  }
  // The attempt ends with its requester's connection: a late candidate is dropped.
  EXPECT_EQ(server.webrtc_attempts(), 1u);
  requester.reset();
  // The server notices the closed connection a little later. Without this wait the late candidate
  // could arrive while the attempt still exists.
  ASSERT_TRUE(server.wait_until([&] { return server.webrtc_attempts() == 0; }));
  send_ice(device_link, "", requester_addr, key, "after-close");
  // Key and address are the ones that worked before, so the ended attempt is the only reason for
  // the drop.
  EXPECT_TRUE(server.wait_until([&] { return server.ice_dropped() == dropped + 1; }));
  // The two are "from-requester" and "from-device"; none of the later candidates added to them.
  EXPECT_EQ(server.ice_forwarded(), 2u);
  EXPECT_FALSE(readable(device, 300)) << "nothing else reached the device";
}

}  // namespace
}  // namespace marivolte::rendezvous_link
