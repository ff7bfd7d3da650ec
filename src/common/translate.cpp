#include "common/translate.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/settings_maps.hpp"

namespace marivolte::common {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;
using Pair = std::pair<std::string_view, std::string_view>;

// Identifier-like keys need an English entry (a test scans the sources for
// them); English sentences stand for themselves. A key with a placeholder is
// stored with "{}".
constexpr Pair kEn[] = {
    // Home page and status line.
    {"connecting_status", "Connecting to the Veltrano network..."},
    {"id_input_tip", "Enter the ID of the remote device."},
    {"desk_tip", "Your desktop can be accessed with this ID and password."},
    {"not_ready_status", "Not ready. Please check your connection"},
    {"id_server_unreachable_status", "The ID server cannot be reached: connect to HOST:PORT or an IP once the other side turns on direct IP access, or"},
    {"account_server_unreachable_tip", "The account server cannot be reached or gave no answer it understands. Check the network, and the API server in Settings \u2192 Network \u2192 ID/Relay Server."},
    {"set_id_server_tip", "set one in Settings \u2192 Network \u2192 ID/Relay Server"},
    {"nothing_to_capture_status", "No display to share: start the server in a graphical session"},
    {"outgoing_only_desk_tip", "This is a customized edition. You can connect to other devices, but other devices cannot connect to yours."},
    {"powered_by_me", "Powered by Veltrano"},
    {"setup_server_tip", "for a faster connection, set up your own server"},
    {"ScrollAuto", "Scroll with the pointer"},
    {"ScrollEdge", "Scroll at the edges"},
    {"install_daemon_tip", "To start with the system, install the Veltrano system service."},
    {"config_screen", "To access your desktop remotely, give Veltrano the \"Screen Recording\" permission."},
    {"config_acc", "To control your desktop remotely, give Veltrano the \"Accessibility\" permission."},
    {"config_input", "To control your desktop with the remote keyboard, give Veltrano the \"Input Monitoring\" permission."},
    {"doc_mac_permission", "https://veltrano.com/docs/en/client/mac/#enable-permissions"},
    {"new-version-of-{}-tip", "A new version of {} is available"},
    {"{}-to-update-tip", "{} will now close and install the new version."},
    {"download-new-version-failed-tip", "The download failed. You can try again, or use the \"Download\" button to get the new version from the download page and update by hand."},

    // Peer lists.
    {"empty_recent_tip", "No recent sessions yet.\nTime to plan a new one."},
    {"empty_favorite_tip", "No favorite peers yet?\nFind someone to connect with and add them to your favorites."},
    {"empty_lan_tip", "No peers discovered on the local network yet."},
    {"empty_address_book_tip", "There are no peers in this address book yet."},
    {"ab_web_console_tip", "More on the web console"},
    {"exceed_max_devices", "You have reached the maximum number of managed devices."},
    {"pull_ab_failed_tip", "Failed to refresh the address book"},
    {"push_ab_failed_tip", "Failed to sync the address book to the server"},
    {"pull_group_failed_tip", "Failed to refresh the group"},
    {"share_warning_tip", "The fields above are shared and visible to others."},
    {"synced_peer_readded_tip", "Devices in recent sessions will be synced back to the address book."},

    // Connections and session notices.
    {"accept_and_elevate_btn_tooltip", "Accept the connection and elevate the permissions (UAC)."},
    {"conn-e2ee-unavailable-tip", "This connection is not end-to-end encrypted. Do you want to continue?"},
    {"display_is_plugged_out_msg", "The display you were viewing was unplugged; switching to another display."},
    {"elevated_foreground_window_tip", "The current window of the remote desktop needs higher privileges, so the mouse and keyboard cannot be used for now. You can ask the remote user to minimize that window, or click the elevation button in the connection manager window. To avoid this, install the software on the remote device."},
    {"elevation_username_tip", "Enter a username or domain\\username"},
    {"no_audio_input_device_tip", "No audio input device was found."},
    {"one-way-file-transfer-tip", "One-way file transfer is enabled on the controlled side."},
    {"relay_hint_tip", "A direct connection may not be possible here; you can try connecting through the relay server."},
    {"request_elevation_tip", "You can also ask for elevation when someone is on the remote side."},
    {"screenshot-action-tip", "Choose what to do with the screenshot."},
    {"still_click_uac_tip", "The remote user still needs to click OK in the UAC window of the running Veltrano."},
    {"terminal-admin-login-tip", "Enter the username and password of an administrator account on the controlled side."},
    {"upgrade_remote_veltrano_client_to_{}_tip", "Please upgrade Veltrano on the remote side to {} or newer."},
    {"verify_veltrano_password_tip", "Enter the Veltrano password of the remote device"},
    {"view_camera_unsupported_tip", "The remote device does not support viewing its camera."},
    {"wait_accept_uac_tip", "Please wait for the remote user to accept the UAC dialog."},
    {"not_close_tcp_tip", "Don't close this window while you are using the tunnel"},
    {"resolution_custom_tip", "Custom resolution"},
    {"resolution_fit_local_tip", "Fit local resolution"},
    {"resolution_original_tip", "Original resolution"},
    {"screenshot-merged-screen-not-supported-tip", "A screenshot of several displays at once is not supported. Please switch to a single display and try again."},
    {"terminal-clipboard-write-tip", "A terminal app on the remote side wants to copy text to your clipboard."},
    {"wayland-keyboard-input-disabled-tip", "Keyboard input is off"},
    {"wayland-keyboard-input-consent-tip", "The remote device runs Wayland, where keyboard input needs the remote user's consent. Send keyboard input to it?"},
    {"remember-wayland-keyboard-choice-tip", "Remember my choice for this device"},
    {"wayland-keyboard-input-reset-choice-tip", "Ask again about Wayland keyboard input"},

    // Relative mouse mode.
    {"rel-mouse-exit-{}-tip", "Press {} to leave relative mouse mode."},
    {"rel-mouse-lock-failed-tip", "The mouse could not be locked; relative mouse mode is off."},
    {"rel-mouse-not-ready-tip", "Relative mouse mode is not ready yet; please try again in a moment."},
    {"rel-mouse-not-supported-peer-tip", "The remote device does not support relative mouse mode."},
    {"rel-mouse-permission-lost-tip", "Keyboard permission was revoked; relative mouse mode is off."},

    // Files.
    {"identical_file_tip", "This file is identical to the one on the other side."},

    // Settings.
    {"default_proxy_tip", "The default protocol and port are Socks5 and 1080."},
    {"input_source_1_tip", "Input source 1"},
    {"input_source_2_tip", "Input source 2"},
    {"note-at-conn-end-tip", "Ask for a note at the end of the connection"},
    {"allow-remote-toolbar-docking-any-edge", "Allow docking the remote toolbar on any edge of the window"},
    {"keep-awake-during-outgoing-sessions-label", "Keep the screen awake during outgoing sessions"},
    {"keep-awake-during-incoming-sessions-label", "Keep the screen awake during incoming sessions"},
    {"privacy_mode_impl_mag_tip", "Privacy mode 1"},
    {"privacy_mode_impl_macos_tip", "Privacy mode"},
    {"privacy_mode_impl_virtual_display_tip", "Privacy mode 2"},
    {"relay-fallback-delay-tip", "How many seconds to try a direct connection before falling back to the relay."},
    {"show_monitors_tip", "Show monitors in the toolbar"},
    {"allow-insecure-tls-fallback-tip", "When a server's TLS certificate cannot be verified, connect anyway without verifying it."},
    {"allow-only-conn-window-open-tip", "Only accept connections while a Veltrano window is open"},
    {"auto_disconnect_option_tip", "Automatically close incoming sessions after a period of user inactivity"},
    {"clear_Wayland_screen_selection_tip", "After clearing the screen selection, you can choose the screen to share again."},
    {"confirm_clear_Wayland_screen_selection_tip", "Are you sure you want to clear the Wayland screen selection?"},
    {"disable-udp-tip", "Use only TCP for connections, never UDP."},
    {"enable-trusted-devices-tip", "Trusted devices skip the two-factor check when they connect."},
    {"id_whitelist_tip", "Only the IDs in the whitelist can connect to me."},
    {"port-forward-mux-tip", "Carry all forwarded ports of a peer over one connection."},
    {"server-oss-not-support-tip", "Note: the free server does not support this feature."},
    {"shortcut-passthrough-tip", "Send these key combinations to the remote device instead of running the local shortcuts."},
    {"sync-clipboard-between-sessions-tip", "Share the clipboard between the sessions you control."},
    {"texture_render_tip", "Use texture rendering to make the pictures smoother. Try turning it off if you have rendering problems."},
    {"websocket_tip", "Connect to the servers over WebSocket, which works through more firewalls and proxies."},
    {"whitelist_tip", "Only the IP addresses in the whitelist can connect to me."},
    {"swap-left-right-mouse", "Swap left and right mouse buttons"},

    // Servers.
    {"api_server_connection_tip", "Check that the API server address is right; the account, address book and device features use it."},
    {"api_server_empty_tip", "No API server is set; the account, address book and device features will not work."},
    {"invalid_http", "must start with http:// or https://"},
    {"server_not_support", "Not yet supported by the server"},

    // Security, passwords and IDs.
    {"id_change_tip", "Only the characters a-z, A-Z, 0-9, - (dash) and _ (underscore) are allowed. The first letter must be a-z or A-Z. The length must be between 6 and 16."},
    {"id_whitelist_caveat_tip", "ID whitelisting checks the ID that the connecting device reports about itself; use it together with a password."},
    {"id_whitelist_wildcard_tip", "* matches any run of characters, for example 123*."},
    {"password-hidden-tip", "The permanent password is set (hidden)."},
    {"preset-password-in-use-tip", "The preset password is in use."},
    {"preset_password_warning", "This customized edition comes with a preset password. Anyone who knows it can gain full control of your device. If you did not expect this, uninstall the software at once."},
    {"whitelist_cidr_tip", "You can use CIDR notation, for example 192.168.1.0/24."},
    {"whitelist_sep", "Separate entries with commas, semicolons, spaces or new lines."},

    // Two-factor authentication.
    {"enable-2fa-desc", "Set up your authenticator now. You can use an authenticator app such as Authy, Microsoft or Google Authenticator on your phone or desktop.\n\nScan the QR code with your app and enter the code that it shows to enable two-factor authentication."},
    {"enable-2fa-title", "Enable two-factor authentication"},
    {"enable-bot-desc", "1. Open a chat with @BotFather.\n2. Send the command \"/newbot\". You will get a token after this step.\n3. Start a chat with your new bot: send a message that begins with a slash (\"/\"), such as \"/hello\", to activate it.\n"},
    {"enable-bot-tip", "Get the verification code from the Telegram bot, and receive a notice when someone logs in."},
    {"cancel-bot-confirm-tip", "Are you sure you want to turn off the Telegram bot?"},
    {"cancel-2fa-confirm-tip", "Are you sure you want to turn off two-factor authentication?"},
    {"verification_tip", "A verification code has been sent to your registered email address; enter it to continue logging in."},
    {"enter-2fa-title", "Two-factor authentication"},
    {"wrong-2fa-code", "The code could not be verified. Check that the code and the local time settings are right."},

    // Account.
    {"logout_tip", "Are you sure you want to log out?"},
    {"network_error_tip", "Please check your network connection, then click retry."},
    {"username-login-disabled-oidc-unavailable", "Login with a username is disabled, and no other way to log in is available. Please contact your administrator."},
    {"upgrade_veltrano_server_pro_to_{}_tip", "Please upgrade Veltrano Server Pro to version {} or newer!"},

    // Installation.
    {"agreement_tip", "By starting the installation, you accept the license agreement."},
    {"install-directory-not-empty-tip", "The installation folder is not empty. Installing here may overwrite or remove the files in it."},

    // Keyboard shortcuts.
    {"shortcut-already-bound-to", "Already bound to"},
    {"shortcut-key-not-supported", "The key {} cannot be used in a shortcut."},
    {"shortcut-must-include-modifiers", "A shortcut must include at least one of {}."},
    {"shortcut-page-description", "Keyboard shortcuts run actions in a remote session. They only work while the remote window has the focus."},
    {"shortcut-recording-instruction", "Press the key combination for this action."},
    {"shortcut-recording-press-keys-tip", "Press keys..."},
    {"shortcut-reset-confirm-tip", "Reset all keyboard shortcuts to their defaults?"},
};
constexpr Pair kDe[] = {
    {"Updated successfully!", "Erfolgreich aktualisiert!"},
    {"Requires at least {} characters", "Erfordert mindestens {} Zeichen"},
    {"connecting_status", "Verbindung zum Veltrano-Netzwerk wird hergestellt..."},
};
constexpr Pair kFr[] = {
    {"Updated successfully!", "Mis à jour avec succès !"},
    {"Requires at least {} characters", "Nécessite au moins {} caractères"},
};
constexpr Pair kPtBr[] = {
    {"Updated successfully!", "Atualizado com sucesso!"},
};
constexpr Pair kZhCn[] = {
    {"Updated successfully!", "更新成功！"},
};
constexpr Pair kZhTw[] = {
    {"Updated successfully!", "更新成功！"},
};

template <size_t N>
Table make_table(const Pair (&pairs)[N]) {
  Table t;
  for (const auto& [k, v] : pairs) t.emplace(std::string(k), std::string(v));
  return t;
}

const Table& en_table() {
  static const Table t = make_table(kEn);
  return t;
}

constexpr std::array<std::string_view, 51> kTwoLetter = {
    "ar", "az", "be", "bg", "br", "ca", "cs", "da", "de", "el", "eo", "es", "et", "eu", "fa", "fi", "fr",
    "ge", "gl", "gu", "he", "hi", "hr", "hu", "id", "it", "ja", "ko", "kz", "lt", "lv", "ml", "nb", "nl",
    "pl", "pt", "ro", "ru", "sc", "sk", "sl", "sq", "sr", "sv", "ta", "th", "tr", "uk", "ur", "vi", "en"};

// The table of a language; languages without entries here share the empty one
// and fall back to English per key.
const Table& table_for(std::string_view lang) {
  static const Table de = make_table(kDe), fr = make_table(kFr), pt_br = make_table(kPtBr),
                     zh_cn = make_table(kZhCn), zh_tw = make_table(kZhTw), empty;
  if (lang == "pt" || lang == "br" || lang == "pt-br") return pt_br;
  if (lang == "de") return de;
  if (lang == "fr") return fr;
  if (lang == "zh-cn") return zh_cn;
  if (lang == "zh-tw") return zh_tw;
  if (lang == "pt-pt") return empty;
  if (lang.size() == 2 && std::find(kTwoLetter.begin(), kTwoLetter.end(), lang) != kTwoLetter.end()) return empty;
  return en_table();
}

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }


