// The configuration-sync payload: lenient members, strict shape, the TOML value form.
#include "ipc/sync_config.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "ipc/data.hpp"

namespace marivolte::ipc {
namespace {

using K = IpcDecodeErrorKind;

const std::string kDefaultConfig =
    R"({"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}})";
const std::string kDefaultConfig2 =
    R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","socks":null,"options":{}})";

Decoded<Data> read_pair(const std::string& config, const std::string& config2) {
  return deserialize_ipc_data(R"({"t":"SyncConfig","c":[)" + config + "," + config2 + "]}");
}

SyncConfigPair pair_of(const Decoded<Data>& d) {
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message());
  if (!d.ok()) return {};
  const auto& sc = std::get<data::SyncConfig>(d.value()).value;
  EXPECT_TRUE(sc.has_value());
  return sc ? **sc : SyncConfigPair{};
}

TEST(SyncConfig, WritesEveryMemberButTheEmptyOptionalOnes) {
  SyncConfigPair p;
  p.config.id = "123";
  p.config.key_pair = {{1, 2}, {3}};
  p.config.keys_confirmed = {{"rs", true}};
  p.config2.nat_type = -1;
  p.config2.trusted_devices = "td";
  p.config2.socks = Socks5Server{"h:1", "u", "p"};
  p.config2.options = {{"a", "b"}};
  std::string text = serialize_ipc_data(data::SyncConfig{Box<SyncConfigPair>{p}});
  EXPECT_EQ(text,
            R"({"t":"SyncConfig","c":[{"id":"123","enc_id":"","password":"","salt":"","key_pair":[[1,2],[3]],)"
            R"("key_confirmed":false,"keys_confirmed":{"rs":true}},{"rendezvous_server":"","nat_type":-1,"serial":0,)"
            R"("unlock_pin":"","trusted_devices":"td","socks":{"proxy":"h:1","username":"u","password":"p"},)"
            R"("options":{"a":"b"}}]})");
  EXPECT_EQ(pair_of(deserialize_ipc_data(text)), p);
}

TEST(SyncConfig, UnreadableMembersTakeTheirDefaultsAndReadingGoesOn) {
  auto p = pair_of(read_pair(
      R"({"id":5,"enc_id":"e","key_confirmed":"true","key_pair":[[1],[2],[3]],"keys_confirmed":{"a":"yes"},"x":[[{}]]})",
      R"({"nat_type":"5","serial":2.0,"unlock_pin":"1","options":{"a":"1","a":"2"}})"));
  EXPECT_EQ(p.config.id, "");
  EXPECT_EQ(p.config.enc_id, "e");
  EXPECT_FALSE(p.config.key_confirmed);
  EXPECT_TRUE(p.config.key_pair.first.empty());
  EXPECT_TRUE(p.config.keys_confirmed.empty());
  EXPECT_EQ(p.config2.nat_type, 0);
  EXPECT_EQ(p.config2.serial, 0);
  EXPECT_EQ(p.config2.unlock_pin, "1");
  EXPECT_EQ(p.config2.options, (std::map<std::string, std::string>{{"a", "2"}}));

  // Records as arrays of their values; a short array leaves the rest at defaults.
  p = pair_of(read_pair(R"(["i","e"])", R"(["rs",7])"));
  EXPECT_EQ(p.config.id, "i");
  EXPECT_EQ(p.config2.nat_type, 7);
  EXPECT_EQ(pair_of(read_pair("{}", "[]")), SyncConfigPair{});
}

TEST(SyncConfig, RefusesTheWrongShape) {
  const std::pair<std::string, K> cases[] = {
      {R"({"t":"SyncConfig","c":[]})", K::kInvalidLength},
      {R"({"t":"SyncConfig","c":[{}]})", K::kInvalidLength},
      {"{\"t\":\"SyncConfig\",\"c\":[{},{},{}]}", K::kTrailingCharacters},
      {R"({"t":"SyncConfig","c":["x",{}]})", K::kInvalidType},
      {R"({"t":"SyncConfig","c":[{"salt":"a","salt":"b"},{}]})", K::kDuplicateField},
      {R"({"t":"SyncConfig","c":[[1,2,3,4,5,6,7,8],{}]})", K::kInvalidLength},
      {R"({"t":"SyncConfig","c":[{},{"socks":"p"}]})", K::kInvalidType},
      {R"({"t":"SyncConfig","c":[{},{"socks":["a","b","c","d"]}]})", K::kInvalidLength},
      {R"({"t":"SyncConfig","c":[{},{"trusted_devices_v2":[1,null]}]})", K::kInvalidValue},
      {R"({"t":"SyncConfig","c":[{},{"trusted_devices_v2":{"a":1,"a":2}}]})", K::kInvalidValue},
      {R"({"t":"SyncConfig","c":[{},{"trusted_devices_v2":9223372036854775808}]})", K::kInvalidValue},
  };
  for (const auto& [text, kind] : cases) {
    auto r = deserialize_ipc_data(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().kind, kind) << text << ": " << r.error().message();
  }
}

TEST(SyncConfig, SocksReadsFromAnObjectOrAShortArray) {
  auto p = pair_of(read_pair("{}", R"({"socks":["h"]})"));
  EXPECT_EQ(p.config2.socks, (Socks5Server{"h", "", ""}));
  auto d = deserialize_ipc_data(R"({"t":"Socks","c":{"x":1,"password":"p","proxy":7}})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<data::Socks>(d.value()).value, (Socks5Server{"", "", "p"}));
}

TEST(SyncConfig, TrustedDevicesV2KeepsTheTomlValueForm) {
  auto dt = TomlValue::date_time("1979-05-27T07:32:00Z");
  auto inner = TomlValue::table({{"z", TomlValue::integer(1)}}).value();
  auto arr_of_table = TomlValue::array({inner}).value();
  auto table = TomlValue::table({{"t", inner},
                                 {"b", TomlValue::string("s")},
                                 {"a", TomlValue::real(1).value()},
                                 {"l", arr_of_table},
                                 {"d", dt}})
                   .value();
  SyncConfigPair p;
  p.config2.trusted_devices_v2 = table;
  std::string text = serialize_ipc_data(data::SyncConfig{Box<SyncConfigPair>{p}});
  // Plain values by key, then arrays holding tables, then tables; floats keep a fraction.
  EXPECT_NE(text.find(R"("trusted_devices_v2":{"a":1.0,"b":"s","d":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},"l":[{"z":1}],"t":{"z":1}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(pair_of(deserialize_ipc_data(text)), p);
  EXPECT_FALSE(pair_of(read_pair("{}", R"({"trusted_devices_v2":null})")).config2.trusted_devices_v2);

  // No float that cannot be written, no nesting the reader would refuse.
  EXPECT_FALSE(TomlValue::real(std::nan("")).ok());
  EXPECT_FALSE(TomlValue::real(-INFINITY).ok());
  TomlValue v = TomlValue::integer(0);
  for (int i = 0; i < kMaxTomlValueDepth; ++i) v = TomlValue::array({v}).value();
  EXPECT_FALSE(TomlValue::array({v}).ok());
  p.config2.trusted_devices_v2 = v;
  EXPECT_EQ(pair_of(deserialize_ipc_data(serialize_ipc_data(data::SyncConfig{Box<SyncConfigPair>{p}}))), p);
}

}  // namespace
}  // namespace marivolte::ipc
