#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/webrtc/fragments.hpp"
#include "kmr_common/transport/webrtc/ice_servers.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/transport/webrtc/signalling.hpp"

namespace kmr_common::webrtc {
namespace {

std::string b64(std::string_view text) {
  return config::base64_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

const IceServer kLoopbackStun{{"stun:127.0.0.9:9"}, {}, {}};

struct IceCase {
  std::string option;
  std::vector<std::string> urls;  // accepted, after any built-in entry
  bool builtin_first;
  std::string warning;  // expected log text, or empty
};

// Names the case by its option text in test names and failures.
void PrintTo(const IceCase& c, std::ostream* os) { *os << '"' << c.option << '"'; }

class IceServersTest : public ::testing::TestWithParam<IceCase> {};

TEST_P(IceServersTest, ParsesEntry) {
  const IceCase& c = GetParam();
  log::ScopedCapture logs;
  auto servers = parse_ice_servers(c.option, kLoopbackStun);
  std::vector<std::string> urls;
  for (size_t i = c.builtin_first ? 1 : 0; i < servers.size(); ++i) urls.push_back(servers[i].urls.at(0));
  ASSERT_FALSE(servers.empty());
  EXPECT_EQ(servers.front() == kLoopbackStun, c.builtin_first) << c.option;
  EXPECT_EQ(urls, c.urls) << c.option;
  if (c.warning.empty()) {
    EXPECT_EQ(logs.count("Ignoring"), 0u) << c.option;
  } else {
    EXPECT_TRUE(logs.contains(c.warning)) << c.option;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeTable, IceServersTest,
    ::testing::Values(
        IceCase{"", {}, true, ""},
        IceCase{"stun:127.0.0.1", {"stun:127.0.0.1:3478"}, false, ""},
        IceCase{" STUN:127.0.0.1:3479 ", {"stun:127.0.0.1:3479"}, false, ""},
        IceCase{"stun://127.0.0.1:19302/path?q#f", {"stun:127.0.0.1:19302"}, false, ""},
        IceCase{"stun:[::1]:3480", {"stun:[::1]:3480"}, false, ""},
        IceCase{"stun:[::1]", {"stun:[::1]:3478"}, false, ""},
        IceCase{"stun:[::1]x", {"stun:[::1]:3478"}, false, ""},
        IceCase{"stun:[::1]:notaport", {"stun:[::1]:3478"}, false, ""},
        IceCase{"stun:[::1", {}, true, ""},
        IceCase{"stun:::1:3478", {}, true, "Ignoring ICE server ::1:3478: bracket IPv6 literals as [addr]:port"},
        IceCase{"stun:host:99999", {}, true, "Ignoring ICE server host:99999: invalid port"},
        IceCase{"stun:host:+80", {"stun:host:80"}, false, ""},
        IceCase{"stun::80", {"stun::80:3478"}, false, ""},
        IceCase{"http://127.0.0.1:80,,not a url", {}, true, ""},
        IceCase{"sip:127.0.0.1,stun:", {}, true, ""},
        IceCase{"stun:127.0.0.1:3478?transport=udp#f", {"stun:127.0.0.1:3478"}, false, ""},
        IceCase{"turn:127.0.0.1:3478", {},
                true, "Ignoring TURN server without credentials: turn:127.0.0.1:3478 (use turn://user:pass@host:port)"},
        IceCase{"turn://u:p@127.0.0.1:3478,stuns:127.0.0.1:5349",
                {"turn:127.0.0.1:3478", "stuns:127.0.0.1:5349"}, false, ""},
        IceCase{"turns://u%40x:p@127.0.0.1", {"turns:127.0.0.1:3478"}, true, ""}));

TEST(IceServers, CredentialsAreDecodedAndTurnIsDetected) {
  auto servers = parse_ice_servers("turns://u%40x:p%3A@127.0.0.1", kLoopbackStun);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1].username, "u@x");
  EXPECT_EQ(servers[1].credential, "p:");
  EXPECT_TRUE(has_turn_server(servers));
  EXPECT_FALSE(has_turn_server(parse_ice_servers("stun:127.0.0.1", kLoopbackStun)));
  EXPECT_FALSE(has_turn_server(parse_ice_servers("turn:127.0.0.1:3478", kLoopbackStun)));
}

TEST(IceServers, BuiltinEntryHasFourServersWithTheirPorts) {
  const auto stun = default_stun_servers();
  ASSERT_EQ(stun.size(), 4u);
  const char* ports[] = {":3478", ":19302", ":3478", ":443"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(stun[i].ends_with(ports[i])) << stun[i];
    EXPECT_EQ("stun:" + stun[i], builtin_stun_server().urls[i]);
  }
}

// ------------------------------------------------------------ signalling

std::string decode(const std::string& endpoint) {
  auto r = parse_endpoint(endpoint);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : "";
}

TEST(Signalling, EndpointIsSortedCompactJsonInPaddedBase64) {
  EXPECT_EQ(make_endpoint("offer", "v=0\r\n", true), "webrtc://" + b64(R"({"sdp":"v=0\r\n","type":"offer"})"));
  EXPECT_EQ(decode(make_endpoint("answer", "v=0\r\n", false)), R"({"ice_policy":"all","sdp":"v=0\r\n","type":"answer"})");
  EXPECT_EQ(make_endpoint("offer", "", true), "webrtc://eyJzZHAiOiIiLCJ0eXBlIjoib2ZmZXIifQ==");
  EXPECT_TRUE(endpoint_allows_all_ice(make_endpoint("offer", "x", false)));
  EXPECT_FALSE(endpoint_allows_all_ice(make_endpoint("offer", "x", true)));
}

TEST(Signalling, CandidateLinesAreDroppedAndLinesEndInCrlf) {
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n\r\na=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\nm=application 9\n"
      "a=end-of-candidates\r\nlast";
  EXPECT_EQ(strip_candidate_lines(sdp), "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n\r\nm=application 9\r\nlast\r\n");
  EXPECT_EQ(decode(endpoint_from_description({"offer", sdp}, true)),
            R"({"sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n\r\nm=application 9\r\nlast\r\n","type":"offer"})");
}

TEST(Signalling, ParseEndpointErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"webrtc:/abc=", "Invalid WebRTC endpoint format"},
      {"webrtc://eyJ9", ""},
      {"webrtc://eyJ", "Failed to decode Base64 SDP"},        // padding missing
      {"webrtc://eyK=", "Failed to decode Base64 SDP"},       // non-zero leftover bits
      {"webrtc://ey J9", "Failed to decode Base64 SDP"},
      {"webrtc://" + b64("\xff\xfe"), "Failed to convert decoded bytes to UTF-8"},
      {"webrtc://" + b64("\xed\xa0\x80"), "Failed to convert decoded bytes to UTF-8"},  // surrogate
      {"webrtc://", ""},
      {"webrtc://" + std::string(65524, 'A'), ""},  // 65533 bytes: under the cap
      {"webrtc://" + std::string(65528, 'A'), "WebRTC endpoint too large: 65537 bytes"},
  };
  for (const auto& c : cases) {
    auto r = parse_endpoint(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  EXPECT_EQ(*parse_endpoint("webrtc://"), "");
  EXPECT_FALSE(endpoint_allows_all_ice("webrtc://"));
  EXPECT_FALSE(parse_description_json("").ok());
  EXPECT_TRUE(is_webrtc_endpoint("webrtc://"));
  EXPECT_FALSE(is_webrtc_endpoint("webrtc:/"));
}

TEST(Signalling, CandidateTextsRoundTrip) {
  CandidateInit c{"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", std::string("0"), std::nullopt, "abcd"};
  const std::string json = candidate_to_json(c);
  EXPECT_EQ(json, R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host","sdpMid":"0",)"
                  R"("sdpMLineIndex":null,"usernameFragment":"abcd"})");
  EXPECT_EQ(*parse_candidate_json(json), c);
  auto arr = parse_candidate_json(R"(["candidate:x", null, 3, null])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->sdp_mline_index, 3);

  const char* bad[] = {R"({"sdpMid":"0"})", R"({"candidate":"a","candidate":"b"})", R"({"candidate":"a"} x)",
                       R"({"candidate":"a","sdpMLineIndex":65536})", R"(["a", null, 0])", R"({"candidate":1})"};
  for (const char* b : bad) EXPECT_FALSE(parse_candidate_json(b).ok()) << b;
  EXPECT_EQ(parse_candidate_json(R"({"candidate":"a","candidate":"b"})").error(), "duplicate field `candidate`");
  EXPECT_EQ(parse_candidate_json(R"({"sdpMid":"0"})").error(), "missing field `candidate`");
  // At the cap a candidate parses; one byte over it is refused unread.
  const std::string head = R"({"candidate":")", tail = R"("})";
  const std::string at_cap = head + std::string(kMaxCandidateJsonBytes - head.size() - tail.size(), 'c') + tail;
  EXPECT_TRUE(parse_candidate_json(at_cap).ok());
  EXPECT_EQ(parse_candidate_json(at_cap + " ").error(), "WebRTC ICE candidate too large: 4097 bytes");
}

TEST(Signalling, FingerprintSessionLevelThenApplicationMedia) {
  struct Case {
    std::string sdp;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {"v=0\r\na=fingerprint:sha-256 AA\r\nm=application 9 x\r\na=fingerprint:sha-256 BB\r\n", "sha-256 AA"},
      {"v=0\r\na=fingerprint\r\nm=application 9 x\r\na=fingerprint:sha-256 BB\r\n", "sha-256 BB"},
      {"v=0\r\nm=audio 9 x\r\na=fingerprint:sha-256 CC\r\n", ""},
      {"v=0\r\nm=application 9 x\r\na=fingerprint\r\na=fingerprint:sha-256 DD\r\nm=application 9 y\r\n"
       "a=fingerprint:sha-256 EE\r\n",
       "sha-256 EE"},
  };
  for (const auto& c : cases) {
    auto r = sdp_fingerprint(c.sdp);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "SDP fingerprint attribute not found");
    } else {
      ASSERT_TRUE(r.ok()) << c.sdp;
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_FALSE(sdp_fingerprint("garbage").ok());
}

// ------------------------------------------------------------- fragments

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(Fragments, SplitAndReassembleAtTheEdges) {
  struct Case {
    size_t len;
    std::vector<size_t> sizes;  // message sizes, header included
  };
  const Case cases[] = {{0, {1}}, {1, {2}}, {60000, {60001}}, {60001, {60001, 2}},
                        {200000, {60001, 60001, 60001, 20001}}};
  for (const auto& c : cases) {
    const auto frame = pattern(c.len);
    Reassembler r(kMaxWebRtcFrame);
    std::vector<size_t> sizes;
    std::optional<Bytes> out;
    ASSERT_EQ(fragment_count(c.len), c.sizes.size());
    for (size_t i = 0; i < fragment_count(c.len); ++i) {
      auto frag = make_fragment(frame, i * kMaxFragmentPayload);
      sizes.push_back(frag.size());
      EXPECT_EQ(frag[0], i + 1 == c.sizes.size() ? kFragEnd : kFragMore);
      auto got = r.push(frag);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->has_value(), i + 1 == c.sizes.size());
      if (*got) out = **got;
    }
    EXPECT_EQ(sizes, c.sizes) << c.len;
    ASSERT_TRUE(out);
    EXPECT_EQ(out->to_vector(), frame) << c.len;
  }
}

TEST(Fragments, BadHeadersAndTheCapDropThePendingFrame) {
  Reassembler r(100);
  const std::vector<uint8_t> more{1, 9, 9};
  ASSERT_TRUE(r.push(more).ok());
  auto bad = r.push(std::vector<uint8_t>{2, 1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE");
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.push(std::vector<uint8_t>{1}).error(), "WebRTC FRAG_MORE fragment carries no payload");

  // A peer cannot make us buffer more than the limit, however it cuts the frame.
  std::vector<uint8_t> chunk(61, 5);
  chunk[0] = kFragMore;
  ASSERT_TRUE(r.push(chunk).ok());
  auto over = r.push(chunk);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "WebRTC reassembled message exceeded maximum frame size");
  EXPECT_EQ(r.pending(), 0u);
  // Short FRAG_MORE pieces from another sender still reassemble.
  ASSERT_TRUE(r.push(std::vector<uint8_t>{1, 'a'}).ok());
  auto end = r.push(std::vector<uint8_t>{0});
  ASSERT_TRUE(end.ok() && end->has_value());
  EXPECT_EQ((*end)->to_string(), "a");
}

}  // namespace
}  // namespace kmr_common::webrtc
