#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/status.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/file_lock.hpp"
#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/config/temporary_password.hpp"
#include "kmr_common/config/user_default.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/config/toml_emitter.hpp"
#include "kmr_common/config/toml_read.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common::config"};

using detail::Record;

Record<LocalConfig>& local_record() {
  static auto* h = new Record<LocalConfig>;
  return *h;
}

Record<Status>& status_record() {
  static auto* h = new Record<Status>;
  return *h;
}

LogThrottle& local_read_failure_gate() {
  static auto* gate = new LogThrottle{std::chrono::seconds(30)};
  return *gate;
}

LogThrottle& status_read_failure_gate() {
  static auto* gate = new LogThrottle{std::chrono::seconds(30)};
  return *gate;
}

std::string three_layer(const std::map<std::string, std::string>& m, std::string_view key) {
  if (auto v = local_settings_override_map().get(key)) return *v;
  if (auto it = m.find(std::string(key)); it != m.end()) return it->second;
  return local_settings_default_map().get_or_empty(key);
}

// One change of the local record: applied to memory, and when it changed
// something (or `always`), to the file as it is now, under the file's lock.
using Change = std::function<bool(LocalConfig&)>;

void change_local(const Change& change, bool always = false) {
  auto& h = local_record();
  auto w = detail::write_lock(h, LocalConfig::load);
  const bool changed = change(h.rec);
  if (!changed && !always) return;
  const auto path = LocalConfig::file();
  FileLock lock(path);
  if (const auto& why = lock.refusal()) {
    KMR_LOG_ERROR(logger, "Failed to store _local config: {}", *why);
    return;
  }
  auto on_file = read_settings_file<LocalConfig>(path, LocalConfig::read_toml);
  LocalConfig target;
  if (on_file.ok()) {
    target = std::move(on_file).value();
    change(target);
  } else if (may_store_over_unread(path, on_file.error(), "_local", local_read_failure_gate())) {
    target = h.rec;  // nothing on disk to keep: our record takes its place
  } else {
    return;
  }
  auto st = store_settings_file(path, target, LocalConfig::write_toml);
  if (!st.ok()) log_store_failure("_local", st.error());
}

}  // namespace

Result<LocalConfig> LocalConfig::read_toml(const toml::table& t) {
  LocalConfig c;
  c.remote_id = toml_read::text(t.get("remote_id"));
  c.kb_layout_type = toml_read::text(t.get("kb_layout_type"));
  c.size = toml_read::four_i32(t.get("size"));
  c.fav = toml_read::text_list(t.get("fav"));
  c.options = toml_read::string_map(t.get("options"));
  c.ui_ux = toml_read::string_map(t.get("ui_ux"));
  return c;
}

Result<std::string> LocalConfig::write_toml(const LocalConfig& c) {
  TomlEmitter e;
  toml::array size;
  for (auto v : c.size) size.push_back(static_cast<int64_t>(v));
  toml::array fav;
  for (const auto& f : c.fav) fav.push_back(f);
  e.text("remote_id", c.remote_id)
      .text("kb_layout_type", c.kb_layout_type)
      .value("size", size)
      .value("fav", fav)
      .string_table("options", c.options)
      .string_table("ui_ux", c.ui_ux);
  return e.finish();
}

LocalConfig LocalConfig::load() { return load_settings_file<LocalConfig>(file(), read_toml); }

void LocalConfig::store(const LocalConfig& c) {
  auto st = store_settings_file(file(), c, write_toml);
  if (!st.ok()) log_store_failure("_local", st.error());
}

std::string LocalConfig::get_option(std::string_view key) {
  auto& h = local_record();
  auto l = detail::read_lock(h, load);
  return three_layer(h.rec.options, key);
}

bool LocalConfig::get_bool_option(std::string_view key) { return option2bool(key, get_option(key)); }

std::string LocalConfig::get_option_from_file(std::string_view key) { return three_layer(load().options, key); }

void LocalConfig::set_option(std::string key, std::string value) {
  key = utf8_lossy(key);
  value = utf8_lossy(value);
  const bool keep = option_may_be_stored(local_settings_override_map(), key, local_settings_default_map(), value);
  if (!keep) {
    change_local([&](LocalConfig& c) { return c.options.erase(key) > 0; });
    return;
  }
  if (key == "lang" && value == "default") {
    // An empty "lang" is kept: it hides a default language of the settings maps.
    change_local(
        [&](LocalConfig& c) {
          c.options[key] = "";
          return true;
        },
        true);
    return;
  }
  if (value.empty()) {
    change_local([&](LocalConfig& c) { return c.options.erase(key) > 0; });
    return;
  }
  change_local([&](LocalConfig& c) {
    auto it = c.options.find(key);
    if (it != c.options.end() && it->second == value) return false;
    c.options.insert_or_assign(key, value);
    return true;
  });
}

