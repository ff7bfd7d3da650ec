// The call frame through the generated entries: sync answers, async and
// stream replies on the pool, refused posts, decoding from the UI's lists,
// and the generated header against the function table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/src/ux_ffi/post_recorder.hpp"
#include "tests/support/eventually.hpp"
#include "ux_ffi/frame.hpp"
#include "veltrano_bridge.h"

namespace marivolte::ux_ffi {
namespace {

using testing::PostRecorder;
using testing::ui_bytes;

Value list(ValueList l) { return Value(std::move(l)); }

struct SyncOut {
  bool ok;
  Value value;
  friend bool operator==(const SyncOut&, const SyncOut&) = default;
};
SyncOut take_sync(veltrano_sync_result* r) {
  SyncOut out{r->ok, from_c_value(r->value)};
  veltrano_free_sync_result(r);
  return out;
}

TEST(BridgeFrame, SyncAnswersValueOrCodedFailure) {
  struct Case {
    std::function<std::variant<Value, std::string>()> body;
    SyncOut want;
  } cases[] = {
      {[] { return Value(int32_t{7}); }, {true, Value(int32_t{7})}},
      {[] { return std::string("t"); }, {false, Value("RESULT_ERROR: t")}},
      {[]() -> std::variant<Value, std::string> { throw std::runtime_error("m"); }, {false, Value("PANIC_ERROR: m")}},
  };
  for (const auto& c : cases) EXPECT_EQ(take_sync(sync_answer(c.body)), c.want);
  // Through a generated entry: an unknown (but well-formed) session answers its default.
  std::array<uint8_t, 16> id{};
  id[0] = 0xEE;
  EXPECT_EQ(take_sync(wire_session_get_rgba_size(testing::ui_id(id), 0)), (SyncOut{true, Value(uint64_t{0})}));
  EXPECT_EQ(take_sync(wire_main_get_use_texture_render()), (SyncOut{true, Value(false)}));
}

TEST(BridgeFrame, SessionIdsOfAnyOtherLengthFailTheCall) {
  PostRecorder rec;
  for (size_t n : {size_t{15}, size_t{17}, size_t{0}}) {
    auto out = take_sync(wire_session_get_rgba_size(ui_bytes(std::string(n, 'a')), 0));
    EXPECT_FALSE(out.ok) << n;
    EXPECT_EQ(out.value, Value("PANIC_ERROR: a session id must be 16 bytes, got " + std::to_string(n)));
    wire_session_get_peer_option(int64_t(100 + n), ui_bytes(std::string(n, 'a')), ui_bytes("k"));
    ASSERT_TRUE(rec.wait_count(int64_t(100 + n), 1));
    const auto reply = std::get<ValueList>(rec.at(int64_t(100 + n)).at(0).v);
    EXPECT_EQ(reply.at(0), Value(int32_t{1}));
    EXPECT_EQ(reply.at(1), Value("PANIC_ERROR"));
  }
  EXPECT_FALSE(take_sync(wire_session_get_rgba_size(nullptr, 0)).ok);
}

TEST(BridgeFrame, AsyncCallsPostResultErrorAndPanic) {
  PostRecorder rec;
  queue_async(1, [] { return Value("v"); });
  queue_async(2, [] { return std::string("t"); });
  queue_async(3, []() -> std::variant<Value, std::string> { throw std::runtime_error("m"); });
  queue_stream(4, [] { return kmr_common::Status(kmr_common::make_error("s")); });
  queue_stream(5, [] { return kmr_common::Status(); });
  std::array<uint8_t, 16> unknown{};
  unknown[0] = 0xEE;
  wire_session_get_peer_option(6, testing::ui_id(unknown), ui_bytes("k"));
  const std::pair<int64_t, Value> want[] = {
      {1, list({Value(int32_t{0}), Value("v")})},
      {2, list({Value(int32_t{1}), Value("RESULT_ERROR"), Value("t"), Value()})},
      {3, list({Value(int32_t{1}), Value("PANIC_ERROR"), Value("m"), Value()})},
      {4, list({Value(int32_t{1}), Value("RESULT_ERROR"), Value("s"), Value()})},
      {6, list({Value(int32_t{0}), Value("")})},
  };
  for (const auto& [port, v] : want) {
    ASSERT_TRUE(rec.wait_count(port, 1)) << port;
    EXPECT_EQ(rec.at(port), std::vector<Value>{v}) << port;
  }
  // A stream body that succeeds posts nothing of its own; a later job on the
  // same queue has run by the time the pool is empty again.
  std::promise<void> drained;
  bridge_pool().submit([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_TRUE(rec.at(5).empty());
}

TEST(BridgeFrame, PostsBeforeThePostFunctionAreRefused) {
  set_post_function(nullptr);
  EXPECT_FALSE(post(1, Value("x")));
  EXPECT_FALSE(StreamSink(1).add(Value("x")));
  EXPECT_FALSE(StreamSink().add(Value("x")));
  PostRecorder rec;
  EXPECT_TRUE(StreamSink(1).add(Value("x")));
}

// Posts from threads of sessions still winding down as the window goes: once
// the UI's function is replaced, none runs it any more, so the UI may tear
// down what it reads.
std::atomic<int> g_inside{0}, g_entered{0};
bool busy_post(int64_t, const veltrano_value*) {
  g_inside.fetch_add(1);
  g_entered.fetch_add(1);
  for (int i = 0; i < 2000; ++i) g_inside.fetch_add(0);  // a post's work: reading the value, queueing it
  g_inside.fetch_sub(1);
  return true;
}

TEST(BridgeFrame, ReplacingThePostFunctionWaitsForThePostsRunningIt) {
  set_post_function(&busy_post);
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i)
    posters.emplace_back([&] {
      while (!stop.load()) post(1, Value("frame"));
    });
  const bool posting = marivolte::testing::eventually([] { return g_entered.load() >= 400; },
                                                      std::chrono::seconds(30), std::chrono::milliseconds(1));
  set_post_function(nullptr);
  const int inside = g_inside.load(), entered = g_entered.load();
  stop.store(true);
  for (auto& t : posters) t.join();
  ASSERT_TRUE(posting);
  EXPECT_EQ(inside, 0) << "a post still runs the function that was replaced";
  EXPECT_EQ(g_entered.load(), entered) << "a post ran the function after it was replaced";
}

TEST(BridgeFrame, AFifthSlowCallStartsOnlyWhenOneOfFourEnds) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release_first = false, release_all = false, fifth = false;
  WorkerPool pool(kBridgeWorkers);
  for (int i = 0; i < 4; ++i) {
    pool.submit([&, i] {
      std::unique_lock g(mu);
      ++started;
      cv.notify_all();
      cv.wait(g, [&] { return release_all || (i == 0 && release_first); });
    });
  }
  pool.submit([&] {
    std::lock_guard g(mu);
    fifth = true;
    cv.notify_all();
  });
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return started == 4; }));
    EXPECT_FALSE(fifth);  // all four workers are busy
    release_first = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return fifth; }));
    release_all = true;
    cv.notify_all();
  }
}

