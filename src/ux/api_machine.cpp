// Bodies of the bridge functions that hand the UI what it needs of the
// machine: the server settings' text, the lock keys and the key table, the
// wake lock, the raw mouse motion. The UI includes nothing below the bridge,
// so each of these is its only way there.
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/custom_server.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/cursor.hpp"
#include "platform/lock_keys.hpp"
#include "platform/wake_lock.hpp"
#include "ux/bridge.hpp"
#include "ux_ffi/bridge_api.hpp"
#include "vorix/keys/key_table.hpp"

namespace marivolte::ux::api {

using kmr_common::Result;
using kmr_common::Status;

namespace {

const kmr_common::log::Logger kMachineLogger{"vuzadozedid::ux::machine"};

// One reader per process; without an X server every read fails with the reason.
struct LockKeysReader {
  std::mutex mu;
  bool tried = false;
  std::unique_ptr<platform::LockKeys> keys;
  std::string error;
};
LockKeysReader& lock_keys_reader() {
  static auto* r = new LockKeysReader();  // never destroyed: a UI thread may read during exit
  return *r;
}

struct WakeLocks {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<platform::SystemWakeLock>, std::less<>> by_holder;
};
WakeLocks& wake_locks() {
  static auto* w = new WakeLocks();
  return *w;
}

// The raw motion goes to the attached stream; until one is attached it is
// summed, so no motion between the enable and the stream's start is lost.
struct RawMotion {
  std::mutex mu;
  bool on = false;
  std::optional<ux_ffi::StreamSink> sink;
  int64_t dx = 0, dy = 0;
};
RawMotion& raw_motion() {
  static auto* m = new RawMotion();
  return *m;
}

ux_ffi::Value delta(int64_t dx, int64_t dy) { return ux_ffi::Value(ux_ffi::ValueList{dx, dy}); }

void on_raw_delta(int32_t dx, int32_t dy) {
  auto& m = raw_motion();
  std::lock_guard g(m.mu);
  if (!m.on) return;
  if (!m.sink) {
    m.dx += dx;
    m.dy += dy;
    return;
  }
  m.sink->add(delta(dx, dy));
}

}  // namespace

Result<std::string> main_decode_server_settings(std::string text) {
  KMR_TRY_ASSIGN(auto cs, common::custom_server_from_settings_text(text));
  return nlohmann::json{{"host", cs.host}, {"relay", cs.relay}, {"api", cs.api}, {"key", cs.key}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> main_encode_server_settings(std::string host, std::string relay, std::string api,
                                                std::string key) {
  return common::custom_server_settings_text(
      common::CustomServer{std::move(key), std::move(host), std::move(api), std::move(relay)});
}

Result<int32_t> main_get_lock_modes() {
  auto& r = lock_keys_reader();
  std::lock_guard g(r.mu);
  if (!r.tried) {
    r.tried = true;
    auto made = platform::make_lock_keys();
    if (made) {
      r.keys = std::move(*made);
    } else {
      r.error = "Lock keys not available: " + made.error();
      KMR_LOG_INFO(kMachineLogger, "{}", r.error);
    }
  }
  if (!r.keys) return kmr_common::make_error(r.error);
  int32_t modes = 0;
  const platform::LockKey keys[] = {platform::LockKey::kCapsLock, platform::LockKey::kNumLock,
                                    platform::LockKey::kScrollLock};
  for (int i = 0; i < 3; ++i) {
    auto on = r.keys->is_on(keys[i]);
    if (on && *on) modes |= 1 << i;
  }
  return modes;
}

Result<int32_t> main_hid_usage_of_x_keycode(uint32_t keycode) {
  const vorix::KeyRow* row = vorix::row_of_x_keycode(keycode);
  return static_cast<int32_t>(row ? row->hid : 0);
}

Status main_take_wake_lock(std::string holder, bool display) {
  auto& w = wake_locks();
  std::lock_guard g(w.mu);
  auto it = w.by_holder.find(holder);
  if (it != w.by_holder.end()) return it->second->set_display(display);
  const auto& make = bridge().wake_lock;
  auto lock = make ? make() : platform::logind_wake_lock("Veltrano");
  if (!lock) return kmr_common::make_error("no wake lock on this machine");
  KMR_TRY(lock->take(display));
  w.by_holder.emplace(std::move(holder), std::move(lock));
  return {};
}

Status main_release_wake_lock(std::string holder) {
  std::unique_ptr<platform::SystemWakeLock> lock;
  {
    auto& w = wake_locks();
    std::lock_guard g(w.mu);
    auto it = w.by_holder.find(holder);
    if (it == w.by_holder.end()) return {};
    lock = std::move(it->second);
    w.by_holder.erase(it);
  }
  lock->release();
  return {};
}

Result<bool> main_enable_raw_pointer_motion(std::string display) {
  {
    auto& m = raw_motion();
    std::lock_guard g(m.mu);
    m.on = true;
    m.sink.reset();
    m.dx = m.dy = 0;
  }
  const bool on = platform::enable_raw_pointer_motion(&on_raw_delta, display);
  if (!on) {
    auto& m = raw_motion();
    std::lock_guard g(m.mu);
    m.on = false;  // the platform told why, once per process
  }
  return on;
}

Status main_raw_pointer_motion(ux_ffi::StreamSink sink) {
  auto& m = raw_motion();
  std::lock_guard g(m.mu);
  if (!m.on) return {};  // disabled before the stream came: nothing to send
  m.sink = sink;
  if (m.dx != 0 || m.dy != 0) sink.add(delta(m.dx, m.dy));
  m.dx = m.dy = 0;
  return {};
}

Status main_disable_raw_pointer_motion() {
  {
    auto& m = raw_motion();
    std::lock_guard g(m.mu);
    m.on = false;
    m.sink.reset();
  }
  platform::disable_raw_pointer_motion();  // joins the reader, which may be waiting on the lock above
  return {};
}

}  // namespace marivolte::ux::api
