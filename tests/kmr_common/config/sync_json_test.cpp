// The JSON form of the settings records in the configuration sync.
#include "kmr_common/config/sync_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "config_fixture.hpp"

namespace kmr_common::config {
namespace {

constexpr std::string_view kDefaultMessage =
    R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,)"
    R"("keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","socks":null,)"
    R"("options":{}}]})";

std::string pair_text(std::string_view config, std::string_view config2 = "{}") {
  return "[" + std::string(config) + "," + std::string(config2) + "]";
}

Config read_config(std::string_view member_json) {
  auto r = deserialize_ipc_sync_config(pair_text(member_json));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() && r.value() ? r.value()->first : Config{};
}

Config2 read_config2(std::string_view member_json) {
  auto r = deserialize_ipc_sync_config(pair_text("{}", member_json));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() && r.value() ? r.value()->second : Config2{};
}

bool fails(std::string_view payload) { return !deserialize_ipc_sync_config(payload).ok(); }

TEST(SyncJson, DefaultPairWritesExactlyAndReadsBack) {
  auto text = sync_config_message(SyncPair{});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), kDefaultMessage);
  auto back = read_sync_config_message(text.value());
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back.value().has_value());
  EXPECT_EQ(back.value()->first, Config{});
  EXPECT_EQ(back.value()->second, Config2{});
}

// The pair names every member the reader filled with its default: absent,
// unreadable, or past the end of the array form.
TEST(SyncJson, DefaultedMembersAreRecorded) {
  using Names = std::vector<std::string>;
  const std::string full_config2 =
      R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"",)"
      R"("trusted_devices_v2":null,"socks":null,"options":{}})";
  struct Case {
    std::string payload;
    Names defaulted;
  };
  for (const Case& k : {
           Case{R"([{"id":"1","enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,)"
                R"("keys_confirmed":{}},)" + full_config2 + "]",
                {}},
           Case{pair_text(R"({"id":5,"password":"p","key_pair":[[1],[256]],"keys_confirmed":{"a":1}})", full_config2),
                {"id", "enc_id", "salt", "key_pair", "key_confirmed", "keys_confirmed"}},
           Case{pair_text(R"(["1","","","",[[],[]],false,{}])", R"(["",0,"x"])"),
                {"serial", "unlock_pin", "trusted_devices", "trusted_devices_v2", "socks", "options"}},
       }) {
    auto r = deserialize_ipc_sync_config(k.payload);
    ASSERT_TRUE(r.ok() && r.value()) << k.payload;
    EXPECT_EQ(r.value()->defaulted, k.defaulted) << k.payload;
  }
}

TEST(SyncJson, MemberOrderOfTheMessageDoesNotMatter) {
  const size_t c = kDefaultMessage.find("\"c\"");
  const std::string content = std::string(kDefaultMessage.substr(c, kDefaultMessage.size() - c - 1));
  const std::string reversed = "{" + content + ",\"t\":\"SyncConfig\"}";
  auto a = read_sync_config_message(kDefaultMessage);
  auto b = read_sync_config_message(reversed);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(a.value(), b.value());
  EXPECT_FALSE(read_sync_config_message(R"({"t":"SyncConfig","c":null,"c":null})").ok());
}

TEST(SyncJson, PayloadShape) {
  EXPECT_FALSE(deserialize_ipc_sync_config("null").value().has_value());
  for (auto bad : {"[]", "[{}]", "[{},{},{}]", "{}", "\"x\"", R"(["id",{}])", "[{},", "[{},{}] x"}) {
    EXPECT_TRUE(fails(bad)) << bad;
  }
  EXPECT_EQ(read_config("{}"), Config{});
  EXPECT_EQ(read_config("[]"), Config{});
  EXPECT_TRUE(fails(pair_text(R"([1,2,3,4,5,6,7,8])")));
}

TEST(SyncJson, RepeatedRecordKeyFails) {
  EXPECT_TRUE(fails(pair_text(R"({"salt":"a","salt":"b"})")));
  EXPECT_TRUE(fails(pair_text("{}", R"({"serial":1,"serial":1})")));
  // Inside a map the later entry wins; an unknown member is skipped whatever it holds.
  EXPECT_EQ(read_config2(R"({"options":{"a":"1","a":"2"}})").options.at("a"), "2");
  EXPECT_EQ(read_config(R"({"zz":[[{"x":[1,{"y":null}]}]],"salt":"s"})").salt, "s");
}

TEST(SyncJson, TolerantMembers) {
  struct Case {
    const char* json;
    int32_t nat_type;
  };
  for (auto c : {Case{R"({"nat_type":"5"})", 0}, Case{R"({"nat_type":2147483648})", 0},
                 Case{R"({"nat_type":2.0})", 0}, Case{R"({"nat_type":-1})", -1}}) {
    EXPECT_EQ(read_config2(c.json).nat_type, c.nat_type) << c.json;
  }
  Config c = read_config(R"({"id":5,"enc_id":"e","key_confirmed":"true","keys_confirmed":{"h":true,"g":"yes"}})");
  EXPECT_EQ(c.id, "");
  EXPECT_EQ(c.enc_id, "e");
  EXPECT_FALSE(c.key_confirmed);
  EXPECT_TRUE(c.keys_confirmed.empty());

  for (auto bad : {R"({"key_pair":[[1],[2],[3]]})", R"({"key_pair":[[256],[]]})", R"({"key_pair":[[-1],[]]})",
                   R"({"key_pair":"x"})"}) {
    EXPECT_TRUE(read_config(bad).key_pair.empty()) << bad;
  }
  EXPECT_EQ(read_config(R"({"key_pair":[[1,2],[3]],"salt":"s"})").key_pair, KeyPair({1, 2}, {3}));
}

