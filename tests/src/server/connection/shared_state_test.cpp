#include "server/connection/shared_state.hpp"

#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"
#include "server/connection/login_rules.hpp"

namespace marivolte::server::connection {
namespace {

using kmr_common::config::ManualClock;
using namespace std::chrono_literals;
using S = ControlPermissionState;
using T = AuthorizedConnType;

struct Shared : ::testing::Test {
  ManualClock clock;
  SharedState s{clock};
  SessionKey key{"123", "alice", 7};
};

TEST_F(Shared, ControlPermissionStateCombinesConnections) {
  EXPECT_EQ(s.control_permission_state(1, true), S::kNotSet);
  EXPECT_FALSE(s.register_control_permissions(1, std::nullopt));
  EXPECT_EQ(s.register_control_permissions(1, uint64_t{1} << 2), uint64_t{1} << 2);  // index 1 disabled
  s.register_control_permissions(2, uint64_t{2} << 2);                               // index 1 enabled
  EXPECT_EQ(s.control_permission_state(1, true), S::kDisabled);
  EXPECT_EQ(s.control_permission_state(1, false), S::kEnabled);
  EXPECT_EQ(s.control_permission_state(33, true), S::kDisabled);
  s.unregister_control_permissions(1);
  EXPECT_EQ(s.control_permission_state(1, true), S::kEnabled);
}

TEST_F(Shared, AuthorizedGuardFeedsWakeLockAndViewerHook) {
  std::vector<std::pair<size_t, size_t>> pairs;
  std::vector<int32_t> viewers;
  s.set_wake_lock_sink([&](size_t n, size_t r) { pairs.emplace_back(n, r); });
  s.set_viewer_open_hook([&](int32_t id) { viewers.push_back(id); });
  {
    auto a = s.authorize(1, T::kRemote, key, {}, "1.3.9", "Windows");
    auto b = s.authorize(2, T::kFileTransfer, key, {}, "1.3.9", "Windows");
    auto c = s.authorize(3, T::kRemote, key, {}, "1.3.8", "Windows");
    auto list = s.authorized_connections();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].windows_peer);
    EXPECT_FALSE(list[1].windows_peer);
    EXPECT_FALSE(list[2].windows_peer);
    EXPECT_TRUE(s.has_newer_remote_session(1, key));
    EXPECT_FALSE(s.has_newer_remote_session(3, key));
    EXPECT_FALSE(s.has_newer_remote_session(1, SessionKey{"123", "alice", 8}));
  }
  EXPECT_TRUE(s.authorized_connections().empty());
  EXPECT_EQ(pairs, (std::vector<std::pair<size_t, size_t>>{{1, 1}, {2, 1}, {3, 2}, {2, 1}, {1, 1}, {0, 0}}));
  EXPECT_EQ(viewers, (std::vector<int32_t>{1, 3}));
}

TEST_F(Shared, RecentSessionsPurgeAfterThirtySecondsAndPasswordsReplace) {
  s.remember_session_password(key, "pw1");
  s.remember_session_password(key, "pw2");
  auto r = s.recent_session(key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->password.view(), "pw2");
  EXPECT_FALSE(r->two_factor_passed);
  s.session_last_receive(key)->set(clock.steady_now());
  clock.advance(29s);
  EXPECT_TRUE(s.recent_session(key));
  clock.advance(1s);
  EXPECT_FALSE(s.recent_session(key));
  s.mark_session_two_factor(key);
  EXPECT_TRUE(s.recent_session(key)->two_factor_passed);
  EXPECT_TRUE(s.recent_session(key)->password.empty());
}

TEST_F(Shared, CheckRemoveSessionKeepsItForAnotherRemoteConnection) {
  kmr_common::log::ScopedCapture logs;
  s.remember_session_password(key, "pw");
  auto remote = s.authorize(1, T::kRemote, key, {}, "", "");
  auto files = s.authorize(2, T::kFileTransfer, key, {}, "", "");
  EXPECT_FALSE(s.check_remove_session(2, key));
  EXPECT_EQ(logs.count("skip remove session"), 1u);
  EXPECT_TRUE(s.has_session(key));
  auto second = s.authorize(3, T::kRemote, key, {}, "", "");
  EXPECT_TRUE(s.check_remove_session(3, key));  // itself remote
  EXPECT_FALSE(s.has_session(key));
}

TEST_F(Shared, SwitchSidesThroughTheServerClock) {
  protocol::SwitchUuid u{};
  u[1] = 5;
  const kmr_common::Bytes ub(u.data(), u.size());
  s.insert_switch_sides_uuid("peer", u);
  clock.advance(11s);
  EXPECT_FALSE(s.accept_switch_sides("peer", ub));
  s.insert_switch_sides_uuid("peer", u);
  EXPECT_TRUE(s.accept_switch_sides("peer", ub));
  EXPECT_TRUE(s.record_incoming_switch_sides("peer", u));
  EXPECT_TRUE(s.consume_incoming_switch_sides("peer", ub));
  EXPECT_FALSE(s.check_incoming_switch_sides("peer", ub));
}

TEST(LoginRules, FingerprintHoldsTheScope) {
  kmr::LoginRequest a;
  a.my_id = "id";
  a.my_name = "one";
  kmr::LoginRequest b = a;
  b.my_name = "two";
  EXPECT_TRUE(login_scope_fingerprint(a) == login_scope_fingerprint(b));
  kmr::PortForward pf;
  pf.host = "h";
  pf.port = 22;
  a.set_port_forward(pf);
  pf.port = 23;
  b.set_port_forward(pf);
  EXPECT_FALSE(login_scope_fingerprint(a) == login_scope_fingerprint(b));
  kmr::LoginRequest c;
  c.my_id = "id";
  c.set_view_camera({});
  kmr::LoginRequest d;
  d.my_id = "id";
  EXPECT_FALSE(login_scope_fingerprint(c) == login_scope_fingerprint(d));
}

TEST(LoginRules, CursorColour) {
  uint32_t h = 0;
  for (char ch : std::string("abcd")) h = h * 31 + static_cast<uint8_t>(ch);
  EXPECT_EQ(cursor_colour("ab", "cd"), ((h & ~0x8000u) & 0x00FFFFFFu) | 0xFF000000u);
  EXPECT_EQ(cursor_colour("", ""), 0xFF000000u);
}

TEST(LoginRules, TemporaryPasswordRotatesOnTheTenthFailureInARow) {
  TemporaryPasswordFailures t;
  std::string current = "tmp1";
  int rotations = 0;
  auto rotate = [&] {
    ++rotations;
    current = "tmp" + std::to_string(rotations + 1);
    return current;
  };
  for (int i = 0; i < 9; ++i) EXPECT_EQ(t.record(current, false, rotate), 0);
  EXPECT_EQ(rotations, 0);
  EXPECT_EQ(t.record(current, false, rotate), 10);
  EXPECT_EQ(rotations, 1);
  EXPECT_EQ(current, "tmp2");
  EXPECT_EQ(t.count(), 0);
  // A success resets; a user-refreshed password restarts the count at 1.
  for (int i = 0; i < 5; ++i) t.record(current, false, rotate);
  t.record(current, true, rotate);
  EXPECT_EQ(t.count(), 0);
  t.record("fresh", false, rotate);
  EXPECT_EQ(t.count(), 1);
  EXPECT_EQ(t.record("", false, rotate), 0);
}

}  // namespace
}  // namespace marivolte::server::connection
