// The peer settings store: file names, load and store with sealed secrets,
// the trusted-device credential, removal and listing.
#include <algorithm>
#include <chrono>

#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/config/user_default.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common::config"};

constexpr std::string_view kPeerFileExtension = ".toml";
// The stem must leave room for the extension and for the temporary name a
// store writes first: base64 ids pass the limit from 145 bytes, plain ones from 203.
constexpr size_t kMaxPeerStemBytes =
    kMaxFileNameBytes - std::max(kPeerFileExtension.size(), kMaxTemporarySuffixBytes);
constexpr size_t kBatchSize = 100;
constexpr std::string_view kSealedOptions[] = {"rdp_password", "os-username", "os-password"};

std::mutex& peer_file_lock() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

LogThrottle& detail::peer_unreadable_gate() {
  static auto* g = new LogThrottle(std::chrono::seconds(30));
  return *g;
}

namespace {

LogThrottle& unreadable_gate() { return detail::peer_unreadable_gate(); }

std::string encode_base64(std::string_view id, Base64Alphabet alphabet) {
  return base64_encode({reinterpret_cast<const uint8_t*>(id.data()), id.size()}, alphabet);
}

std::filesystem::path peers_folder() { return ConfigPaths::path("peers"); }

}  // namespace

std::optional<std::string> peer_file_stem(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return std::nullopt;
  std::string stem = id.find_first_of("<>:/\\|?*") == std::string_view::npos
                         ? std::string(id)
                         // The URL-safe alphabet: the standard one can put "/" into the name.
                         : "base64_" + encode_base64(id, Base64Alphabet::url_safe);
  if (stem.size() > kMaxPeerStemBytes) return std::nullopt;
  return stem;
}

std::string peer_id_from_stem(std::string_view stem) {
  constexpr std::string_view prefix = "base64_";
  if (stem.size() <= prefix.size() || stem.substr(0, prefix.size()) != prefix) return std::string(stem);
  const auto rest = stem.substr(prefix.size());
  // Older versions wrote the standard alphabet.
  auto bytes = base64_decode(rest, Base64Alphabet::url_safe);
  if (!bytes) bytes = base64_decode(rest, Base64Alphabet::standard);
  return bytes ? utf8_lossy(*bytes) : std::string();
}

NewStoredPeers& new_stored_peers() {
  static auto* s = new NewStoredPeers;
  return *s;
}

std::vector<std::string> main_get_new_stored_peers() {
  auto& s = new_stored_peers();
  std::lock_guard g(s.mu);
  std::vector<std::string> out(s.ids.begin(), s.ids.end());
  s.ids.clear();
  return out;
}

PeerConfig PeerConfig::default_config() {
  PeerConfig c;
  c.view_style = UserDefaultConfig::read("view_style");
  c.scroll_style = UserDefaultConfig::read("scroll_style");
  c.image_quality = UserDefaultConfig::read("image_quality");
  c.keyboard_mode = UserDefaultConfig::read("keyboard_mode");
  c.reverse_mouse_wheel = UserDefaultConfig::read("reverse_mouse_wheel");
  c.displays_as_individual_windows = UserDefaultConfig::read("displays_as_individual_windows");
  c.use_all_my_displays_for_the_remote_session =
      UserDefaultConfig::read("use_all_my_displays_for_the_remote_session");
  c.edge_scroll_edge_thickness = parse_i32_decimal(UserDefaultConfig::read("edge-scroll-edge-thickness")).value_or(100);
  c.trackpad_speed = parse_i32_decimal(UserDefaultConfig::read("trackpad-speed")).value_or(100);
  c.custom_image_quality = default_custom_image_quality();
  auto on = [](std::string_view k) { return UserDefaultConfig::read(k) == "Y"; };
  c.show_remote_cursor = on("show_remote_cursor");
  c.lock_after_session_end = on("lock_after_session_end");
  c.terminal_persistent = on("terminal-persistent");
  c.privacy_mode = on("privacy_mode");
  c.allow_swap_key = on("allow_swap_key");
  c.disable_audio = on("disable_audio");
  c.disable_clipboard = on("disable_clipboard");
  c.enable_file_copy_paste = on("enable-file-copy-paste");
  c.show_quality_monitor = on("show_quality_monitor");
  c.follow_remote_cursor = on("follow_remote_cursor");
  c.follow_remote_window = on("follow_remote_window");
  c.view_only = on("view_only");
  c.show_my_cursor = on("show_my_cursor");
  c.sync_init_clipboard = on("sync-init-clipboard");
  for (const char* k :
       {"codec-preference", "custom-fps", "zoom-cursor", "i444", "swap-left-right-mouse", "collapse_toolbar"}) {
    c.options[k] = UserDefaultConfig::read(k);
  }
  return c;
}

