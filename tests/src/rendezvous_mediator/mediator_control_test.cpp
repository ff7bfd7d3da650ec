// What option changes restart (RestartCheck) and what a changed public key
// does to the key confirmation (on_pk_changed), on a fresh settings store.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ipc/copy_owner.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/system_hooks.hpp"
#include "kmr_common/log/log.hpp"
#include "rendezvous_mediator/mediator.hpp"
#include "rendezvous_mediator/registration.hpp"
#include "rendezvous_mediator/restart_check.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

using kmr_common::config::Config;

class MediatorControlTest : public testing::LinkFixture {
 protected:
  void TearDown() override {
    flags().pk_registered = false;
    flags().deploy_required = false;
    registration_shared().clear_mismatch();
    LinkFixture::TearDown();
  }
  RestartHooks recording_hooks() {
    RestartHooks h;
    h.restart_mediators = [this] { calls_.push_back("restart"); };
    h.reset_tls_cache = [this] { calls_.push_back("tls"); };
    h.restart_audio = [this] { calls_.push_back("audio"); };
    h.set_voice_call_input = [this](const std::string& v) { calls_.push_back("voice:" + v); };
    return h;
  }
  std::vector<std::string> calls_;
};

TEST_F(MediatorControlTest, OptionChangesAndWhatTheyRestart) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> calls;  // in order
  };
  const std::vector<Case> cases = {
      {"nothing changed", {}, {}},
      {"an unwatched option", {{"direct-server", "Y"}}, {}},
      {"TLS fallback: cache cleared before the restart", {{"allow-insecure-tls-fallback", "Y"}}, {"tls", "restart"}},
      {"stop-service", {{"stop-service", "Y"}}, {"restart"}},
      {"server list", {{"custom-rendezvous-server", "rs.example.com"}}, {"restart"}},
      {"allow-websocket", {{"allow-websocket", "Y"}}, {"restart"}},
      {"disable-udp", {{"disable-udp", "Y"}}, {"restart"}},
      {"api-server", {{"api-server", "https://api.example.com"}}, {"restart"}},
      {"several mediator options restart once", {{"disable-udp", "Y"}, {"api-server", "https://a"}}, {"restart"}},
      {"audio input alone leaves the mediators running", {{"audio-input", "Mic 2"}}, {"audio"}},
      {"voice-call input goes to its setter", {{"voice-call-input", "Headset"}}, {"voice:Headset"}},
      {"audio and mediators both", {{"audio-input", "Mic 2"}, {"stop-service", "Y"}}, {"restart", "audio"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    {
      RestartCheck check(recording_hooks());
      for (const auto& [k, v] : c.set) Config::set_option(k, v);
      EXPECT_TRUE(calls_.empty()) << "the comparison runs when the check goes out of scope";
    }
    EXPECT_EQ(calls_, c.calls);
    for (const auto& [k, v] : c.set) Config::set_option(k, "");
  }
}

TEST_F(MediatorControlTest, ComparisonReportsWhatItDid) {
  const RestartSnapshot before = RestartSnapshot::take();
  Config::set_option("allow-insecure-tls-fallback", "Y");
  Config::set_option("voice-call-input", "Headset");
  RestartActions expected;
  expected.tls_cache_reset = true;
  expected.mediators_restarted = true;
  expected.voice_call_input_set = true;
  EXPECT_EQ(apply_restart_check(before, recording_hooks()), expected);
}

TEST_F(MediatorControlTest, ChangedPublicKeyClearsTheConfirmationOnlyAfterAKeyWasSent) {
  const auto current = Config::get_key_pair().public_key;
  const std::optional<std::vector<uint8_t>> same = Config::get_cached_public_key();
  ASSERT_TRUE(same);
  ASSERT_EQ(*same, current);
  std::vector<uint8_t> other = current;
  other[0] ^= 0xFF;
  struct Case {
    const char* name;
    bool pk_registered;
    std::optional<std::vector<uint8_t>> old_pk;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"no key sent yet", false, other, false},
      {"same key", true, current, false},
      {"different key", true, other, true},
      {"no key before", true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config::set_key_confirmed(true);
    flags().pk_registered = c.pk_registered;
    EXPECT_EQ(on_pk_changed(c.old_pk), c.cleared);
    EXPECT_EQ(Config::get_key_confirmed(), !c.cleared);
  }
}

// The uuid of a registration names the machine and the user whose settings
// hold the device (root's own settings root, a user's settings or a copy that
// came from that user the user), keyed with the device's secret key: one
// local user cannot register another's id with the same uuid, nor work it
// out from the machine's id, the uid and the public key.
TEST_F(MediatorControlTest, RegisterPkUuidNamesTheMachineAndTheUser) {
  const std::string machine = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    uint32_t euid;
    std::optional<uint32_t> copy_owner;
    uint32_t named;  // whose uuid the message carries
  };
  const std::vector<Case> cases = {
      {"root's own settings", 0, std::nullopt, 0},
      {"root's copy recorded as root's", 0, 0u, 0},
      {"root holding a user's copy", 0, 1000u, 1000},
      {"a user", 1000, std::nullopt, 1000},
      {"a user with an owner record of its own", 1000, 1001u, 1000},
      {"another user", 1001, std::nullopt, 1001},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = kmr_common::config::system_hooks();
    h.effective_uid = [u = c.euid] { return u; };
    kmr_common::config::set_system_hooks(h);
    std::error_code ec;
    std::filesystem::remove(ipc::copy_owner::record_path(), ec);
    if (c.copy_owner) {
      ASSERT_TRUE(ipc::copy_owner::write(*c.copy_owner).ok());
    }
    const auto m = register_pk_message();
    const std::string uuid(m.register_pk().uuid.span().begin(), m.register_pk().uuid.span().end());
    const auto keys = Config::get_key_pair();
    EXPECT_EQ(uuid, ipc::copy_owner::registration_uuid_of(c.named, keys));
    EXPECT_NE(uuid, machine);
    EXPECT_EQ(uuid.size(), 32u);
    kmr_common::config::KeyPair other = kmr_common::config::KeyPair::generate();
    EXPECT_NE(uuid, ipc::copy_owner::registration_uuid_of(c.named, other)) << "another key, another uuid";
    other.secret_key = keys.public_key;  // what every user may learn
    EXPECT_NE(uuid, ipc::copy_owner::registration_uuid_of(c.named, other));
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 3u) << "root and two users, each apart";
}