void LocalConfig::set_remote_id(std::string id) {
  id = utf8_lossy(id);
  change_local([&](LocalConfig& c) {
    if (c.remote_id == id) return false;
    c.remote_id = id;
    return true;
  });
}

std::vector<std::string> LocalConfig::get_fav() {
  auto& h = local_record();
  auto l = detail::read_lock(h, load);
  return h.rec.fav;
}

std::string get_local_ux_option(std::string_view key) {
  auto& h = local_record();
  auto l = detail::read_lock(h, LocalConfig::load);
  return three_layer(h.rec.ui_ux, key);
}

void set_local_ux_option(std::string key, std::string value) {
  key = utf8_lossy(key);
  value = utf8_lossy(value);
  change_local([&](LocalConfig& c) {
    if (value.empty()) return c.ui_ux.erase(key) > 0;
    auto it = c.ui_ux.find(key);
    if (it != c.ui_ux.end() && it->second == value) return false;
    c.ui_ux.insert_or_assign(key, value);
    return true;
  });
}

std::string get_local_kb_layout_type() {
  auto& h = local_record();
  auto l = detail::read_lock(h, LocalConfig::load);
  return h.rec.kb_layout_type;
}

void set_local_kb_layout_type(std::string kb_layout_type) {
  kb_layout_type = utf8_lossy(kb_layout_type);
  change_local(
      [&](LocalConfig& c) {
        c.kb_layout_type = kb_layout_type;
        return true;
      },
      true);
}

std::string main_get_last_remote_id() {
  auto& h = local_record();
  auto l = detail::read_lock(h, LocalConfig::load);
  return h.rec.remote_id;
}

void main_store_fav(std::vector<std::string> fav) {
  for (auto& id : fav) id = utf8_lossy(id);
  change_local([&](LocalConfig& c) {
    if (c.fav == fav) return false;
    c.fav = fav;
    return true;
  });
}

// ---- Status

Result<Status> Status::read_toml(const toml::table& t) {
  Status s;
  s.values = toml_read::string_map(t.get("values"));
  return s;
}

Result<std::string> Status::write_toml(const Status& s) {
  TomlEmitter e;
  e.string_table("values", s.values);
  return e.finish();
}

namespace {
Status load_status() { return load_settings_file<Status>(Status::file(), Status::read_toml); }
}  // namespace

std::string Status::get(std::string_view key) {
  auto& h = status_record();
  auto l = detail::read_lock(h, load_status);
  auto it = h.rec.values.find(std::string(key));
  return it == h.rec.values.end() ? std::string() : it->second;
}

void Status::set(std::string key, std::string value) {
  key = utf8_lossy(key);
  value = utf8_lossy(value);
  if (get(key) == value) return;  // an absent key counts as the empty text
  auto& h = status_record();
  auto w = detail::write_lock(h, load_status);
  h.rec.values.insert_or_assign(key, value);
  const auto path = file();
  FileLock lock(path);
  if (const auto& why = lock.refusal()) {
    KMR_LOG_ERROR(logger, "Failed to store _status config: {}", *why);
    return;
  }
  auto on_file = read_settings_file<Status>(path, read_toml);
  Status target;
  if (on_file.ok()) {
    target = std::move(on_file).value();
  } else if (may_store_over_unread(path, on_file.error(), "_status", status_read_failure_gate())) {
    target = h.rec;
  } else {
    return;
  }
  target.values.insert_or_assign(key, value);
  auto st = store_settings_file(path, target, write_toml);
  if (!st.ok()) log_store_failure("_status", st.error());
}

void detail::reset_local_stores() {
  {
    auto& h = local_record();
    std::unique_lock w(h.mu);
    h.loaded = false;
    h.rec = LocalConfig{};
  }
  {
    auto& h = status_record();
    std::unique_lock w(h.mu);
    h.loaded = false;
    h.rec = Status{};
  }
  reset_user_default_cache();
  local_read_failure_gate().reset();
  status_read_failure_gate().reset();
  peer_unreadable_gate().reset();
  reset_temporary_password();
  auto& s = new_stored_peers();
  std::lock_guard g(s.mu);
  s.ids.clear();
}

}  // namespace kmr_common::config
