// Trusted devices managed over the server's main socket, as the settings UI
// does: real grants made by real logins, listed, renewed and revoked, and
// seen again by the next login.
#include "tests/src/server/connection/trusted_device_fixture.hpp"

namespace marivolte::server::connection {
namespace {

using namespace trusted_testing;

// The server's main IPC listener with the server's trusted-device hooks, on
// a thread of its own in this process (so it shares the configuration and
// the grant store with the connection), in a socket folder of the test.
class MainListener {
 public:
  MainListener() {
    std::promise<bool> up;
    auto listening = up.get_future();
    thread_ = std::thread([this, &up] {
      asio::co_spawn(io_, serve(up), asio::detached);
      io_.run();
    });
    ok_ = listening.get();
  }
  ~MainListener() {
    io_.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  asio::awaitable<void> serve(std::promise<bool>& up) {
    auto l = co_await ipc::new_listener("");
    up.set_value(l.ok());
    if (!l.ok()) co_return;
    ipc::RequestHandler handler = [](ipc::Data d, ipc::IpcConnection& c) -> asio::awaitable<void> {
      co_await ipc::handle_main_request(std::move(d), c);
    };
    co_await ipc::accept_loop(std::move(*l), "", handler);
  }
  asio::io_context io_;
  std::thread thread_;
  bool ok_ = false;
};

using ipc::TrustedDeviceId;
using ipc::TrustedDeviceManagementOp;
using Ids = std::vector<TrustedDeviceId>;

// The settings UI's side: real grants made by real logins, managed and
// revoked over the server's main socket, seen again by the next login.
class TrustedDeviceManagementTest : public TrustedDeviceTest {
 protected:
  void SetUp() override {
    TrustedDeviceTest::SetUp();
    // The connection reads the options the IPC requests store.
    env_.option = [](std::string_view k) { return cfg::Config::get_option(k); };
    env_.two_factor_enabled = [] { return !cfg::Config::get_option("2fa").empty(); };
    ipc::ServerHooks h;
    trusted_devices::install_server_hooks(h, clock_);
    ipc::set_server_hooks(std::move(h));
    listener_.emplace();
    ASSERT_TRUE(listener_->ok());
  }
  void name_the_app() override {
    static std::atomic<int> n{0};
    app_ = "tdm" + std::to_string(::getpid()) + "x" + std::to_string(n++);
    cfg::APP_NAME().set(app_);
  }
  void TearDown() override {
    listener_.reset();
    ipc::set_server_hooks({});
    cfg::APP_NAME().reset();
    std::error_code ec;
    std::filesystem::remove_all("/tmp/" + app_ + "-" + std::to_string(::getuid()), ec);
    TrustedDeviceTest::TearDown();
  }

  static kmr_common::Result<std::string> manage(TrustedDeviceManagementOp op) {
    asio::io_context io;
    return kmr_common::testing::run(io, ipc::manage_trusted_devices(std::move(op)));
  }
  static TrustedDeviceManagementOp remove(Ids ids) { return ipc::Newtype<"Remove", Ids>{std::move(ids)}; }
  static TrustedDeviceManagementOp renew(Ids ids) { return ipc::Newtype<"Renew", Ids>{std::move(ids)}; }
  // The listed devices, by peer id.
  struct Listed {
    TrustedDeviceId record_id{};
    uint64_t time = 0, expires_at = 0;
    std::string name;
  };
  std::map<std::string, Listed> list() {
    std::map<std::string, Listed> out;
    auto text = manage(ipc::Unit<"List">{});
    EXPECT_TRUE(text.ok()) << text.error();
    if (!text.ok()) return out;
    // Compact, members in their fixed order.
    EXPECT_EQ(text->rfind(R"({"devices":[)", 0), 0u) << *text;
    auto j = nlohmann::ordered_json::parse(*text);
    for (const auto& d : j["devices"]) {
      std::vector<std::string> keys;
      for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"expires_at", "id", "name", "platform", "record_id", "time"}));
      Listed l;
      const auto bytes = d["record_id"].get<std::vector<int>>();
      EXPECT_EQ(bytes.size(), 32u);
      for (size_t i = 0; i < 32 && i < bytes.size(); ++i) l.record_id[i] = static_cast<uint8_t>(bytes[i]);
      l.time = d["time"].get<uint64_t>();
      l.expires_at = d["expires_at"].get<uint64_t>();
      l.name = d["name"].get<std::string>();
      out[d["id"].get<std::string>()] = l;
    }
    return out;
  }
  // How a login that presents the token ends: "in", or its login error.
  std::string login_outcome(const std::vector<uint8_t>& token, Login l = Login()) {
    l.token = token;
    const auto a = first_answer(l);
    return a.has_peer_info() ? "in" : a.error();
  }
  static kmr_common::Status set_options(const trusted_devices::OptionMap& m) { return ipc::set_options(m); }
  uint64_t now() const { return wall_ms(); }
  uint64_t wall_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count());
  }

  static constexpr uint64_t kDay = 86'400'000;
  std::string app_;
  std::optional<MainListener> listener_;
};