std::filesystem::path PeerConfig::path(std::string_view id) {
  auto stem = peer_file_stem(id);
  if (!stem) return {};
  auto folder = peers_folder();
  if (folder.empty()) return {};
  // Appended to the whole name: an id with dots keeps every one of them.
  auto file = folder / (*stem + std::string(kPeerFileExtension));
  if (stem->size() != id.size() || *stem != id) {
    // A file written with the standard alphabet by an older version stays in
    // use until it is removed (one with "/" in its name could not be written).
    const std::string legacy = "base64_" + encode_base64(id, Base64Alphabet::standard);
    std::error_code ec;
    if (legacy != *stem && legacy.find('/') == std::string::npos && !std::filesystem::exists(file, ec) &&
        std::filesystem::exists(folder / (legacy + ".toml"), ec)) {
      return folder / (legacy + ".toml");
    }
  }
  return file;
}

PeerConfig PeerConfig::load(std::string_view id) {
  auto& r = detail::config_record();
  auto l = detail::read_lock(r);
  const auto file = path(id);
  if (file.empty()) {
    KMR_LOG_ERROR(logger, "Failed to load peer config '{}': the id cannot name a file", id);
    return default_config();
  }
  auto parsed = parse_file(file);
  if (!parsed.ok()) {
    if (!parsed.error().is_not_found()) {
      KMR_LOG_ERROR(logger, "Failed to load peer config '{}': {}", id, parsed.error().text());
    }
    return default_config();
  }
  PeerConfig c = std::move(parsed).value();
  bool store_again = false;
  {
    auto o = password_security::decrypt_vec_or_original(c.password, "00");
    c.password = std::move(o.value);
    store_again |= o.store_again;
  }
  if (!c.options.empty()) {
    for (auto key : kSealedOptions) {
      auto it = c.options.find(std::string(key));
      if (it == c.options.end()) continue;
      auto o = password_security::decrypt_str_or_original(it->second, "00");
      it->second = std::move(o.value);
      store_again |= o.store_again;
    }
  }
  if (store_again) (void)store_impl(c, id);  // plain secrets found: write them sealed
  c.trusted_device_v2.clear();
  return c;
}

Status PeerConfig::store(const PeerConfig& c, std::string_view id) {
  auto& r = detail::config_record();
  auto l = detail::read_lock(r);
  return store_impl(c, id);
}

namespace {

// A secret that sealing would turn into the empty text; the sealed-looking
// ones are written as they are.
Status check_sealable(const PeerConfig& c) {
  using password_security::kSealMaxLen;
  if (!password_security::looks_sealed(c.password) && c.password.size() > kSealMaxLen) {
    return make_error("The peer password is longer than 128 bytes");
  }
  for (auto key : kSealedOptions) {
    auto it = c.options.find(std::string(key));
    if (it == c.options.end() || password_security::looks_sealed(it->second)) continue;
    if (utf8_length(it->second) > kSealMaxLen) {
      return make_error("The " + std::string(key) + " is longer than 128 characters");
    }
  }
  return ok_status();
}

}  // namespace

Status PeerConfig::store_impl(const PeerConfig& c, std::string_view id) {
  const auto file = path(id);
  if (file.empty()) {
    KMR_LOG_ERROR(logger, "Failed to store config: the peer id cannot name a file");
    return make_error("The peer id cannot name a file");
  }
  if (auto st = check_sealable(c); !st.ok()) {
    KMR_LOG_ERROR(logger, "Refusing to store peer config: {}", st.error());
    return st;
  }
  PeerConfig copy = c;
  copy.password = password_security::encrypt_vec_or_original(copy.password, "00", password_security::kSealMaxLen);
  for (auto key : kSealedOptions) {
    auto it = copy.options.find(std::string(key));
    if (it == copy.options.end()) continue;
    it->second = password_security::encrypt_str_or_original(it->second, "00", password_security::kSealMaxLen);
  }

  std::lock_guard fl(peer_file_lock());
  // The credential belongs to the file: carry over what it holds now.
  auto current = parse_file(file);
  if (current.ok()) {
    copy.trusted_device_v2 = current.value().trusted_device_v2;
  } else if (current.error().is_not_found()) {
    copy.trusted_device_v2.clear();
  } else if (current.error().is_invalid_content()) {
    if (auto line = invalid_configuration_file_gate().line(
            "Invalid configuration file; saving settings without trust credentials")) {
      KMR_LOG_WARN(logger, "{}", *line);
    }
    copy.trusted_device_v2.clear();
  } else {
    const std::string skipped = "Failed to read peer config '" + std::string(id) + "'; skipping save: " +
                                current.error().text();
    if (auto line = unreadable_gate().line(skipped)) KMR_LOG_ERROR(logger, "{}", *line);
    return make_error(skipped);
  }
  auto st = store_settings_file(file, copy, write_toml);
  if (!st.ok()) KMR_LOG_ERROR(logger, "Failed to store config: {}", st.error().text());
  {
    auto& s = new_stored_peers();
    std::lock_guard g(s.mu);
    s.ids.insert(std::string(id));
  }
  if (!st.ok()) return st.error().to_error();
  return ok_status();
}

