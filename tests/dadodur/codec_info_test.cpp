/*
 * Pins down how codec entries are ranked and how they travel as JSON. Ranking reduces a list to at
 * most one entry per format, with the software entries as a fixed reference. The JSON tests feed
 * the readers accepted and refused texts, then write records and read them back, so reader and
 * writer are held to the same form. The reader is strict about the fields of a codec entry but
 * lenient about absent top-level fields.
 */
#include "dadodur/codec_info.hpp"

#include <gtest/gtest.h>

namespace dadodur {
namespace {

// Leaves mc_name empty, as it also is in entries read from JSON, so whole records can be compared
// with ==.
CodecInfo info(std::string name, DataFormat f, int32_t prio, int dev = kHwDeviceNone) {
  return CodecInfo{std::move(name), std::nullopt, f, prio, dev};
}

TEST(CodecInfoPriority, LowestWinsAndFirstAmongEquals) {
  // Both have priority 0, so the position in the list decides and a wins.
  auto a = info("a", DataFormat::H265, 0), b = info("b", DataFormat::H265, 0);
  EXPECT_EQ(CodecInfo::prioritized({a, b}).h265, a);
  // The middle entry has the lowest value, 0 against 3 and 1, so taking the first or the last
  // would fail.
  auto x = info("x", DataFormat::H264, 3), y = info("y", DataFormat::H264, 0), z = info("z", DataFormat::H264, 1);
  auto r = CodecInfo::prioritized({x, y, z});
  EXPECT_EQ(r.h264, y);
  EXPECT_FALSE(r.h265 || r.vp8 || r.vp9 || r.av1);
  auto empty = CodecInfo::prioritized({});
  EXPECT_FALSE(empty.h264 || empty.h265 || empty.vp8 || empty.vp9 || empty.av1);
}

TEST(CodecInfoPriority, SoftEntries) {
  auto s = CodecInfo::soft();
  EXPECT_EQ(s.h264, info("h264", DataFormat::H264, 3));
  EXPECT_EQ(s.h265, info("hevc", DataFormat::H265, 3));
  EXPECT_FALSE(s.vp8 || s.vp9 || s.av1);
}

TEST(CodecInfoJson, Readable) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Keys may come in any order with unknown ones among them, and an entry may be an array in field
  // order. 3000000000 is refused because it exceeds 2147483647, the largest int32_t.
  const Case cases[] = {
      {R"([{"name":"h264","format":"H264","priority":3,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}])", true},
      {R"([{"hwdevice":"AV_HWDEVICE_TYPE_VAAPI","priority":-1,"format":"H265","name":"x","extra":[1,{}]}])", true},
      {R"([["h264","H264",0,"AV_HWDEVICE_TYPE_NONE"]])", true},
      {R"([{"name":"h264","format":"H264","priority":3}])", false},                                  // no hwdevice
      {R"([{"name":"h264","format":"h264","priority":3,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}])", false},  // format
      {R"([{"name":"a","format":"H264","priority":3000000000,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}])", false},
      {R"([{"name":"a","name":"b","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}])", false},
      {R"([{"name":"a","format":"H264","priority":1.5,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}])", false},
      {R"([["h264","H264",0]])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(codec_infos_from_json(c.text).ok(), c.ok) << c.text;
}

TEST(CodecInfoJson, McNameIsNotWritten) {
  CodecInfo c = info("h264", DataFormat::H264, 0);
  c.mc_name = "c2.mc";
  auto back = codec_infos_from_json(codec_infos_to_json({c}));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->at(0).mc_name);
  EXPECT_EQ(codec_infos_to_json({c}),
            R"([{"name":"h264","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}])")
      << "keys in field order";
}

TEST(DaDodurConfigJson, RoundTripAndForms) {
  DaDodurConfig c{4, {info("libx264", DataFormat::H264, 1)},
                  {info("h264", DataFormat::H264, 3), info("hevc", DataFormat::H265, 3)}};
  const std::string compact = dadodur_config_to_json(c, false);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(compact.rfind(R"({"signature":4,"ram_encode":[)", 0), 0u) << compact;
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  const std::string pretty = dadodur_config_to_json(c, true);
  EXPECT_EQ(pretty.rfind("{\n  \"signature\": 4,\n  \"ram_encode\": [\n    {", 0), 0u) << pretty;
  EXPECT_EQ(dadodur_config_from_json(compact).value(), c);
  EXPECT_EQ(dadodur_config_from_json(pretty).value(), c);
}

TEST(DaDodurConfigJson, Reader) {
  struct Case {
    const char* text;
    bool ok;
  };
  // An empty object reads as the defaults, but an entry inside a list must be whole. The signature
  // takes unsigned integers, so both -1 and 1.0 are refused.
  const Case cases[] = {
      {"{}", true},
      {R"({"signature":7,"ram_encode":[],"zzz":null})", true},
      {"", false},
      {"{", false},
      {R"({"signature":1,"signature":2})", false},
      {R"({"signature":-1})", false},
      {R"({"signature":1.0})", false},
      {R"({"ram_encode":[{"name":"a"}]})", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dadodur_config_from_json(c.text).ok(), c.ok) << c.text;
  auto partial = dadodur_config_from_json(R"({"ram_encode":[["a","H265",0,"AV_HWDEVICE_TYPE_NONE"]]})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->signature, 0u);
  EXPECT_EQ(partial->ram_encode.size(), 1u);
  EXPECT_TRUE(partial->ram_decode.empty());
}

}  // namespace
}  // namespace dadodur
