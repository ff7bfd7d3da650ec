/*
 * Checks how one video format is agreed on for all connected peers. The tests feed updates (a
 * peer's decoding abilities, a VP9-only peer, a removal, a plain check) into a negotiation built
 * on fake options, memory size and hardware, then read back the chosen format, the usable set and
 * the log text. A large table covers the choice itself; the later tests cover removal, fallback,
 * 4:4:4 and this machine's own encoding and decoding abilities. Log lines and text forms are
 * compared literally, so a change of wording fails here.
 */
#include "variz/common/negotiation.hpp"

#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"
#include "tests/variz/codec_fakes.hpp"

namespace variz {
namespace {

using Prefer = kmr::SupportedDecoding::PreferCodec;
constexpr uint64_t kGiB = 1ull << 30;

// Filled by position in the order vp8, av1, h264, h265. VP9 has no flag because decoding() sets it
// for every peer; an empty {} means a peer that decodes everything.
struct Abilities {
  bool vp8 = true, av1 = true, h264 = true, h265 = true;
};

// Builds what a peer reports about itself. The i444 field is set even when both flags are false,
// so it prints as Some(...) and not as None.
kmr::SupportedDecoding decoding(Abilities a, Prefer prefer = Prefer::Auto, kmr::Chroma chroma = kmr::Chroma::I420,
                                bool i444_vp9 = false, bool i444_av1 = false) {
  kmr::SupportedDecoding d;
  d.ability_vp9 = 1;
  d.ability_vp8 = a.vp8;
  d.ability_av1 = a.av1;
  d.ability_h264 = a.h264;
  d.ability_h265 = a.h265;
  d.prefer = prefer;
  d.prefer_chroma = chroma;
  kmr::CodecAbility i444;
  i444.vp9 = i444_vp9;
  i444.av1 = i444_av1;
  d.i444.set(i444);
  return d;
}

class Negotiation : public ::testing::Test {
 protected:
  MemoryCodecOptions options;
  testing::FakeSystemInfo sys;
  testing::FakeHw hw;
  // Declared last because it is built from the three members above. Tests change options and hw
  // after this point and expect the next call to notice, so the negotiation has to read them when
  // asked and not keep early copies.
  CodecNegotiation neg{options, sys, hw};
};

struct Peer {
  int32_t id;
  std::optional<kmr::SupportedDecoding> decoding;  // none: logged in without one
};

struct NegotiationCase {
  std::string name;
  std::vector<Peer> peers;
  // "N" takes H264 and H265 out of the usable set even when hw_encoders lists them; an empty value
  // leaves them in.
  std::string enable_dadodur;
  // "N" stops AV1 from being picked automatically, yet it stays usable and a peer that prefers it
  // still gets it.
  std::string av1_test;
  // Decides between the software formats when no preference does: up to and including 4 GiB gives
  // VP8, a single byte more gives VP9 or AV1. A usable hardware H265 wins even at 4 GiB.
  uint64_t memory;
  std::set<CodecFormat> hw_encoders;
  CodecFormat expected;
  Abilities usable;  // vp8, av1, h264, h265
};

// Each row gets its own options, fakes and negotiation, so no peer or setting leaks into the next
// row, and only the state after the last peer is compared.
TEST_F(Negotiation, ChoosesOneFormatForAllPeers) {
  const Abilities all{}, none{false, false, false, false}, no_av1{true, false, true, true};
  const std::set<CodecFormat> both = {CodecFormat::H264, CodecFormat::H265};
  // In the tie row, peers 7 and 3 cast one vote each and 7 arrives first, so picking by arrival
  // would give AV1; the lower id 3 makes it VP8. In the last row a third peer without VP8 empties
  // the usable set, so the VP8 vote is dropped and VP9, which all three decode, is left.
  std::vector<NegotiationCase> cases = {
      {"no peers", {}, "", "", 16 * kGiB, both, CodecFormat::VP9, none},
      {"one peer without decodings", {{1, std::nullopt}, {2, decoding(all)}}, "", "", 16 * kGiB, both,
       CodecFormat::VP9, none},
      {"H264 wanted, hardware off", {{1, decoding(all, Prefer::H264)}}, "N", "", 16 * kGiB, both, CodecFormat::AV1,
       {true, true, false, false}},
      {"H264 wanted, hardware on", {{1, decoding(all, Prefer::H264)}}, "", "", 16 * kGiB, both, CodecFormat::H264,
       all},
      {"H264 wanted, no such encoder", {{1, decoding(all, Prefer::H264)}}, "", "", 16 * kGiB, {CodecFormat::H265},
       CodecFormat::H265, {true, true, false, true}},
      {"H265 beats the rest", {{1, decoding(all)}}, "", "", 4 * kGiB, both, CodecFormat::H265, all},
      {"AV1 failed its test", {{1, decoding(all)}}, "N", "N", 16 * kGiB, {}, CodecFormat::VP9,
       {true, true, false, false}},
      {"AV1 failed its test, small machine", {{1, decoding(all)}}, "N", "N", 4 * kGiB, {}, CodecFormat::VP8,
       {true, true, false, false}},
      {"AV1 preferred despite its test", {{1, decoding(all, Prefer::AV1)}}, "N", "N", 16 * kGiB, {}, CodecFormat::AV1,
       {true, true, false, false}},
      {"VP8 at exactly 4 GiB", {{1, decoding(no_av1)}}, "N", "", 4 * kGiB, {}, CodecFormat::VP8,
       {true, false, false, false}},
      {"VP9 at 4 GiB plus a byte", {{1, decoding(no_av1)}}, "N", "", 4 * kGiB + 1, {}, CodecFormat::VP9,
       {true, false, false, false}},
      {"AV1 at 4 GiB plus a byte", {{1, decoding(all)}}, "N", "", 4 * kGiB + 1, {}, CodecFormat::AV1,
       {true, true, false, false}},
      {"tie goes to the lowest connection id", {{7, decoding(all, Prefer::AV1)}, {3, decoding(all, Prefer::VP8)}},
       "N", "", 16 * kGiB, {}, CodecFormat::VP8, {true, true, false, false}},
      {"majority wins", {{1, decoding(all, Prefer::VP8)}, {2, decoding(all, Prefer::AV1)},
       {3, decoding(all, Prefer::AV1)}}, "N", "", 16 * kGiB, {}, CodecFormat::AV1, {true, true, false, false}},
      {"unknown preference counts as Auto", {{1, decoding(all, static_cast<Prefer>(42))}}, "N", "N", 16 * kGiB, {},
       CodecFormat::VP9, {true, true, false, false}},
      {"VP8 preferred but not decodable by all", {{1, decoding(all, Prefer::VP8)}, {2, decoding(no_av1)},
       {3, decoding({false, false, false, false})}}, "N", "", 16 * kGiB, {}, CodecFormat::VP9, none},
  };
  for (const auto& c : cases) {
    MemoryCodecOptions opts;
    opts.set_option("enable-dadodur", c.enable_dadodur);
    opts.set_option("av1-test", c.av1_test);
    testing::FakeSystemInfo s;
    s.total = c.memory;
    testing::FakeHw h;
    h.encoders = c.hw_encoders;
    CodecNegotiation n(opts, s, h);
    // Gives the row without peers a usable set to look at, since before its first update a
    // negotiation has none.
    n.update(EncodingUpdate::check());
    for (const auto& p : c.peers) {
      n.update(p.decoding ? EncodingUpdate::update(p.id, *p.decoding) : EncodingUpdate::new_only_vp9(p.id));
    }
    EXPECT_EQ(n.negotiated_codec(), c.expected) << c.name << ": got " << codec_format_name(n.negotiated_codec());
    auto usable = n.usable_encoding();
    ASSERT_TRUE(usable.has_value()) << c.name;
    EXPECT_EQ(usable->vp8, c.usable.vp8) << c.name;
    EXPECT_EQ(usable->av1, c.usable.av1) << c.name;
    EXPECT_EQ(usable->h264, c.usable.h264) << c.name;
    EXPECT_EQ(usable->h265, c.usable.h265) << c.name;
    EXPECT_FALSE(usable->i444.has()) << c.name;
  }
}

TEST_F(Negotiation, RemovingTheLastPeerResetsAndLogsOnlyTheUpdate) {
  options.set_option("av1-test", "Y");
  EXPECT_FALSE(neg.usable_encoding().has_value());
  kmr_common::log::ScopedCapture cap;
  neg.update(EncodingUpdate::update(5, decoding({}, Prefer::Auto)));
  EXPECT_EQ(neg.negotiated_codec(), CodecFormat::AV1);
  EXPECT_TRUE(cap.contains("usable: vp8=true, av1=true, h264=false, h265=false"));
  EXPECT_TRUE(cap.contains("connection count: 1, used preference: Auto, encoder: AV1"));

  // Opened after the first update so that it counts the lines of the two removals alone. Two lines
  // for two removals leave no room for the usable and connection count pair that the update above
  // logged.
  kmr_common::log::ScopedCapture after;
  neg.update(EncodingUpdate::remove(5));
  neg.update(EncodingUpdate::remove(99));  // unknown ids are ignored
  EXPECT_EQ(neg.negotiated_codec(), CodecFormat::VP9);
  ASSERT_EQ(after.lines().size(), 2u);
  EXPECT_EQ(after.lines()[0].message, "update:Remove(5)");
  // The set is still present after the last peer has left, but cleared; that differs from the
  // missing value at the start of the test.
  EXPECT_FALSE(neg.usable_encoding()->vp8);
}

TEST_F(Negotiation, UpdateTextForm) {
  EXPECT_EQ(encoding_update_text(EncodingUpdate::update(3, decoding({true, false, false, false}, Prefer::VP8,
                                                                    kmr::Chroma::I444, true, false))),
            "Update(3, SupportedDecoding { ability_vp9: 1, ability_h264: 0, ability_h265: 0, prefer: VP8, "
            "ability_vp8: 1, ability_av1: 0, i444: Some(CodecAbility { vp8: false, vp9: true, av1: false, "
            "h264: false, h265: false }), prefer_chroma: I444 })");
  EXPECT_EQ(encoding_update_text(EncodingUpdate::new_only_vp9(4)), "NewOnlyVP9(4)");
  EXPECT_EQ(encoding_update_text(EncodingUpdate::check()), "Check");
  // A default-made value has no i444 at all, which prints as None.
  EXPECT_EQ(supported_decoding_text(kmr::SupportedDecoding{}),
            "SupportedDecoding { ability_vp9: 0, ability_h264: 0, ability_h265: 0, prefer: Auto, ability_vp8: 0, "
            "ability_av1: 0, i444: None, prefer_chroma: I420 }");
}

TEST_F(Negotiation, FallbackFollowsTheEncoderInUse) {
  hw.encoders = {CodecFormat::H265};
  neg.update(EncodingUpdate::update(1, decoding({})));
  ASSERT_EQ(neg.negotiated_codec(), CodecFormat::H265);
  EncoderCfg vp9 = VpxEncoderConfig{1920, 1080, 1.0f, VpxVideoCodecId::VP9, {}};
  {
    kmr_common::log::ScopedCapture cap;
    neg.set_fallback(vp9);
    EXPECT_TRUE(cap.contains("codec fallback: H265 -> VP9"));
  }
  EXPECT_EQ(neg.negotiated_codec(), CodecFormat::VP9);
  kmr_common::log::ScopedCapture cap;
  // Falling back to the format already in use is not a change and logs nothing.
  neg.set_fallback(vp9);
  EXPECT_EQ(cap.lines().size(), 0u);
  // The format follows from the encoder's name, and it is taken although the fake hardware lists
  // H265 alone: a fallback reports what is running and is not checked against that list.
  neg.set_fallback(HwRamEncoderConfig{"h264_vaapi", {}, 1920, 1080, 1.0f, {}});
  EXPECT_EQ(neg.negotiated_codec(), CodecFormat::H264);
}

// Each peer must both prefer I444 and decode it in the codec asked about, so one peer can veto.
// VP8 and H264 fail here although peers 1 and 2 want 4:4:4.
TEST_F(Negotiation, I444OnlyWhenEveryPeerWantsAndDecodesIt) {
  EncoderCfg vp9 = VpxEncoderConfig{1920, 1080, 1.0f, VpxVideoCodecId::VP9, {}};
  EncoderCfg vp8 = VpxEncoderConfig{1920, 1080, 1.0f, VpxVideoCodecId::VP8, {}};
  EncoderCfg av1 = AomEncoderConfig{1920, 1080, 1.0f, {}};
  EncoderCfg hwc = HwRamEncoderConfig{"h264_vaapi", {}, 1920, 1080, 1.0f, {}};
  EXPECT_FALSE(neg.use_i444(vp9));  // no peers
  neg.update(EncodingUpdate::update(1, decoding({}, Prefer::Auto, kmr::Chroma::I444, true, true)));
  neg.update(EncodingUpdate::update(2, decoding({}, Prefer::Auto, kmr::Chroma::I444, true, false)));
  EXPECT_TRUE(neg.use_i444(vp9));
  EXPECT_FALSE(neg.use_i444(av1));  // peer 2 cannot decode AV1 4:4:4
  EXPECT_FALSE(neg.use_i444(vp8));
  EXPECT_FALSE(neg.use_i444(hwc));
  neg.update(EncodingUpdate::update(3, decoding({}, Prefer::Auto, kmr::Chroma::I420, true, true)));
  EXPECT_FALSE(neg.use_i444(vp9));  // peer 3 prefers 4:2:0
}

TEST_F(Negotiation, SupportedEncodingOfThisMachine) {
  hw.encoders = {CodecFormat::H264};
  // Asked without any update before it: the answer depends on the machine and the options, not on
  // peers.
  auto e = neg.supported_encoding();
  EXPECT_TRUE(e.h264);
  EXPECT_FALSE(e.h265);
  EXPECT_TRUE(e.vp8);
  EXPECT_TRUE(e.av1);
  ASSERT_TRUE(e.i444.has());
  EXPECT_TRUE(e.i444.get().vp9 && e.i444.get().av1);
  EXPECT_FALSE(e.i444.get().vp8 || e.i444.get().h264 || e.i444.get().h265);
  // The second answer must follow the changed option, so the first one may not be cached.
  options.set_option("enable-dadodur", "N");
  EXPECT_FALSE(neg.supported_encoding().h264);
}

TEST(SupportedDecodings, AbilitiesPreferenceAndFailedFormats) {
  MemoryCodecOptions options;
  testing::FakeHw hw;
  hw.decoders = {CodecFormat::H264, CodecFormat::H265};
  auto d = supported_decodings(std::nullopt, false, std::nullopt, {}, options, hw);
  EXPECT_EQ((std::vector<int>{d.ability_vp8, d.ability_vp9, d.ability_av1, d.ability_h264, d.ability_h265}),
            (std::vector<int>{1, 1, 1, 1, 1}));
  EXPECT_EQ(d.prefer, Prefer::Auto);
  EXPECT_EQ(d.prefer_chroma, kmr::Chroma::I420);
  EXPECT_TRUE(d.i444.get().vp9 && d.i444.get().av1 && !d.i444.get().h264);

  // Formats in the failed list are reported as 0 even though the hardware decodes H265 and VP9 was
  // 1 above; H264, not listed, keeps its 1.
  d = supported_decodings("123", true, 7, {CodecFormat::VP9, CodecFormat::H265}, options, hw);
  EXPECT_EQ(d.ability_vp9, 0);
  EXPECT_EQ(d.ability_h265, 0);
  EXPECT_EQ(d.ability_h264, 1);

  struct PrefCase {
    std::string option;
    Prefer prefer;
  };
  // Names match in lower case only: "VP8" falls back to Auto just as an empty option does. Each
  // round overwrites the same peer's option.
  for (auto c : {PrefCase{"vp8", Prefer::VP8}, PrefCase{"vp9", Prefer::VP9}, PrefCase{"av1", Prefer::AV1},
                 PrefCase{"h264", Prefer::H264}, PrefCase{"h265", Prefer::H265}, PrefCase{"VP8", Prefer::Auto},
                 PrefCase{"", Prefer::Auto}}) {
    options.set_peer_option("123", "codec-preference", c.option);
    EXPECT_EQ(supported_decodings("123", false, std::nullopt, {}, options, hw).prefer, c.prefer) << c.option;
  }
  options.set_peer_option("123", "i444", "Y");
  EXPECT_EQ(supported_decodings("123", false, std::nullopt, {}, options, hw).prefer_chroma, kmr::Chroma::I444);
  // Without a peer id no peer settings are read.
  EXPECT_EQ(supported_decodings("", false, std::nullopt, {}, options, hw).prefer_chroma, kmr::Chroma::I420);

  testing::FakeHw none;
  d = supported_decodings(std::nullopt, false, std::nullopt, {}, options, none);
  EXPECT_EQ(d.ability_h264, 0);
  EXPECT_EQ(d.ability_h265, 0);
}

}  // namespace
}  // namespace variz