Result<PeerConfig> PeerConfig::load_raw(const std::filesystem::path& file) {
  auto parsed = parse_file(file);
  if (parsed.ok()) return std::move(parsed).value();
  if (parsed.error().is_not_found()) return default_config();
  if (parsed.error().kind == SettingsFileErrorKind::bad_toml) return make_error("Invalid configuration file");
  return parsed.error().to_error();
}

Result<std::string> peer_trusted_device_load(std::string_view id) {
  const auto file = PeerConfig::path(id);
  if (file.empty()) return make_error("The peer id cannot name a file");
  std::lock_guard fl(peer_file_lock());
  KMR_TRY_ASSIGN(PeerConfig c, PeerConfig::load_raw(file));
  return c.trusted_device_v2;
}

Status peer_trusted_device_store(std::string_view id, std::string credential, const PeerInfoSerde& info) {
  const auto file = PeerConfig::path(id);
  if (file.empty()) return make_error("The peer id cannot name a file");
  std::lock_guard fl(peer_file_lock());
  KMR_TRY_ASSIGN(PeerConfig c, PeerConfig::load_raw(file));
  c.trusted_device_v2 = std::move(credential);
  c.info = info;
  auto st = store_settings_file(file, c, PeerConfig::write_toml);
  if (!st.ok()) return st.error().to_error();
  return ok_status();
}

void PeerConfig::remove(std::string_view id) {
  const auto file = path(id);
  if (file.empty()) return;
  std::lock_guard fl(peer_file_lock());
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

bool PeerConfig::exists(std::string_view id) {
  const auto file = path(id);
  if (file.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(file, ec) && !ec;
}

std::vector<PeerFileEntry> PeerConfig::peers_files(const std::optional<std::vector<std::string>>& filter) {
  std::vector<PeerFileEntry> out;
  const auto folder = peers_folder();
  if (folder.empty()) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    std::error_code e2;
    if (!std::filesystem::is_regular_file(p, e2) || e2) continue;
    if (p.extension() != ".toml") continue;
    std::string id = peer_id_from_stem(p.stem().string());
    if (filter && std::find(filter->begin(), filter->end(), id) == filter->end()) continue;
    auto t = std::filesystem::last_write_time(p, e2);
    if (e2) t = std::filesystem::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    out.push_back({std::move(id), t, p});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
  return out;
}

std::pair<std::vector<LoadedPeer>, size_t> PeerConfig::batch_peers(const std::vector<PeerFileEntry>& listing,
                                                                   size_t from, std::optional<size_t> to) {
  if (from >= listing.size()) return {{}, 0};
  size_t end = std::min(to.value_or(from + kBatchSize), listing.size());
  if (end <= from) return {{}, from};
  std::vector<LoadedPeer> out;
  for (size_t i = from; i < end; ++i) {
    const auto& e = listing[i];
    // A name that decodes to no id, or a file that no longer reads as this
    // peer's, is left out; listing never deletes anything.
    if (e.id.empty()) continue;
    PeerConfig c = load(e.id);
    // Also true of the default record a failed load gives.
    if (c.info.platform.empty()) continue;
    out.push_back({e.id, e.modified, std::move(c)});
  }
  return {std::move(out), end};
}

std::vector<LoadedPeer> PeerConfig::peers(const std::optional<std::vector<std::string>>& filter) {
  auto listing = peers_files(filter);
  return batch_peers(listing, 0, listing.size()).first;
}

std::string main_get_peer_sync(std::string_view id) { return PeerConfig::load(id).to_json(); }

}  // namespace kmr_common::config
