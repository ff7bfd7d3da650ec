// The TOML form of the two main records: tolerant reading member by member,
// whole-record failures, and the written layout.
#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "kmr_common/config/config.hpp"

namespace kmr_common::config {
namespace {

Result<Config> read_config(std::string_view text) { return Config::read_toml(toml::parse(text)); }
Result<Config2> read_config2(std::string_view text) { return Config2::read_toml(toml::parse(text)); }

Config2 with(std::function<void(Config2&)> f) {
  Config2 c;
  f(c);
  return c;
}

TEST(StoredForm, Config2ToleranceRows) {
  struct Row {
    const char* name;
    const char* toml;
    std::optional<Config2> expected;  // nothing: the whole read fails
  };
  std::string options_text = "[options]\n";
  for (int i = 0; i < 20; ++i) options_text += "k" + std::to_string(i) + " = 'v'\n";
  options_text += "flag = true\n";
  const std::string bad_options = "serial = 9\n" + options_text;
  const Row rows[] = {
      {"empty file", "", Config2{}},
      {"serial as string", "serial = '5'", Config2{}},
      {"nat_type above i32", "nat_type = 2147483648", Config2{}},
      {"nat_type as float", "nat_type = 2.0", Config2{}},
      {"nat_type -1", "nat_type = -1", with([](Config2& c) { c.nat_type = -1; })},
      {"i32 bounds", "nat_type = -2147483648\nserial = 2147483647",
       with([](Config2& c) { c.nat_type = INT32_MIN; c.serial = INT32_MAX; })},
      {"text as integer", "rendezvous_server = 7\nunlock_pin = true", Config2{}},
      {"one bad option empties the map", bad_options.c_str(), with([](Config2& c) { c.serial = 9; })},
      {"dotted key makes a nested table, not a string", "options = { a = 'x', b.c = 'y' }", Config2{}},
      {"options inline", "options = { a = 'x', b = '' }",
       with([](Config2& c) { c.options = {{"a", "x"}, {"b", ""}}; })},
      {"socks as string", "serial = 4\nsocks = 'p'", std::nullopt},
      {"socks as integer", "socks = 1", std::nullopt},
      {"socks as bool", "socks = false", std::nullopt},
      {"socks array of one", "socks = ['p']", with([](Config2& c) { c.socks = Socks5Server{"p", "", ""}; })},
      {"socks array of three", "socks = ['p', 'u', 7]",
       with([](Config2& c) { c.socks = Socks5Server{"p", "u", ""}; })},
      {"socks array of four", "socks = ['a', 'b', 'c', 'd']", std::nullopt},
      {"socks table lacking username, with a stray key", "[socks]\nproxy = 'h:1'\npassword = 'pw'\nzzz = 1",
       with([](Config2& c) { c.socks = Socks5Server{"h:1", "", "pw"}; })},
      {"unknown top-level key", "whatever = [1, 2]\nserial = 5", with([](Config2& c) { c.serial = 5; })},
      {"v2 grants of any kind", "trusted_devices_v2 = 42",
       with([](Config2& c) { c.trusted_devices_v2.emplace(toml::value<int64_t>(42)); })},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = read_config2(row.toml);
    if (!row.expected) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), *row.expected);
  }
}

TEST(StoredForm, ConfigToleranceRows) {
  struct Row {
    const char* name;
    const char* toml;
    std::function<void(Config&)> expect;  // applied to the defaults
  };
  const Row rows[] = {
      {"empty file", "", [](Config&) {}},
      {"id as integer", "id = 5\nsalt = 's'", [](Config& c) { c.salt = "s"; }},
      {"key_confirmed as string", "key_confirmed = 'true'", [](Config&) {}},
      {"key_pair of three arrays", "key_pair = [[1], [2], [3]]", [](Config&) {}},
      {"key_pair with 256", "key_pair = [[1, 256], [2]]", [](Config&) {}},
      {"key_pair with -1", "key_pair = [[1], [-1]]", [](Config&) {}},
      {"key_pair of two empty arrays", "key_pair = [[], []]", [](Config&) {}},
      {"key_pair element not an array", "key_pair = [[1], 2]", [](Config&) {}},
      {"key_pair of any length", "key_pair = [[1, 2, 3], [4]]",
       [](Config& c) { c.key_pair = KeyPair({1, 2, 3}, {4}); }},
      {"keys_confirmed with a string value", "keys_confirmed = { a = true, b = 'x' }\nkey_confirmed = true",
       [](Config& c) { c.key_confirmed = true; }},
      {"keys_confirmed section", "[keys_confirmed]\n'rs.example.com' = true\nother = false",
       [](Config& c) { c.keys_confirmed = {{"rs.example.com", true}, {"other", false}}; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Config expected;
    row.expect(expected);
    auto got = read_config(row.toml);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), expected);
  }
}

