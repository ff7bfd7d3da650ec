#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "ipc/client.hpp"
#include "ipc/handler.hpp"
#include "kmr_common/config/config.hpp"
#include "tests/src/ipc/ipc_fixture.hpp"

namespace marivolte::ipc::test {
namespace {

namespace cfg = kmr_common::config;
using cfg::Config;

using RequestsTest = IpcFixture;

TEST_F(RequestsTest, AgainstARunningServer) {
  pid_t server = spawn_server("");
  ASSERT_GT(server, 0);

  auto id1 = get_config("id");
  ASSERT_TRUE(id1.ok()) << id1.error();
  ASSERT_TRUE(id1->has_value());
  EXPECT_FALSE((*id1)->empty());
  auto id2 = get_config("id");
  ASSERT_TRUE(id2.ok());
  EXPECT_EQ(*id1, *id2);
  EXPECT_EQ(get_id(), **id1);
  EXPECT_EQ(Config::get_id(), **id1);  // the local copy follows the server

  auto unknown = get_config("no-such-item");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());

  ASSERT_TRUE(set_options({{"custom-test-option", "on"}, {"reg_recovery", "never-sent"}}).ok());
  auto opts = get_options();
  EXPECT_EQ(opts["custom-test-option"], "on");
  EXPECT_EQ(opts.count("reg_recovery"), 0u);

  const auto before = get_config("permanent-password-set");
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(*before, std::optional<std::string>("N"));
  EXPECT_FALSE(is_permanent_password_set());
  auto set = set_permanent_password("Long-enough-pw-1");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(*get_config("permanent-password-set"), std::optional<std::string>("Y"));
  EXPECT_TRUE(is_permanent_password_set());

  boost::asio::io_context ctx;
  {
    // A hashed password binds its salt: the server answers the change with
    // SecurityConfigError, and the client reports that text, not a success.
    auto c = run_on(ctx, connect(1000, ""));
    ASSERT_TRUE(c.ok()) << c.error();
    const Data change{data::Config{"salt", std::string("othersalt")}};
    ASSERT_TRUE(run_on(ctx, c->send(change)).ok());
    auto a = run_on(ctx, c->next_timeout(5000));
    ASSERT_TRUE(a.ok() && a->has_value()) << (a.ok() ? "end of stream" : a.error());
    auto* refused = std::get_if<data::SecurityConfigError>(&**a);
    ASSERT_NE(refused, nullptr) << data_variant_name(**a);
    auto salt = set_config("salt", "othersalt");
    ASSERT_FALSE(salt.ok());
    EXPECT_EQ(salt.error(), refused->value);
  }

  ASSERT_TRUE(set_unlock_pin(" 1234 ", false).ok());
  auto pin = get_config("unlock-pin");
  ASSERT_TRUE(pin.ok());
  EXPECT_EQ(*pin, std::optional<std::string>("1234"));

  EXPECT_EQ(run_on(ctx, get_nat_type(1000)), Config::get_nat_type());

  {
    // Requests on one connection are answered in order.
    auto c = run_on(ctx, connect(1000, ""));
    ASSERT_TRUE(c.ok()) << c.error();
    const Data count{data::ControllingSessionCount{3}};
    const Data ask{data::HasNoActiveConns{}};
    ASSERT_TRUE(run_on(ctx, c->send(count)).ok());
    ASSERT_TRUE(run_on(ctx, c->send(ask)).ok());
    auto a = run_on(ctx, c->next_timeout(5000));
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(a->has_value());
    auto* answer = std::get_if<data::HasNoActiveConns>(&**a);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->value, std::optional<bool>(false));
  }

  const Data close{data::Close{}};
  ASSERT_TRUE(block_on(send_data(close)).ok());
  EXPECT_EQ(wait_exit(server), 255);
}

