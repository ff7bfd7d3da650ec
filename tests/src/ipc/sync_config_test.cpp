// The configuration-sync payload: lenient members, strict shape, the TOML value form.
#include "ipc/sync_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ipc/data.hpp"

namespace marivolte::ipc {
namespace {

using K = IpcDecodeErrorKind;
using kmr_common::config::KeyPair;
using kmr_common::config::TomlValue;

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
  p.first.id = "123";
  p.first.key_pair = KeyPair({1, 2}, {3});
  p.first.keys_confirmed = {{"rs", true}};
  p.second.nat_type = -1;
  p.second.trusted_devices = "td";
  p.second.socks = Socks5Server{"h:1", "u", "p"};
  p.second.options = {{"a", "b"}};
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
  EXPECT_EQ(p.first.id, "");
  EXPECT_EQ(p.first.enc_id, "e");
  EXPECT_FALSE(p.first.key_confirmed);
  EXPECT_TRUE(p.first.key_pair.secret_key.empty());
  EXPECT_TRUE(p.first.keys_confirmed.empty());
  EXPECT_EQ(p.second.nat_type, 0);
  EXPECT_EQ(p.second.serial, 0);
  EXPECT_EQ(p.second.unlock_pin, "1");
  EXPECT_EQ(p.second.options, (std::map<std::string, std::string>{{"a", "2"}}));

  // Records as arrays of their values; a short array leaves the rest at defaults.
  p = pair_of(read_pair(R"(["i","e"])", R"(["rs",7])"));
  EXPECT_EQ(p.first.id, "i");
  EXPECT_EQ(p.second.nat_type, 7);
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
  EXPECT_EQ(p.second.socks, (Socks5Server{"h", "", ""}));
  auto d = deserialize_ipc_data(R"({"t":"Socks","c":{"x":1,"password":"p","proxy":7}})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<data::Socks>(d.value()).value, (Socks5Server{"", "", "p"}));
}

TEST(SyncConfig, TrustedDevicesV2KeepsTheTomlValueForm) {
  const toml::table inner{{"z", 1}};
  toml::array arr_of_table;
  arr_of_table.push_back(inner);
  const toml::table table{{"t", inner},
                          {"b", "s"},
                          {"a", 1.0},
                          {"l", arr_of_table},
                          {"d", toml::date_time{toml::date{1979, 5, 27}, toml::time{7, 32, 0}, toml::time_offset{}}}};
  SyncConfigPair p;
  p.second.trusted_devices_v2 = TomlValue(table);
  std::string text = serialize_ipc_data(data::SyncConfig{Box<SyncConfigPair>{p}});
  // Plain values by key, then arrays holding tables, then tables; floats keep a fraction.
  EXPECT_NE(text.find(R"("trusted_devices_v2":{"a":1.0,"b":"s","d":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},"l":[{"z":1}],"t":{"z":1}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(pair_of(deserialize_ipc_data(text)), p);
  EXPECT_FALSE(pair_of(read_pair("{}", R"({"trusted_devices_v2":null})")).second.trusted_devices_v2);
}

TEST(SyncConfig, AValueTheReceiverCouldNotReadIsNeverSent) {
  auto message_with = [](const toml::node& v) {
    SyncConfigPair p;
    p.second.trusted_devices_v2 = TomlValue(v);
    p.first.password = "secret";
    return data::SyncConfig{Box<SyncConfigPair>{p}};
  };
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
    auto r = try_serialize_ipc_data(message_with(toml::value<double>(bad)));
    EXPECT_FALSE(r.ok()) << bad;
    // The plain writer puts null in its place, never a half-written pair.
    EXPECT_EQ(serialize_ipc_data(message_with(toml::value<double>(bad))), R"({"t":"SyncConfig","c":null})");
  }

  // Nesting up to the reader's budget goes through and back; one more level is refused.
  toml::array v;
  v.push_back(0);
  for (int i = 1; i < kMaxTomlValueDepth; ++i) {
    toml::array outer;
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  auto deepest = try_serialize_ipc_data(message_with(v));
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  EXPECT_EQ(pair_of(deserialize_ipc_data(*deepest)).second.trusted_devices_v2, TomlValue(v));
  toml::array too_deep;
  too_deep.push_back(std::move(v));
  EXPECT_FALSE(try_serialize_ipc_data(message_with(too_deep)).ok());
}

}  // namespace
}  // namespace marivolte::ipc