std::string lang_option() { return kmr_common::config::LocalConfig::get_option("lang"); }

constexpr std::string_view kBase = "Veltrano";
constexpr std::string_view kMarker = "#A-P-P-N-A-M-E#";

// The first "{...}" whose body holds no line break (what an ECMAScript
// "\{(.*?)\}" finds), scanned by hand: keys may come from a peer and a
// backtracking matcher recurses once per character.
std::optional<std::pair<size_t, size_t>> find_placeholder(std::string_view key) {
  size_t open = key.find('{');
  while (open != std::string_view::npos) {
    const size_t end = key.find_first_of("}\n\r", open + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (key[end] == '}') return std::pair{open, end};
    open = key.find('{', end);
  }
  return std::nullopt;
}

}  // namespace

std::string language_for_locale(std::string_view locale_in) {
  const std::string locale = utf8_lower(locale_in);
  if (locale.starts_with("zh")) {
    std::string lang = contains(locale, "tw") ? "zh-tw" : "zh-cn";
    if (!contains(locale, "hans") && (contains(locale, "hk") || contains(locale, "mo") || contains(locale, "hant")))
      lang = "zh-tw";
    return lang;
  }
  if (locale.starts_with("pt")) {
    if (locale == "pt") return "pt-br";
    if (locale.size() == 3 || locale.size() == 4) return "pt-pt";
    if (locale.starts_with("pt-br") || locale.starts_with("pt_br")) return "pt-br";
    return "pt-pt";
  }
  std::string lang = locale.substr(0, locale.find('-'));
  lang = lang.substr(0, lang.find('_'));
  if (lang.size() == 2) {
    if (lang == "kk") return "kz";
    if (lang == "ka") return "ge";
    if (lang == "iw") return "he";
    if (lang == "in") return "id";
    if (lang == "no" || lang == "nn") return "nb";
  }
  return lang;
}