// The process stops its pools before exit: what was queued still runs, on
// the pool's threads; what comes after is dropped, never run by nobody later.
TEST(WorkerPool, StopRunsWhatIsQueuedAndDropsWhatComesAfter) {
  std::atomic<int> ran{0};
  WorkerPool pool(1);
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  pool.submit([gate, &ran] {
    gate.wait();
    ++ran;
  });
  for (int i = 0; i < 3; ++i) pool.submit([&ran] { ++ran; });
  go.set_value();
  pool.stop();
  EXPECT_EQ(ran.load(), 4);
  pool.submit([&ran] { ++ran; });
  pool.stop();
  EXPECT_EQ(ran.load(), 4);
}

TEST(BridgeFrame, TextArgumentsAreTakenOverAndRepaired) {
  auto t = decode_text(ui_bytes("a\xff" "b"));
  EXPECT_EQ(std::get<std::string>(t), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(std::get<std::optional<std::string>>(decode_opt_text(nullptr)), std::nullopt);
  EXPECT_EQ(std::get<std::vector<int32_t>>(decode_list_i32(testing::ui_ints({3, -1}))), (std::vector<int32_t>{3, -1}));
}

TEST(BridgeFrame, FreeCArgsLeavesNullAndNonPositiveCountsAlone) {
  free_c_args(nullptr, 3);
  char* one = static_cast<char*>(std::malloc(4));
  std::strcpy(one, "abc");
  char** arr = static_cast<char**>(std::malloc(sizeof(char*)));
  arr[0] = one;
  free_c_args(arr, 0);
  free_c_args(arr, -5);
  EXPECT_STREQ(arr[0], "abc");  // untouched: a sanitizer run sees no double free below
  free_c_args(arr, 1);
}

// The generated header and the library's exports against the table.
TEST(BridgeFrame, HeaderAndExportsFollowTheTable) {
  std::ifstream table(VELTRANO_BRIDGE_TABLE);
  std::ifstream header_in(VELTRANO_BRIDGE_HEADER);
  ASSERT_TRUE(table && header_in);
  std::stringstream hs;
  hs << header_in.rdbuf();
  const std::string header = hs.str();
  void* lib = ::dlopen(VELTRANO_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  std::string line;
  size_t rows = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string kind, name;
    ls >> kind >> name;
    ++rows;
    const std::string ret = kind == "sync" ? "veltrano_sync_result* " : "void ";
    EXPECT_NE(header.find(ret + "wire_" + name + "("), std::string::npos) << name;
    if (kind != "sync") {
      EXPECT_NE(header.find("wire_" + name + "(int64_t port_"), std::string::npos) << name;
    }
    EXPECT_NE(::dlsym(lib, ("wire_" + name).c_str()), nullptr) << name;
  }
  size_t prototypes = 0;
  for (size_t p = header.find("\nvoid wire_"); p != std::string::npos; p = header.find("\nvoid wire_", p + 1)) ++prototypes;
  for (size_t p = header.find("\nveltrano_sync_result* wire_"); p != std::string::npos;
       p = header.find("\nveltrano_sync_result* wire_", p + 1)) {
    ++prototypes;
  }
  EXPECT_EQ(prototypes, rows);
  for (const char* plain : {"veltrano_core_main", "free_c_args", "session_get_rgba", "session_hold_rgba_frame",
                            "session_rgba_frame_part", "session_release_rgba_frame",
                            "handle_applicationShouldOpenUntitledFile", "veltrano_set_post_function",
                            "veltrano_new_uint_8_list", "veltrano_free_sync_result"}) {
    EXPECT_NE(::dlsym(lib, plain), nullptr) << plain;
  }
  // Everything else stays inside the library.
  EXPECT_EQ(::dlsym(lib, "_ZN9marivolte7ux_ffi11bridge_poolEv"), nullptr);
  ::dlclose(lib);
}

}  // namespace
}  // namespace marivolte::ux_ffi