TEST(StoredForm, Config2LayoutKeepsMemberOrder) {
  Config2 empty;
  EXPECT_EQ(Config2::write_toml(empty).value(),
            "rendezvous_server = ''\nnat_type = 0\nserial = 0\nunlock_pin = ''\n\n[options]\n");

  Config2 c;
  c.rendezvous_server = "rs.example.com:21116";
  c.nat_type = 1;
  c.serial = 4;
  c.unlock_pin = "00sealed";
  c.trusted_devices = "old";
  c.trusted_devices_v2 = TomlValue::string("grants");
  c.socks = Socks5Server{"127.0.0.1:1080", "me", "it's"};
  c.options = {{"enable-keyboard", "N"}, {"custom-rendezvous-server", "10.0.0.1"}};
  EXPECT_EQ(Config2::write_toml(c).value(),
            "rendezvous_server = 'rs.example.com:21116'\n"
            "nat_type = 1\n"
            "serial = 4\n"
            "unlock_pin = '00sealed'\n"
            "trusted_devices = 'old'\n"
            "trusted_devices_v2 = 'grants'\n"
            "\n[socks]\n"
            "proxy = '127.0.0.1:1080'\n"
            "username = 'me'\n"
            "password = \"it's\"\n"
            "\n[options]\n"
            "custom-rendezvous-server = '10.0.0.1'\n"
            "enable-keyboard = 'N'\n");
  EXPECT_EQ(read_config2(Config2::write_toml(c).value()).value(), c);
}

TEST(StoredForm, GrantsOfEveryKindAreWrittenBack) {
  for (const char* text : {"trusted_devices_v2 = 42", "trusted_devices_v2 = 'g'",
                           "[trusted_devices_v2]\na = 1\n[trusted_devices_v2.b]\nc = [1, 2]",
                           "trusted_devices_v2 = [{ a = 1 }, 2.5]"}) {
    SCOPED_TRACE(text);
    Config2 c = read_config2(text).value();
    c.serial = 5;  // plain members after a table-kind value stay readable
    auto written = Config2::write_toml(c).value();
    EXPECT_EQ(read_config2(written).value(), c) << written;
  }
}

TEST(StoredForm, MovedFromRecordWithGrantsCopiesAndWrites) {
  toml::table grants;
  grants.insert("a", 1);
  for (const TomlValue& held : {TomlValue::string("grants"), TomlValue(grants)}) {
    Config2 from;
    from.trusted_devices_v2 = held;
    Config2 to = std::move(from);
    EXPECT_EQ(to.trusted_devices_v2, held);
    // The moved-from record stays usable: copy, compare and write it.
    Config2 copy = from;  // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(copy.trusted_devices_v2.has_value());
    EXPECT_TRUE(copy.trusted_devices_v2->is_string());
    EXPECT_EQ(copy.trusted_devices_v2, TomlValue::string(""));
    EXPECT_TRUE(Config2::write_toml(copy).ok());
  }
}

TEST(StoredForm, ConfigLayout) {
  Config c;
  c.enc_id = "00x";
  c.key_pair = KeyPair({1, 2}, {3});
  c.keys_confirmed = {{"rs.example.com", true}};
  EXPECT_EQ(Config::write_toml(c).value(),
            "enc_id = '00x'\n"
            "password = ''\n"
            "salt = ''\n"
            "key_pair = [\n    [1, 2],\n    [3],\n]\n"
            "key_confirmed = false\n"
            "\n[keys_confirmed]\n"
            "'rs.example.com' = true\n");
  c.id = "123";
  auto text = Config::write_toml(c).value();
  EXPECT_EQ(text.rfind("id = '123'\n", 0), 0u);
  EXPECT_EQ(read_config(text).value(), c);
}

}  // namespace
}  // namespace kmr_common::config