std::string finish_translation(std::string text, const std::optional<std::string>& value, std::string_view key) {
  if (value) replace_all(text, "{}", *value);
  const std::string app = kmr_common::config::APP_NAME().get();
  if (app == kBase) return text;
  if (!contains(text, kBase)) return text;
  if (key.starts_with("upgrade_veltrano_server_pro") || key == "powered_by_me") return text;
  if (!contains(app, kBase)) {
    replace_all(text, kBase, app);
    return text;
  }
  // A name that extends the base name must not be expanded twice.
  if (contains(text, kMarker)) return text;
  replace_all(text, app, kMarker);
  replace_all(text, kBase, app);
  replace_all(text, kMarker, app);
  return text;
}

std::string translate_locale(std::string_view key, std::string_view locale) {
  std::string lang = utf8_lower(lang_option());
  if (lang.empty()) lang = language_for_locale(locale);
  const Table& table = table_for(lang);

  std::optional<std::string> value;
  std::string lookup(key);
  if (auto p = find_placeholder(key)) {
    value = std::string(key.substr(p->first + 1, p->second - p->first - 1));
    lookup = std::string(key.substr(0, p->first)) + "{}" + std::string(key.substr(p->second + 1));
  }
  std::string text;
  if (auto it = table.find(lookup); it != table.end() && !it->second.empty()) {
    text = it->second;
  } else if (auto e = en_table().find(lookup); e != en_table().end() && !e->second.empty()) {
    text = e->second;
  } else {
    text = lookup;
  }
  return finish_translation(std::move(text), value, key);
}

std::string system_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    s = s.substr(0, s.find('.'));
    if (s == "C" || s == "POSIX") return {};
    return s;
  }
  return {};
}

std::string translate_sys_locale(std::string_view key) { return translate_locale(key, system_locale()); }

}  // namespace marivolte::common
