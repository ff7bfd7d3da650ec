#include "kmr_common/config/ab_cache.hpp"

#include <fstream>
#include <iterator>
#include <optional>

#include "kmr_common/base/read_file.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/compress/compress.hpp"
#include "kmr_common/config/json_tree.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common::config"};
// Far above any address book the UI keeps; a bigger file is not ours.
constexpr size_t kMaxCacheFile = size_t{64} << 20;

std::filesystem::path cache_path(std::string_view suffix) {
  return ConfigPaths::path(APP_NAME().get() + std::string(suffix));
}

void store_cache(std::string_view suffix, std::string_view json, bool log_size) {
  const auto file = cache_path(suffix);
  if (file.empty()) return;
  const auto packed_bytes =
      kmr_common::compress({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
  // An empty result is a failed compression: keep the old cache.
  if (packed_bytes.empty() && !json.empty()) return;
  const std::vector<uint8_t> packed = packed_bytes.to_vector();
  // Checked before anything is written: the old cache stays when the new one is refused.
  if (packed.size() > kMaxCacheCompressedSize) {
    if (log_size) KMR_LOG_ERROR(logger, "ab data too large, {} > {}", packed.size(), kMaxCacheCompressedSize);
    return;
  }
  auto sealed = password_security::symmetric_crypt(packed, password_security::Crypt::seal);
  if (!sealed.ok()) return;
  const auto& b = sealed.value();
  (void)write_settings_file(file, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::optional<std::string> load_cache(std::string_view suffix) {
  const auto file = cache_path(suffix);
  if (file.empty()) return std::nullopt;
  // A planted link is not ours to read; the load then removes the link.
  std::error_code ec;
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::regular) return std::nullopt;
  auto raw = kmr_common::read_whole_file(file, kMaxCacheFile);
  if (!raw.ok()) return std::nullopt;
  std::vector<uint8_t> bytes(raw->begin(), raw->end());
  auto opened = password_security::symmetric_crypt(bytes, password_security::Crypt::open);
  if (!opened.ok()) return std::nullopt;
  auto text = kmr_common::try_decompress(opened.value());
  if (!text.ok()) return std::nullopt;
  return utf8_lossy(text.value().span());
}

void clear_cache(std::string_view suffix) {
  const auto file = cache_path(suffix);
  if (file.empty()) return;
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// ---- reading rules: plain values of another kind give the default; a
// container in the wrong place makes the whole text unreadable.
using json::Node;

Status read_text(const Node& n, std::string& out) {
  if (n.is_string()) {
    out = n.str();
    return ok_status();
  }
  if (n.is_plain()) return ok_status();
  return make_error("expected a text");
}

Status read_texts(const Node& n, std::vector<std::string>& out) {
  if (n.is_array()) {
    for (const auto& e : n.arr()) {
      if (!e.is_string()) return make_error("expected a list of texts");
      out.push_back(e.str());
    }
    return ok_status();
  }
  if (n.is_plain()) return ok_status();
  return make_error("expected a list");
}

template <class T>
Status read_list(const Node& n, std::vector<T>& out, Status (*read)(const Node&, T&)) {
  if (n.is_array()) {
    for (const auto& e : n.arr()) {
      if (!e.is_object() && !e.is_array()) return make_error("expected a list of records");
      T v;
      KMR_TRY(read(e, v));
      out.push_back(std::move(v));
    }
    return ok_status();
  }
  if (n.is_plain()) return ok_status();
  return make_error("expected a list");
}

// Members by name or, for an array, by position; a repeated name fails.
template <class F>
Status record(const Node& n, std::initializer_list<std::string_view> names, F&& member) {
  if (n.is_array()) {
    if (n.arr().size() > names.size()) return make_error("too many members");
    for (size_t i = 0; i < n.arr().size(); ++i) KMR_TRY(member(i, n.arr()[i]));
    return ok_status();
  }
  if (!n.is_object()) return make_error("expected a record");
  std::vector<bool> seen(names.size());
  for (const auto& [k, v] : n.obj()) {
    size_t i = 0;
    for (auto name : names) {
      if (k == name) break;
      ++i;
    }
    if (i == names.size()) continue;
    if (seen[i]) return make_error("duplicate field `" + k + "`");
    seen[i] = true;
    KMR_TRY(member(i, v));
  }
  return ok_status();
}

Status read_ab_peer(const Node& n, AbPeer& p) {
  return record(n, {"id", "hash", "username", "hostname", "platform", "alias", "tags"},
                [&](size_t i, const Node& v) -> Status {
                  std::string* texts[] = {&p.id, &p.hash, &p.username, &p.hostname, &p.platform, &p.alias};
                  if (i < 6) return read_text(v, *texts[i]);
                  return read_texts(v, p.tags);
                });
}

Status read_ab_entry(const Node& n, AbEntry& e) {
  return record(n, {"guid", "name", "peers", "tags", "tag_colors"}, [&](size_t i, const Node& v) -> Status {
    switch (i) {
      case 0: return read_text(v, e.guid);
      case 1: return read_text(v, e.name);
      case 2: return read_list<AbPeer>(v, e.peers, read_ab_peer);
      case 3: return read_texts(v, e.tags);
      default: return read_text(v, e.tag_colors);
    }
  });
}

Status read_ab(const Node& n, Ab& ab) {
  return record(n, {"access_token", "ab_entries"}, [&](size_t i, const Node& v) -> Status {
    if (i == 0) return read_text(v, ab.access_token);
    return read_list<AbEntry>(v, ab.ab_entries, read_ab_entry);
  });
}

Status read_group_user(const Node& n, GroupUser& u) {
  return record(n, {"name", "display_name"},
                [&](size_t i, const Node& v) { return read_text(v, i == 0 ? u.name : u.display_name); });
}

Status read_group_peer(const Node& n, GroupPeer& p) {
  return record(n, {"id", "username", "hostname", "platform", "login_name"}, [&](size_t i, const Node& v) {
    std::string* texts[] = {&p.id, &p.username, &p.hostname, &p.platform, &p.login_name};
    return read_text(v, *texts[i]);
  });
}

Status read_device_group(const Node& n, DeviceGroup& g) {
  return record(n, {"name"}, [&](size_t, const Node& v) { return read_text(v, g.name); });
}

Status read_group(const Node& n, Group& g) {
  return record(n, {"access_token", "users", "peers", "device_groups"}, [&](size_t i, const Node& v) -> Status {
    switch (i) {
      case 0: return read_text(v, g.access_token);
      case 1: return read_list<GroupUser>(v, g.users, read_group_user);
      case 2: return read_list<GroupPeer>(v, g.peers, read_group_peer);
      default: return read_list<DeviceGroup>(v, g.device_groups, read_device_group);
    }
  });
}

template <class T>
T load_record(std::string_view suffix, Status (*read)(const Node&, T&)) {
  if (auto text = load_cache(suffix)) {
    if (auto n = json::parse(*text); n.ok()) {
      T rec;
      if (read(n.value(), rec).ok()) return rec;
    }
  }
  clear_cache(suffix);  // unreadable: another machine's key, damage, or an old format
  return T{};
}

}  // namespace

std::filesystem::path Ab::path() { return cache_path("_ab"); }
void Ab::store(std::string_view json) { store_cache("_ab", json, true); }
Ab Ab::load() { return load_record<Ab>("_ab", read_ab); }
void Ab::clear() { clear_cache("_ab"); }

void Group::store(std::string_view json) { store_cache("_group", json, false); }
Group Group::load() { return load_record<Group>("_group", read_group); }
void Group::clear() { clear_cache("_group"); }

bool is_legacy_address_book(const AbEntry& e) {
  return e.name == "Legacy address book" || e.name == "My address book";
}

}  // namespace kmr_common::config
