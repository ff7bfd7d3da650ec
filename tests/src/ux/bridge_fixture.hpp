// A bridge under test: the process's registry with sessions whose runs
// connect to a loopback peer (the test thread plays it), a recording post
// function, a name of its own for the IPC sockets, and a test-owned session
// count reporter. Every session is closed and joined in TearDown.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "ipc/client.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "tests/src/ui_session_interface/session_fixture.hpp"
#include "tests/src/ux_ffi/post_recorder.hpp"
#include "ui_interface/options.hpp"
#include "ux/bridge.hpp"
#include "ux_ffi/bridge_api.hpp"
#include "veltrano_bridge.h"
#include "tests/support/eventually.hpp"

namespace marivolte::ux::testing {

using namespace std::chrono_literals;
using ui_session_interface::testing::LoopbackPeer;
using ui_session_interface::testing::peer_info;
using ux_ffi::Value;
using ux_ffi::ValueList;
using ux_ffi::testing::PostRecorder;
using ux_ffi::testing::ui_bytes;

inline UiSessionId sid(uint8_t n) {
  UiSessionId id{};
  id[0] = 0xB0;
  id[15] = n;
  return id;
}

using marivolte::testing::eventually;

// The JSON event of a session stream item [0, text], or null.
inline nlohmann::json event_of(const Value& v) {
  auto* l = std::get_if<ValueList>(&v.v);
  if (!l || l->size() != 2 || !(l->at(0) == Value(int32_t{0}))) return nullptr;
  auto* t = std::get_if<ux_ffi::Text>(&l->at(1).v);
  if (!t) return nullptr;
  auto j = nlohmann::json::parse(t->s, nullptr, false);
  return j.is_discarded() ? nlohmann::json(t->s) : j;
}

class BridgeTest : public marivolte::testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    kmr_common::config::APP_NAME().set("VeltranoU" + std::to_string(::getpid()));
    // The process's option cache holds what an earlier test stored: it mirrors this test's fresh home.
    ui_interface::option_cache().replace(kmr_common::config::Config::get_options());
    saved_ = bridge();
    bridge().session_env = [this] {
      ui_session_interface::SessionEnv env;
      env.clock = &clock_;
      env.sleep = [this](std::chrono::milliseconds d) { clock_.advance(d); };
      env.loop.clock = &clock_;
      env.loop.connect = peer_.connect_fn();
      env.loop.insecure_check = [](client::SessionCommandReceiver&) -> boost::asio::awaitable<bool> { co_return true; };
      env.server_key = [] { return std::string("key"); };
      env.registry = &registry();
      env.audio = false;
      env.clipboard.open = {};
      env.voice_call = {};
      return env;
    };
    bridge().count_reporter = &reporter_;
  }
  void TearDown() override {
    std::vector<std::shared_ptr<Session>> gone;
    for (auto& s : registry().all_sessions()) gone.push_back(registry().remove(s->peer_id(), s->conn_type()));
    gone.clear();  // joins their threads
    bridge() = saved_;
    // The socket folder this test's name made in /tmp goes with it.
    const auto dir = std::filesystem::path(kmr_common::config::ConfigPaths::ipc_path("")).parent_path();
    std::error_code ec;
    if (dir.filename().string().rfind("VeltranoU", 0) == 0) std::filesystem::remove_all(dir, ec);
    LinkFixture::TearDown();
  }

  // session_add_sync through its entry: the answer text.
  std::string add(const UiSessionId& id, const std::string& peer, std::array<bool, 5> kinds = {}) {
    auto* r = wire_session_add_sync(ux_ffi::testing::ui_id(id), ui_bytes(peer), kinds[0], kinds[1], kinds[2],
                                    kinds[3], kinds[4], ui_bytes(""), false, ui_bytes("pw"), false, nullptr,
                                    ui_bytes(""));
    auto v = ux_ffi::from_c_value(r->value);
    veltrano_free_sync_result(r);
    return std::get<ux_ffi::Text>(v.v).s;
  }
  // session_start through its entry; waits until the stream is attached.
  void start(const UiSessionId& id, const std::string& peer, int64_t port) {
    wire_session_start(port, ux_ffi::testing::ui_id(id), ui_bytes(peer));
    ASSERT_TRUE(eventually([&] {
      auto s = find_session_by_id(id);
      bool attached = false;
      if (s) {
        s->ui().read_entries([&](const auto& entries) {
          auto it = entries.find(id);
          attached = it != entries.end() && it->second.sink.has_value();
        });
      }
      return attached;
    }));
  }
  // Connects the session's first run to the loopback peer and logs it in.
  void connect(const UiSessionId& id, const std::string& peer, int64_t port, kmr::PeerInfo pi) {
    start(id, peer, port);
    ASSERT_TRUE(peer_.accept());
    peer_.log_in(std::move(pi));
    ASSERT_TRUE(rec_.wait_for(port, [](const Value& v) {
      auto e = event_of(v);
      return e.is_object() && e.value("name", "") == "peer_info";
    })) << [&] { std::string o; for (auto& v : rec_.at(port)) o += event_of(v).dump() + "\n"; return o; }();
  }
  std::vector<nlohmann::json> events(int64_t port, std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& v : rec_.at(port)) {
      auto e = event_of(v);
      if (e.is_object() && e.value("name", "") == name) out.push_back(e);
    }
    return out;
  }
  std::vector<kmr::Message> misc_sent(size_t from = 0) const {
    std::vector<kmr::Message> out;
    for (size_t i = from; i < peer_.received.size(); ++i) {
      if (peer_.received[i].has_misc()) out.push_back(peer_.received[i]);
    }
    return out;
  }

  PostRecorder rec_;
  kmr_common::config::ManualClock clock_;
  LoopbackPeer peer_;
  SessionCountReporter reporter_{[](uint64_t n) { return ipc::set_controlling_session_count(n); }};

 private:
  BridgeEnv saved_;
};

}  // namespace marivolte::ux::testing
