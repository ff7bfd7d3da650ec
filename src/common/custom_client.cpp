#include "common/custom_client.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include "common/process.hpp"
#include "common/signed_text.hpp"
#include "common/text.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/config/machine_uid.hpp"

namespace marivolte::common {

static const kmr_common::log::Logger logger{"vuzadozedid::common"};

// Each deployment signs with its own key pair; this one belongs to the default build.
const std::string_view kCustomClientKey = "5Qbwsde3unUcJBtrx9ZkvUmwFNoExHzpryHuPUdqlWM=";

namespace {

constexpr std::string_view kDisplayKeys[] = {
    "view_only", "show_monitors_toolbar", "collapse_toolbar", "show_remote_cursor", "follow_remote_cursor",
    "follow_remote_window", "zoom-cursor", "show_quality_monitor", "disable_audio", "enable_file_copy_paste",
    "disable_clipboard", "lock_after_session_end", "privacy_mode", "touch_mode", "i444", "reverse_mouse_wheel",
    "swap_left_right_mouse", "displays_as_individual_windows", "use_all_my_displays_for_the_remote_session",
    "view_style", "scroll_style", "image_quality", "custom_image_quality", "custom-fps", "codec-preference",
    "sync-init-clipboard", "trackpad-speed", "keyboard_mode", "terminal-persistent", "show-virtual-mouse"};
constexpr std::string_view kLocalKeys[] = {
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs",
    "enable-check-update", "sync-ab-with-recent-sessions", "sync-ab-tags", "filter-ab-by-intersection",
    "peer-sorting", "remote-menubar-drag-left", "remote-menubar-drag-right", "hide-ab-tags-panel",
    "flutter_peer_sorting", "flutter_peer_tab_index", "flutter_peer_tab_order", "flutter_peer_tab_visible",
    "flutter_peer_card_ui_type", "flutter_current_ab_name", "disable-floating-window", "floating-window-size",
    "floating-window-untouchable", "floating-window-transparency", "floating-window-svg",
    "keep-screen-on", "disable-group-panel", "disable-discovery-panel", "pre-elevate-service",
    "all-user-install", "video-save-directory", "enable-udp-punch", "enable-ipv6-punch", "enable-webrtc",
    "allow-auto-record-outgoing", "show-mobile-action", "enable-android-software-encoding-half-scale",
    "enable-trusted-devices", "main-window-always-on-top", "disable-change-permanent-password-tip",
    "printer-incoming-job-action", "allow-printer-dialog", "printer-selected-name", "show-virtual-joystick",
    "edge-scroll-edge-thickness", "allow-insecure-tls-fallback", "texture-render", "d3d-render",
    "allow-d3d-render", "ice-servers", "relative-mouse-mode", "use-texture-render"};
constexpr std::string_view kMainKeys[] = {
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer", "enable-camera",
    "enable-terminal", "enable-audio", "enable-tunnel", "enable-remote-restart", "enable-record-session",
    "enable-block-input", "allow-remote-config-modification", "enable-lan-discovery", "direct-server",
    "direct-access-port", "whitelist", "allow-auto-disconnect", "auto-disconnect-timeout",
    "allow-only-conn-window-open", "allow-auto-record-incoming", "video-save-directory",
    "enable-abr", "allow-remove-wallpaper", "enable-hwcodec", "enable-dadodur", "approve-mode",
    "verification-method", "temporary-password-length", "proxy-url", "proxy-username", "proxy-password",
    "custom-rendezvous-server", "api-server", "relay-server", "key", "allow-websocket",
    "enable-privacy-mode", "enable-directx-capture", "enable-android-software-encoding-half-scale",
    "allow-always-software-render", "allow-linux-headless", "enable-hwcodec-decode", "ice-servers",
    "allow-numeric-one-time-password", "lock-after-session-end", "keep-awake-during-incoming-sessions",
    "enable-trusted-devices", "allow-scope-violation-alarm", "stop-service", "enable-udp-punch",
    "enable-ipv6-punch", "allow-kcp-congestion-control", "allow-insecure-tls-fallback",
    "allow-logon-screen-password", "allow-https-21114", "enable-directx", "show-scam-warning",
    "enable-check-update", "allow-d3d-render", "disable-udp", "enable-webrtc", "voice-call-input",
    "2fa", "bot"};
constexpr std::string_view kBuiltinKeys[] = {
    "display-name", "avatar", "preset-device-group-name", "preset-username", "preset-strategy-name",
    "remove-preset-password-warning", "hide-security-settings", "hide-network-settings",
    "hide-server-settings", "hide-proxy-settings", "hide-remote-printer-settings", "hide-websocket-settings",
    "hide-username-on-card", "hide-help-cards", "default-connect-password", "hide-tray",
    "one-way-clipboard-redirection", "allow-logon-screen-password", "one-way-file-transfer",
    "allow-https-21114", "allow-hostname-as-id", "hide-powered-by-me", "main-window-always-on-top",
    "disable-settings", "allow-command-line-settings-when-settings-disabled", "register-device",
    "disable-installation", "conn-type", "disable-change-permanent-password", "disable-change-id",
    "disable-unlock-pin", "disable-tcp-listen", "preset-address-book-name", "preset-address-book-tag",
    "preset-address-book-alias", "preset-address-book-password", "preset-address-book-note",
    "preset-device-username", "preset-device-name", "preset-note", "hide-stop-service",
    "hide-ab-tags-panel", "disable-account", "disable-ab", "disable-discovery-panel",
    "disable-group-panel", "hide-default-password-warning", "approve-mode-locked", "no-register-device",
    "ice-servers-locked", "enable-scam-warning"};

using Lookup = std::map<std::string, std::string, std::less<>>;

Lookup make_lookup(std::span<const std::string_view> keys) {
  Lookup l;
  for (auto k : keys) {
    std::string dashed(k);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    l.emplace(std::move(dashed), std::string(k));
  }
  return l;
}

std::optional<std::filesystem::path> self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

std::span<const std::string_view> display_setting_keys() { return kDisplayKeys; }
std::span<const std::string_view> local_setting_keys() { return kLocalKeys; }
std::span<const std::string_view> main_setting_keys() { return kMainKeys; }
std::span<const std::string_view> builtin_setting_keys() { return kBuiltinKeys; }

void custom_client_config_apply(const nlohmann::json& settings, bool override_flag) {
  using namespace kmr_common::config;
  static const Lookup display = make_lookup(kDisplayKeys), local = make_lookup(kLocalKeys),
                      main = make_lookup(kMainKeys), builtin = make_lookup(kBuiltinKeys);
  LockedSettings& m = override_flag ? settings_override_map() : settings_default_map();
  LockedSettings& d = override_flag ? view_settings_override_map() : view_settings_default_map();
  LockedSettings& l = override_flag ? local_settings_override_map() : local_settings_default_map();
  LockedSettings& b = builtin_settings_map();
  // Work on copies and publish them together, so readers see one whole apply.
  SettingsMap mm = m.snapshot(), dm = d.snapshot(), lm = l.snapshot(), bm = b.snapshot();
  for (const auto& [key, value] : settings.items()) {
    if (!value.is_string()) continue;
    const std::string v = value.get<std::string>();
    // A key named in several lists is read through each of their getters
    // (the TLS rule reads "allow-insecure-tls-fallback" from the main scope,
    // the settings page from the local one): it lands in every map that lists it.
    bool listed = false;
    const std::pair<const Lookup*, SettingsMap*> scopes[] = {{&display, &dm}, {&local, &lm}, {&main, &mm}, {&builtin, &bm}};
    for (auto [lookup, map] : scopes) {
      if (auto it = lookup->find(key); it != lookup->end()) {
        (*map)[it->second] = v;
        listed = true;
      }
    }
    if (!listed) {
      std::string dashed = key, under = key;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      std::replace(under.begin(), under.end(), '-', '_');
      for (auto* map : {&mm, &dm, &lm, &bm}) {
        (*map)[dashed] = v;
        (*map)[under] = v;
      }
    }
  }
  m.replace(std::move(mm));
  d.replace(std::move(dm));
  l.replace(std::move(lm));
  b.replace(std::move(bm));
}

namespace {

// The build's fixed settings: every top-level text member but the name and
// the two settings objects (the preset password and its salt among them).
void apply_hard_settings(const nlohmann::json& config) {
  using namespace kmr_common::config;
  SettingsMap hard = hard_settings_map().snapshot();
  for (const auto& [key, value] : config.items()) {
    if (!value.is_string() || key == "app-name" || key == "default-settings" || key == "override-settings") continue;
    hard[key] = value.get<std::string>();
  }
  // The edition is read as a hard setting and as a built-in one: both hold
  // the same value, the top-level one first.
  constexpr std::string_view kConnType = "conn-type";
  std::optional<std::string> edition;
  if (auto it = hard.find(kConnType); it != hard.end()) {
    edition = it->second;
  } else {
    edition = builtin_settings_map().get(kConnType);
  }
  if (edition) {
    hard[std::string(kConnType)] = *edition;
    if (!builtin_settings_map().has_value(kConnType, *edition)) builtin_settings_map().set(std::string(kConnType), *edition);
  }
  hard_settings_map().replace(std::move(hard));
}

}  // namespace

void read_custom_client(std::string_view text, std::string_view key_b64) {
  auto data = base64_decode(text, Base64Kind::kStandard);
  if (!data) {
    KMR_LOG_ERROR(logger, "Failed to decode custom client config");
    return;
  }
  auto key = base64_decode(key_b64, Base64Kind::kStandard);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    KMR_LOG_ERROR(logger, "Failed to parse public key of custom client");
    return;
  }
  auto payload = open_signed(*data, *key);
  if (!payload) {
    KMR_LOG_ERROR(logger, "Failed to dec custom client config");
    return;
  }
  auto j = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!j.is_object()) {
    KMR_LOG_ERROR(logger, "Failed to parse custom client config");
    return;
  }
  if (auto it = j.find("app-name"); it != j.end() && it->is_string()) {
    kmr_common::config::APP_NAME().set(it->get<std::string>());
  }
  if (auto it = j.find("default-settings"); it != j.end() && it->is_object()) custom_client_config_apply(*it, false);
  if (auto it = j.find("override-settings"); it != j.end() && it->is_object()) custom_client_config_apply(*it, true);
  apply_hard_settings(j);
}

void read_custom_client_file(std::optional<std::filesystem::path> exe, std::string_view key_b64) {
  if (!exe) exe = self_exe();
  if (!exe) return;
  // A program of the install reads <prefix>/share/veltrano/custom.txt, the package's data folder.
  const auto root = install_root_of(*exe);
  if (!root) return;
  const auto path = *root / "share" / "veltrano" / "custom.txt";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    KMR_LOG_ERROR(logger, "Failed to read custom client config");
    return;
  }
  read_custom_client(trim(ss.str()), key_b64);
}

std::string get_builtin_setting(std::string_view key) {
  return kmr_common::config::builtin_settings_map().get_or_empty(key);
}

bool is_custom_app_name() { return kmr_common::config::APP_NAME().get() != kmr_common::config::kDefaultAppName; }

std::array<uint8_t, 32> get_hwid() {
  const std::string uid = kmr_common::config::get_machine_uid_text();
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(uid.data()), uid.size());
  return out;
}

}  // namespace marivolte::common