TEST_F(TrustedDeviceManagementTest, ListRenewRemoveAndClearWorkOnRealGrants) {
  Login a, b;
  b.my_id = "222333444";
  b.hwid.assign(32, 0x22);
  const uint64_t enrolled = now();
  const auto token_a = enroll(a);
  const auto token_b = enroll(b);
  ASSERT_EQ(token_a.size(), trusted_devices::kTokenSize);
  ASSERT_EQ(token_b.size(), trusted_devices::kTokenSize);

  auto devices = list();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[a.my_id].time, enrolled);
  EXPECT_EQ(devices[a.my_id].expires_at, enrolled + 90 * kDay);
  EXPECT_EQ(devices[a.my_id].name, "peer");
  EXPECT_NE(devices[a.my_id].record_id, devices[b.my_id].record_id);

  clock_.advance(std::chrono::hours(24));
  ASSERT_TRUE(manage(renew({devices[a.my_id].record_id})).ok());
  auto renewed = list();
  EXPECT_EQ(renewed[a.my_id].expires_at, now() + 90 * kDay);
  EXPECT_EQ(renewed[b.my_id].expires_at, enrolled + 90 * kDay);

  ASSERT_TRUE(manage(remove({devices[b.my_id].record_id})).ok());
  EXPECT_EQ(list().count(b.my_id), 0u);
  EXPECT_EQ(login_outcome(token_b, b), "2FA Required");
  EXPECT_EQ(login_outcome(token_a), "in");

  ASSERT_TRUE(manage(ipc::Unit<"Clear">{}).ok());
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(login_outcome(token_a), "2FA Required");
}

TEST_F(TrustedDeviceManagementTest, HostileRequestsChangeNothing) {
  EXPECT_TRUE(list().empty());  // nothing stored yet: an empty list
  const auto token = enroll();
  const auto before = list();
  ASSERT_EQ(before.size(), 1u);
  const TrustedDeviceId real = before.begin()->second.record_id;
  TrustedDeviceId unknown = real;
  unknown[0] ^= 0x01;

  struct Case {
    std::string name;
    TrustedDeviceManagementOp op;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases{
      {"remove an unknown id", remove({unknown}), ""},
      {"remove many unknown ids", remove(Ids(20000, unknown)), ""},
      {"renew nothing", renew({}), std::string(trusted_devices::kSelectAtLeastOne)},
      {"renew an unknown id", renew({unknown}), std::string(trusted_devices::kExpiredOrRevoked)},
      {"renew a real and an unknown id", renew({real, unknown}), std::string(trusted_devices::kExpiredOrRevoked)},
  };
  clock_.advance(std::chrono::hours(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = manage(c.op);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error);
    const auto after = list();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.begin()->second.expires_at, before.begin()->second.expires_at);
  }

  // Ids that are not 32 bytes, numbers that are not bytes, other shapes:
  // never an answer of their own, and the server still serves.
  std::string ones;  // 33 byte values
  for (int i = 0; i < 33; ++i) ones += i ? ",1" : "1";
  const std::vector<std::string> malformed{
      R"({"t":"TrustedDeviceManagement","c":{"Remove":[[1,2,3]]}})",
      R"({"t":"TrustedDeviceManagement","c":{"Remove":[[)" + ones + "]]}}",
      R"({"t":"TrustedDeviceManagement","c":{"Renew":[[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]]}})",
      R"({"t":"TrustedDeviceManagement","c":{"Remove":"all"}})",
      R"({"t":"TrustedDeviceManagement","c":{"Clear":[]}})",
      R"({"t":"TrustedDeviceManagement","c":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
  };
  for (const auto& text : malformed) {
    SCOPED_TRACE(text.substr(0, 80));
    asio::io_context io;
    auto answer = kmr_common::testing::run(io, [&]() -> asio::awaitable<std::optional<ipc::Data>> {
      auto c = co_await ipc::connect(1000, "");
      if (!c.ok()) co_return std::nullopt;
      const kmr_common::Bytes raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      (void)co_await c->send_raw(raw);
      const ipc::Data ask{ipc::data::TrustedDeviceManagement{ipc::Unit<"List">{}}};
      (void)co_await c->send(ask);
      auto next = co_await c->next_timeout(5000);
      if (!next.ok() || !*next) co_return std::nullopt;
      co_return std::move(**next);
    }());
    // The List's own answer (or the connection just closed): never a Done.
    if (answer) {
      auto* r = std::get_if<ipc::data::TrustedDeviceResponse>(&*answer);
      ASSERT_NE(r, nullptr) << ipc::data_variant_name(*answer);
      auto* ok = std::get_if<ipc::Newtype<"Ok", ipc::TrustedDeviceManagementOutcome>>(&r->value);
      ASSERT_NE(ok, nullptr);
      EXPECT_TRUE((std::holds_alternative<ipc::Newtype<"Devices", std::string>>(ok->value)));
    }
    EXPECT_EQ(list().size(), 1u);
  }
  EXPECT_EQ(login_outcome(token), "in");

  // Past its expiry a grant cannot be renewed back.
  clock_.advance(std::chrono::hours(24 * 91));
  auto late = manage(renew({real}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), trusted_devices::kExpiredOrRevoked);
  EXPECT_TRUE(list().empty());
}