// A RegisterPkResponse as two mediators see it: a UUID mismatch replaces the
// id once, for the first one only; "not deployed" warns once and clears the
// confirmations; the keep-alive moves only with a positive value.
TEST_F(MediatorControlTest, RegisterPkResultsSharedByTheMediators) {
  using Result = kmr::RegisterPkResponse::Result;
  auto answer = [](Result r, int32_t keep_alive) {
    kmr::RegisterPkResponse a;
    a.result = r;
    a.keep_alive = keep_alive;
    return a;
  };
  auto a = RendezvousMediator::for_host("a.example.com:21116", *kmr_common::SocketAddr::parse("192.0.2.1:21116"));
  auto b = RendezvousMediator::for_host("b.example.com:21116", *kmr_common::SocketAddr::parse("192.0.2.2:21116"));
  Config::set_key_confirmed(true);
  const std::string first_id = Config::get_id();

  EXPECT_EQ(on_register_pk_response(answer(Result::UUID_MISMATCH, 0), a), PkAnswer::kSendPk);
  const std::string second_id = Config::get_id();
  EXPECT_NE(second_id, first_id);
  EXPECT_FALSE(Config::get_key_confirmed());
  EXPECT_EQ(on_register_pk_response(answer(Result::UUID_MISMATCH, 0), b), PkAnswer::kNothing);
  EXPECT_EQ(Config::get_id(), second_id) << "another mediator owns the mismatch";

  EXPECT_EQ(on_register_pk_response(answer(Result::OK, 30), a), PkAnswer::kNothing);
  EXPECT_TRUE(Config::get_key_confirmed());
  EXPECT_TRUE(Config::get_host_key_confirmed(a.host_prefix));
  EXPECT_TRUE(registration_shared().may_register(b.host)) << "an acceptance ends the mismatch";
  EXPECT_EQ(a.keep_alive, 30000);

  kmr_common::log::ScopedCapture logs;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(on_register_pk_response(answer(Result::NOT_DEPLOYED, 0), a), PkAnswer::kNothing);
  EXPECT_EQ(logs.count("Server requires deployment."), 1u);
  EXPECT_TRUE(flags().deploy_required);
  EXPECT_FALSE(Config::get_key_confirmed());
  EXPECT_FALSE(Config::get_host_key_confirmed(a.host_prefix));
  EXPECT_EQ(a.keep_alive, 30000) << "keep_alive 0 leaves it";
  EXPECT_EQ(on_register_pk_response(answer(Result::OK, -5), a), PkAnswer::kNothing);
  EXPECT_FALSE(flags().deploy_required);
  EXPECT_EQ(a.keep_alive, 30000);
}

}  // namespace
}  // namespace marivolte::rendezvous_mediator