TEST(SyncJson, Socks) {
  EXPECT_FALSE(read_config2(R"({"socks":null})").socks.has_value());
  EXPECT_TRUE(fails(pair_text("{}", R"({"socks":"x"})")));
  EXPECT_TRUE(fails(pair_text("{}", R"({"socks":["a","b","c","d"]})")));
  EXPECT_EQ(read_config2(R"({"socks":["p"]})").socks, (Socks5Server{"p", "", ""}));
  EXPECT_EQ(read_config2(R"({"socks":{"proxy":"p","other":[1],"password":3}})").socks, (Socks5Server{"p", "", ""}));
}

TEST(SyncJson, IdAndGrantsAreWrittenOnlyWhenSet) {
  SyncPair p;
  p.first.id = "123";
  p.second.trusted_devices = "old";
  std::string out;
  ASSERT_TRUE(serialize_ipc_sync_config(p, out).ok());
  EXPECT_EQ(out.find(R"("c":[{"id":"123","enc_id")"), 0u) << out;
  EXPECT_NE(out.find(R"("trusted_devices":"old","socks":null)"), std::string::npos) << out;
  auto back = deserialize_ipc_sync_config(out.substr(4));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value()->first.id, "123");
}

TEST(SyncJson, TrustedDevicesV2RoundTrips) {
  toml::table t = toml::parse(R"(
    b = 1
    a = "x"
    f = 1.5
    when = 1979-05-27T07:32:00Z
    list = [1, "two", [true]]
    [sub]
    k = "v"
  )");
  for (const TomlValue& v : {TomlValue::string("grants"), TomlValue(t)}) {
    SyncPair p;
    p.second.trusted_devices_v2 = v;
    std::string out;
    ASSERT_TRUE(serialize_ipc_sync_config(p, out).ok());
    auto back = deserialize_ipc_sync_config(out.substr(4));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value()->second.trusted_devices_v2, v) << out;
  }
  std::string out;
  ASSERT_TRUE(toml_value_write_json(t, out).ok());
  EXPECT_EQ(out, R"({"a":"x","b":1,"f":1.5,"list":[1,"two",[true]],)"
                 R"("when":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},"sub":{"k":"v"}})");
}

TEST(SyncJson, TrustedDevicesV2Failures) {
  EXPECT_FALSE(read_config2(R"({"trusted_devices_v2":null})").trusted_devices_v2.has_value());
  EXPECT_TRUE(fails(pair_text("{}", R"({"trusted_devices_v2":[1,null]})")));
  EXPECT_TRUE(fails(pair_text("{}", R"({"trusted_devices_v2":{"a":1,"a":2}})")));
  EXPECT_TRUE(fails(pair_text("{}", R"({"trusted_devices_v2":9223372036854775808})")));
  EXPECT_TRUE(fails(pair_text("{}", R"({"trusted_devices_v2":123456789012345678901234})")));

  // A float JSON cannot carry is refused on writing, not sent as null.
  toml::array a{1, std::nan("")};
  SyncPair p;
  p.second.trusted_devices_v2 = TomlValue(a);
  std::string out = "kept";
  EXPECT_FALSE(serialize_ipc_sync_config(p, out).ok());
  EXPECT_EQ(out, "kept");
  p.second.trusted_devices_v2 = TomlValue(toml::value<double>(INFINITY));
  EXPECT_FALSE(sync_config_message(p).ok());
}

TEST(SyncJson, NestingIsBounded) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_TRUE(fails(pair_text(R"({"x":)" + deep + "}")));
}

TEST(SyncJson, DamagedPayloadsNeverThrow) {
  // Deterministic single-byte damage of a full payload: every outcome is a
  // value or an error, never an exception or a crash.
  SyncPair p;
  p.first.id = "1";
  p.first.keys_confirmed = {{"h", true}};
  p.second.options = {{"k", "v"}};
  p.second.socks = Socks5Server{"p", "u", "w"};
  p.second.trusted_devices_v2 = TomlValue::string("g");
  const std::string good = sync_config_message(p).value();
  uint32_t state = 12345;
  for (int i = 0; i < 3000; ++i) {
    state = state * 1103515245u + 12345u;
    std::string bad = good;
    bad[(state >> 8) % bad.size()] = static_cast<char>(state >> 24);
    EXPECT_NO_THROW((void)read_sync_config_message(bad));
    EXPECT_NO_THROW((void)read_sync_config_message(std::string_view(bad).substr(0, (state >> 4) % bad.size())));
  }
}

TEST(SyncJson, PartialViews) {
  EXPECT_FALSE(Password::read_toml(toml::parse("salt = 5")).ok());
  auto p = Password::read_toml(toml::parse("password = 'pw'\nother = 1"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().password, "pw");
  EXPECT_EQ(p.value().salt, "");
  EXPECT_FALSE(Options::read_toml(toml::parse("[options]\na = true")).ok());
  auto o = Options::read_toml(toml::parse("socks = 5\n[options]\na = 'b'"));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value().options, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_TRUE(Options::read_toml(toml::table{}).value().options.empty());
}

}  // namespace
}  // namespace kmr_common::config