TEST_F(TrustedDeviceManagementTest, RenewFollowsTheLifetimeAndNeedsTwoFactor) {
  enroll();
  const TrustedDeviceId id = list().begin()->second.record_id;
  ASSERT_TRUE(set_options({{"2fa", kTwoFactor}, {"trusted-device-expiration-days", "7"}}).ok());
  EXPECT_EQ(list().begin()->second.expires_at, now() + 7 * kDay);  // capped by the shorter lifetime
  clock_.advance(std::chrono::hours(48));
  ASSERT_TRUE(manage(renew({id})).ok());
  EXPECT_EQ(list().begin()->second.expires_at, now() + 7 * kDay);

  ASSERT_TRUE(set_options({{"2fa", kTwoFactor}, {"trusted-device-expiration-days", "0"}}).ok());
  EXPECT_EQ(list().begin()->second.expires_at, 0u);  // never expires
  auto never = manage(renew({id}));
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error(), trusted_devices::kNeverExpire);

  ASSERT_TRUE(set_options({}).ok());
  auto no_code = manage(renew({id}));
  ASSERT_FALSE(no_code.ok());
  EXPECT_EQ(no_code.error(), trusted_devices::kRenewNeedsTwoFactor);
}

TEST_F(TrustedDeviceManagementTest, TurningTwoFactorOrTheSwitchOffRevokesTokensAnUnrelatedOptionDoesNot) {
  struct Case {
    std::string name;
    trusted_devices::OptionMap off;
    std::string while_off;  // how a token login ends meanwhile
  };
  const std::vector<Case> cases{
      {"two-factor off", {}, "in"},  // no code asked, the password alone lets it in
      {"switch off", {{"2fa", kTwoFactor}, {"enable-trusted-devices", "N"}}, "2FA Required"},
  };
  const trusted_devices::OptionMap on{{"2fa", kTwoFactor}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = enroll();
    ASSERT_TRUE(set_options({{"2fa", kTwoFactor}, {"allow-remote-config-modification", "Y"}}).ok());
    EXPECT_EQ(login_outcome(token), "in");  // kept

    ASSERT_TRUE(set_options(c.off).ok());
    EXPECT_EQ(login_outcome(token), c.while_off);
    // Back to exactly the settings the token was issued under: still revoked.
    ASSERT_TRUE(set_options(on).ok());
    EXPECT_EQ(login_outcome(token), "2FA Required");
    EXPECT_TRUE(list().empty());
  }
}

TEST_F(TrustedDeviceManagementTest, StoringThePermanentPasswordOverIpcRevokesTokensEvenTheSameOne) {
  const auto token = enroll();
  ASSERT_TRUE(ipc::set_permanent_password(permanent_).ok());
  EXPECT_EQ(login_outcome(token), "2FA Required");
  EXPECT_TRUE(list().empty());
}

// A salt sent over the main socket: another salt revokes every token, even
// when the hashed password keeps the salt from changing; the same salt keeps them.
TEST_F(TrustedDeviceManagementTest, AnotherSaltOverIpcRevokesTokensTheSameSaltKeepsThem) {
  struct Case {
    std::string salt;
    bool refused;           // answered with a SecurityConfigError
    std::string afterwards;  // how a token login ends then
  };
  const std::vector<Case> cases{{"s4ltsalt", false, "in"}, {"an0thersalt", true, "2FA Required"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.salt);
    const auto token = enroll();
    // The salt read behind it answers only after the change is done.
    asio::io_context io;
    auto talk = [&]() -> asio::awaitable<std::vector<ipc::Data>> {
      std::vector<ipc::Data> got;
      auto conn = co_await ipc::connect(1000, "");
      if (!conn.ok()) co_return got;
      const ipc::Data set{ipc::data::Config{"salt", c.salt}};
      const ipc::Data read{ipc::data::Config{"salt", std::nullopt}};
      if (!(co_await conn->send(set)).ok() || !(co_await conn->send(read)).ok()) co_return got;
      while (got.size() < (c.refused ? 2u : 1u)) {
        auto d = co_await conn->next_timeout(5000);
        if (!d.ok() || !d->has_value()) break;
        got.push_back(std::move(**d));
      }
      co_return got;
    };
    const auto answers = kmr_common::testing::run(io, talk());
    ASSERT_EQ(answers.size(), c.refused ? 2u : 1u);
    EXPECT_EQ(std::holds_alternative<ipc::data::SecurityConfigError>(answers.front()), c.refused);
    EXPECT_EQ(answers.back(), (ipc::Data{ipc::data::Config{"salt", std::string("s4ltsalt")}}));
    EXPECT_EQ(login_outcome(token), c.afterwards);
    EXPECT_EQ(list().empty(), c.refused);
  }
}

}  // namespace
}  // namespace marivolte::server::connection
