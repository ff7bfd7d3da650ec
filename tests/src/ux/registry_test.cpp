// Session registry, session streams and global streams through the bridge's
// entries: kinds, shared sessions, lost early pushes, re-streams, closes.
#include <gtest/gtest.h>

#include "tests/fakes/fake_ipc_server.hpp"
#include "tests/src/ux/bridge_fixture.hpp"
#include "ux/event_streams.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::ux::testing {
namespace {

using Kinds = std::array<bool, 5>;  // file transfer, camera, port forward, rdp, terminal

TEST_F(BridgeTest, AddFlagsChooseTheKind) {
  struct Case {
    Kinds flags;
    kmr::ConnType want;
  } cases[] = {
      {{true, false, true, false, false}, kmr::ConnType::FILE_TRANSFER},
      {{false, false, true, false, true}, kmr::ConnType::TERMINAL},
      {{false, false, false, true, false}, kmr::ConnType::DEFAULT_CONN},
      {{false, false, true, true, false}, kmr::ConnType::RDP},
      {{false, true, false, false, false}, kmr::ConnType::VIEW_CAMERA},
  };
  uint8_t n = 1;
  for (const auto& c : cases) {
    const std::string peer = "50000000" + std::to_string(n);
    EXPECT_EQ(add(sid(n), peer, c.flags), "");
    EXPECT_NE(registry().find(peer, c.want), nullptr) << peer;
    ++n;
  }
}

TEST_F(BridgeTest, WindowsOnOnePeerShareASessionAndIdsStayUnique) {
  ASSERT_EQ(add(sid(1), "123456789"), "");
  ASSERT_EQ(add(sid(2), "123456789"), "");
  EXPECT_EQ(registry().size(), 1u);
  EXPECT_EQ(find_session_by_id(sid(1)), find_session_by_id(sid(2)));
  auto u = [](veltrano_sync_result* r) {
    auto v = ux_ffi::from_c_value(r->value);
    veltrano_free_sync_result(r);
    return v;
  };
  EXPECT_EQ(u(wire_peer_get_sessions_count(ui_bytes("123456789"), 0)), Value(uint64_t{2}));
  EXPECT_EQ(u(wire_peer_get_sessions_count(ui_bytes("123456789"), 7)), Value(uint64_t{2}));  // out of range: 0
  EXPECT_EQ(u(wire_session_is_multi_ui_session(ux_ffi::testing::ui_id(sid(1)))), Value(true));
  EXPECT_EQ(u(wire_will_session_close_close_session(ux_ffi::testing::ui_id(sid(2)))), Value(false));
  EXPECT_EQ(add(sid(2), "123456789"), "Failed to add session with id 123456789, same session id is found");
  EXPECT_EQ(add(sid(2), "123456789", {true, false, false, false, false}),
            "Failed to add session with id 123456789, same session id is found with different conn type?");
  EXPECT_EQ(u(wire_session_add_existed_sync(ui_bytes("999"), ux_ffi::testing::ui_id(sid(3)),
                                            ux_ffi::testing::ui_ints({0}), false)),
            Value(""));
  EXPECT_EQ(find_session_by_id(sid(3)), nullptr);
}

TEST_F(BridgeTest, EventsReachStartedStreamsOnlyAndARestartClosesTheOld) {
  peer_.hold = true;  // the run waits in its connect step
  ASSERT_EQ(add(sid(1), "123456789"), "");
  ASSERT_EQ(add(sid(2), "123456789"), "");
  auto s = find_session_by_id(sid(1));
  s->ui().push_event("early", {});
  start(sid(1), "123456789", 10);
  s->ui().push_event("later", {{"name", "field"}, {"k", "v"}});
  ASSERT_TRUE(rec_.wait_count(10, 1));
  EXPECT_EQ(rec_.at(10).size(), 1u);  // the early one is gone for good, and sid(2) has no stream
  EXPECT_EQ(event_of(rec_.at(10)[0]), nlohmann::json({{"name", "later"}, {"k", "v"}}));

  start(sid(1), "123456789", 11);
  ASSERT_TRUE(rec_.wait_count(10, 2));
  EXPECT_EQ(event_of(rec_.at(10)[1]), nlohmann::json("close"));
  EXPECT_TRUE(eventually([&] { return peer_.connects() == 1; }));
  start(sid(2), "123456789", 12);
  EXPECT_EQ(peer_.connects(), 1);  // the second window uses the running connection

  // A stream that fails to start says so on the stream.
  wire_session_start(13, ux_ffi::testing::ui_id(sid(9)), ui_bytes("777"));
  ASSERT_TRUE(rec_.wait_count(13, 1));
  EXPECT_EQ(rec_.at(13)[0], Value(ValueList{Value(int32_t{1}), Value("RESULT_ERROR"),
                                            Value("No session with peer id 777, session id: "
                                                  "b0000000-0000-0000-0000-000000000009"),
                                            Value()}));
  peer_.hold = false;
}

TEST_F(BridgeTest, ClosingAWindowShrinksCaptureAndTheLastReportsTheCount) {
  marivolte::testing::FakeIpcServer server(kmr_common::config::ConfigPaths::ipc_path(""),
                                           [](const ipc::Data&) { return std::nullopt; });
  ASSERT_TRUE(server.listening());
  ASSERT_EQ(add(sid(1), "123456789"), "");
  connect(sid(1), "123456789", 10, peer_info("Linux", "1.5.5", 3));
  auto existed = wire_session_add_existed_sync(ui_bytes("123456789"), ux_ffi::testing::ui_id(sid(2)),
                                               ux_ffi::testing::ui_ints({1}), false);
  veltrano_free_sync_result(existed);
  start(sid(2), "123456789", 11);
  const size_t before = peer_.received.size();
  api::session_close(sid(1)).value();
  ASSERT_TRUE(peer_.wait_for([](const kmr::Message& m) {
    return m.has_misc() && m.misc().has_capture_displays() && m.misc().capture_displays().set == std::vector<int32_t>{1};
  }));
  EXPECT_EQ(misc_sent(before).size(), 1u);
  EXPECT_NE(registry().find("123456789", kmr::ConnType::DEFAULT_CONN), nullptr);

  api::session_close(sid(2)).value();
  EXPECT_EQ(registry().size(), 0u);
  ASSERT_TRUE(eventually([&] {
    auto got = server.received();
    if (got.empty()) return false;
    auto* c = std::get_if<ipc::data::ControllingSessionCount>(&got.back());
    return c && c->value == 0;
  }));
  EXPECT_TRUE(peer_.run_until([&] { return peer_.closed(0); }));  // the last window ends the connection
}

TEST_F(BridgeTest, GlobalStreamsByChannel) {
  auto& g = global_event_streams();
  kmr_common::log::ScopedCapture logs;
  wire_start_global_event_stream(1, ui_bytes("remote,1"));
  ASSERT_TRUE(eventually([&] { return g.has("remote"); }));
  wire_start_global_event_stream(3, ui_bytes("remote,3"));
  ASSERT_TRUE(eventually([&] { return g.has("remote,3"); }));
  EXPECT_EQ(push_global_event("remote", "a"), true);
  EXPECT_EQ(push_global_event("remote,3", "b"), true);
  EXPECT_EQ(push_global_event("nobody", "c"), std::nullopt);
  EXPECT_EQ(rec_.at(1), std::vector<Value>{Value("a")});
  EXPECT_EQ(rec_.at(3), std::vector<Value>{Value("b")});
  g.stop("remote,1");  // not the name it was registered under
  EXPECT_TRUE(g.has("remote"));

  g.start("main", ux_ffi::StreamSink(4));
  EXPECT_FALSE(logs.contains("is started before"));
  g.start("main", ux_ffi::StreamSink(5));
  EXPECT_TRUE(logs.contains("Global event stream of type main is started before, but now removed"));
  EXPECT_EQ(push_global_event("main", "m"), true);
  EXPECT_TRUE(rec_.at(4).empty());

  // The connection manager's events wait for its window's stream, in order.
  push_cm_event("add_connection", {{"id", "1"}});
  EXPECT_EQ(push_global_event("cm", "kept"), true);
  g.start("cm", ux_ffi::StreamSink(6));
  push_cm_event("add_connection", {{"id", "2"}});
  EXPECT_EQ(rec_.at(6), (std::vector<Value>{Value(R"({"id":"1","name":"add_connection"})"), Value("kept"),
                                            Value(R"({"id":"2","name":"add_connection"})")}));
  for (const char* k : {"remote", "remote,3", "main", "cm"}) g.stop(k);
}

}  // namespace
}  // namespace marivolte::ux::testing