TEST_F(RequestsTest, WithoutAServerTheLocalValuesServe) {
  Config::set_option("local-only", "yes");
  EXPECT_EQ(get_options()["local-only"], "yes");
  EXPECT_FALSE(get_config("id").ok());
  EXPECT_EQ(get_id(), Config::get_id());
  EXPECT_FALSE(is_permanent_password_set());
  boost::asio::io_context ctx;
  Config::set_nat_type(2);
  EXPECT_EQ(run_on(ctx, get_nat_type(100)), 2);
  EXPECT_EQ(get_socks(), Config::get_socks());

  auto auth = set_options({{"2fa", "secret"}});
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error(), "The host is unavailable; authentication settings were not changed");
  EXPECT_EQ(Config::get_option("2fa"), "");

  ASSERT_TRUE(set_options({{"plain", "1"}}).ok());
  EXPECT_EQ(Config::get_option("plain"), "1");
  EXPECT_FALSE(send_url_scheme("close").ok());
}

TEST_F(RequestsTest, UnlockPinBounds) {
  struct Case {
    std::string pin;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {" 123 ", "Requires at least 4 characters"},
      {std::string(129, '7'), "No more than 128 characters"},
  };
  for (const auto& c : cases) {
    auto r = set_unlock_pin(c.pin, false);
    ASSERT_FALSE(r.ok()) << c.pin;
    EXPECT_EQ(r.error(), *c.error);
  }
  // Four two-byte characters are four characters; with no server the local
  // PIN is stored and the send fails.
  EXPECT_FALSE(set_unlock_pin("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false).ok());
  EXPECT_EQ(Config::get_unlock_pin(), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST_F(RequestsTest, SyncedPairNeverCarriesMalformedSecretsIn) {
  const Config current = Config::get();
  cfg::Config incoming = current;
  incoming.key_pair = cfg::KeyPair({1, 2, 3}, {4, 5});
  incoming.id = "bad id!";
  auto clean = sanitize_synced_pair({incoming, cfg::Config2{}});
  EXPECT_NE(clean.first.key_pair.secret_key, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(clean.first.key_pair.empty() || clean.first.key_pair.is_valid());
  EXPECT_EQ(clean.first.id, current.id);

  // A hashed password storage that cannot be checked (no salt, or a hash
  // that is not one) keeps ours.
  ASSERT_TRUE(Config::set_permanent_password("Long-enough-pw-1"));
  const auto [storage, salt] = Config::get_permanent_password_storage();
  ASSERT_FALSE(salt.empty());
  for (const auto& [bad_storage, bad_salt] : std::vector<std::pair<std::string, std::string>>{
           {storage, ""}, {"01" + std::string("AAAA"), salt}}) {
    incoming = Config::get();
    incoming.password = bad_storage;
    incoming.salt = bad_salt;
    clean = sanitize_synced_pair({incoming, cfg::Config2{}});
    EXPECT_EQ(clean.first.password, storage) << bad_storage;
    EXPECT_EQ(clean.first.salt, salt);
  }

  incoming = current;
  incoming.id = "abcdef12";  // a well-formed id passes
  EXPECT_EQ(sanitize_synced_pair({incoming, cfg::Config2{}}).first.id, "abcdef12");
}

TEST_F(RequestsTest, SyncPayloadCrossesBetweenTheRecords) {
  cfg::Config c;
  c.id = "abcdef123";
  c.salt = "salty";
  cfg::Config2 c2;
  c2.options["k"] = "v";
  auto text = try_serialize_ipc_data(Data{data::SyncConfig{Box<cfg::SyncPair>{cfg::SyncPair{c, c2}}}});
  ASSERT_TRUE(text.ok()) << text.error();
  auto back = deserialize_ipc_data(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  const auto& sc = std::get<data::SyncConfig>(back.value()).value;
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ((*sc)->first.id, "abcdef123");
  EXPECT_EQ((*sc)->first.salt, "salty");
  EXPECT_EQ((*sc)->second.options.at("k"), "v");
}

}  // namespace
}  // namespace marivolte::ipc::test
