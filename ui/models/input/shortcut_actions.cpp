#include "ui/models/input/shortcut_actions.hpp"

#include <QJsonDocument>

#include "ui/common/core_bridge.hpp"

namespace veltrano::ui {
namespace {

using Entry = KeyboardShortcutActionEntry;
using Sub = KeyboardShortcutActionSubgroup;

std::vector<KeyboardShortcutActionGroup> buildCatalogue() {
  return {
      {"Monitor",
       {Entry{"switch_display_next", "Switch to next display"},
        Entry{"switch_display_prev", "Switch to previous display"}, Entry{"switch_display_all", "All monitors"}}},
      {"Control Actions",
       {Entry{"send_clipboard_keystrokes", "Send clipboard keystrokes"}, Entry{"reset_canvas", "Reset canvas"},
        Entry{"send_ctrl_alt_del", "Insert Ctrl + Alt + Del"}, Entry{"restart_remote", "Restart remote device"},
        Entry{"insert_lock", "Insert Lock"}, Entry{"toggle_block_input", "Block user input"},
        Entry{"switch_sides", "Switch Sides"}, Entry{"refresh", "Refresh"},
        Entry{"toggle_recording", "Toggle session recording"}, Entry{"screenshot", "Take screenshot"}}},
      {"Display",
       {Sub{"View Mode",
            {{"view_mode_original", "Scale original"},
             {"view_mode_adaptive", "Scale adaptive"},
             {"view_mode_custom", "Scale custom"}}},
        Sub{"Image Quality",
            {{"image_quality_best", "Good image quality"},
             {"image_quality_balanced", "Balanced"},
             {"image_quality_low", "Optimize reaction time"}}},
        Sub{"Codec",
            {{"codec_auto", "Auto"},
             {"codec_vp8", "VP8"},
             {"codec_vp9", "VP9"},
             {"codec_av1", "AV1"},
             {"codec_h264", "H264"},
             {"codec_h265", "H265"}}},
        Sub{"Virtual display", {{"plug_out_all_virtual_displays", "Plug out all"}}},
        Entry{"toggle_show_remote_cursor", "Show remote cursor"},
        Entry{"toggle_follow_remote_cursor", "Follow remote cursor"},
        Entry{"toggle_follow_remote_window", "Follow remote window focus"},
        Entry{"toggle_zoom_cursor", "Zoom cursor"}, Entry{"toggle_quality_monitor", "Show quality monitor"},
        Entry{"toggle_mute", "Mute"}, Entry{"toggle_enable_file_copy_paste", "Enable file copy and paste"},
        Entry{"toggle_disable_clipboard", "Disable clipboard"},
        Entry{"toggle_lock_after_session_end", "Lock after session end"},
        Entry{"toggle_true_color", "True color (4:4:4)"},
        Sub{"Privacy mode",
            {{"privacy_mode_1", "privacy_mode_impl_mag_tip"},
             {"privacy_mode_2", "privacy_mode_impl_virtual_display_tip"}}}}},
      {"Keyboard",
       {Sub{"Keyboard mode",
            {{"keyboard_mode_legacy", "Legacy mode"},
             {"keyboard_mode_map", "Map mode"},
             {"keyboard_mode_translate", "Translate mode"}}},
        Entry{"toggle_view_only", "View Mode"}, Entry{"toggle_show_my_cursor", "Show my cursor"},
        Entry{"toggle_swap_ctrl_cmd", "Swap control-command key"},
        Entry{"toggle_relative_mouse_mode", "Relative mouse mode"},
        Entry{"toggle_reverse_mouse_wheel", "Reverse mouse wheel"},
        Entry{"toggle_swap_left_right_mouse", "swap-left-right-mouse"}}},
      {"Chat", {Entry{"toggle_chat", "Text chat"}, Entry{"toggle_voice_call", "Voice call"}}},
      {"Other",
       {Entry{"pin_toolbar", "Pin Toolbar"}, Entry{"toggle_fullscreen", "Toggle fullscreen"},
        Entry{"toggle_toolbar", "Toggle toolbar"}, Entry{"close_tab", "Close tab"},
        Entry{"switch_tab_next", "Switch to next tab"}, Entry{"switch_tab_prev", "Switch to previous tab"}}},
  };
}

const QStringList kModOrder = {"primary", "ctrl", "alt", "shift"};

}  // namespace

const std::vector<KeyboardShortcutActionGroup>& keyboardShortcutActionGroups() {
  static const auto groups = buildCatalogue();
  return groups;
}

std::vector<KeyboardShortcutActionEntry> allActionEntries(const std::vector<KeyboardShortcutActionGroup>& groups) {
  std::vector<Entry> out;
  for (const auto& g : groups) {
    for (const auto& c : g.children) {
      if (const auto* e = std::get_if<Entry>(&c)) {
        out.push_back(*e);
      } else {
        const auto& s = std::get<Sub>(c);
        out.insert(out.end(), s.entries.begin(), s.entries.end());
      }
    }
  }
  return out;
}

std::vector<KeyboardShortcutActionGroup> filterKeyboardShortcutActionGroupsForPlatform(
    const ShortcutPlatformCapabilities& caps) {
  const auto allowed = [&](const Entry& e) { return !caps.excluded.contains(e.id) && e.id != "reset_canvas"; };
  std::vector<KeyboardShortcutActionGroup> out;
  for (const auto& g : keyboardShortcutActionGroups()) {
    KeyboardShortcutActionGroup ng{g.title, {}};
    for (const auto& c : g.children) {
      if (const auto* e = std::get_if<Entry>(&c)) {
        if (allowed(*e)) ng.children.emplace_back(*e);
        continue;
      }
      const auto& s = std::get<Sub>(c);
      Sub ns{s.title, {}};
      for (const auto& e : s.entries) {
        if (allowed(e)) ns.entries.push_back(e);
      }
      if (!ns.entries.empty()) ng.children.emplace_back(std::move(ns));
    }
    if (!ng.children.empty()) out.push_back(std::move(ng));
  }
  return out;
}

ShortcutPlatformCapabilities currentPlatformCapabilities() { return {}; }

QStringList canonicalShortcutModsForSave(const QSet<QString>& mods) {
  QStringList out;
  for (const auto& m : kModOrder) {
    if (mods.contains(m)) out << m;
  }
  return out;
}

QList<QJsonObject> shortcutBindingMapsFrom(const QJsonValue& value) {
  QList<QJsonObject> out;
  if (!value.isArray()) return out;
  for (const auto& v : value.toArray()) {
    if (!v.isObject()) continue;
    const QJsonObject o = v.toObject();
    if (!o.value("action").isString() || !o.value("key").isString() || !o.value("mods").isArray()) continue;
    const QJsonArray mods = o.value("mods").toArray();
    const bool modsOk = std::all_of(mods.begin(), mods.end(), [](const QJsonValue& m) {
      return m.isString() && kModOrder.contains(m.toString());
    });
    if (modsOk && !o.isEmpty()) out << o;  // JSON object keys are always text
  }
  return out;
}

std::optional<QString> physicalKeyName(quint32 usage) {
  if ((usage >> 16) != 7) return std::nullopt;
  const quint32 id = usage & 0xFFFF;
  if (id >= 4 && id <= 29) return QString(QChar('a' + static_cast<char>(id - 4)));
  if (id >= 30 && id <= 38) return QStringLiteral("digit%1").arg(id - 29);
  if (id >= 58 && id <= 69) return QStringLiteral("f%1").arg(id - 57);
  switch (id) {
    case 39: return QStringLiteral("digit0");
    case 40: case 88: return QStringLiteral("enter");
    case 42: return QStringLiteral("backspace");
    case 43: return QStringLiteral("tab");
    case 44: return QStringLiteral("space");
    case 73: return QStringLiteral("insert");
    case 74: return QStringLiteral("home");
    case 75: return QStringLiteral("page_up");
    case 76: return QStringLiteral("delete");
    case 77: return QStringLiteral("end");
    case 78: return QStringLiteral("page_down");
    case 79: return QStringLiteral("arrow_right");
    case 80: return QStringLiteral("arrow_left");
    case 81: return QStringLiteral("arrow_down");
    case 82: return QStringLiteral("arrow_up");
    default: return std::nullopt;
  }
}

QString shortcutDisplayText(const QJsonObject& binding) {
  static const QStringList kShown = {"Cmd", "Control", "Option", "Shift"};
  static const QHash<QString, QString> kKeys = {
      {"delete", "Del"},  {"backspace", "Backspace"}, {"enter", "Enter"},   {"tab", "Tab"},
      {"space", "Space"}, {"arrow_left", "Left"},     {"arrow_right", "Right"}, {"arrow_up", "Up"},
      {"arrow_down", "Down"}, {"home", "Home"},      {"end", "End"},       {"page_up", "PgUp"},
      {"page_down", "PgDn"}, {"insert", "Ins"}};
  QStringList mods;
  for (const auto& m : binding.value("mods").toArray()) mods << m.toString();
  QStringList parts;
  for (int i = 0; i < kModOrder.size(); ++i) {
    if (mods.contains(kModOrder[i])) parts << kShown[i];
  }
  const QString key = binding.value("key").toString();
  if (kKeys.contains(key)) {
    parts << kKeys.value(key);
  } else if (key.startsWith("digit")) {
    parts << key.mid(5);
  } else {
    parts << key.toUpper();
  }
  return parts.join('+');
}

std::optional<QString> ShortcutDisplay::formatFor(CoreBridge& core, const QString& action, bool requireEnabled) {
  // Menus ask for every action on every rebuild; one decode per option text.
  static QString lastText;
  static std::optional<QJsonObject> lastValue;
  const QString text = core.main_get_local_option("keyboard-shortcuts");
  if (text.isEmpty()) return std::nullopt;
  if (text != lastText) {
    const QJsonDocument d = QJsonDocument::fromJson(text.toUtf8());
    lastValue = d.isObject() ? std::optional(d.object()) : std::nullopt;
    lastText = text;
  }
  if (!lastValue) return std::nullopt;
  if (requireEnabled && (lastValue->value("enabled") != QJsonValue(true) ||
                         lastValue->value("pass_through") == QJsonValue(true)))
    return std::nullopt;
  for (const auto& b : shortcutBindingMapsFrom(lastValue->value("bindings"))) {
    if (b.value("action").toString() == action) return shortcutDisplayText(b);
  }
  return std::nullopt;
}

}  // namespace veltrano::ui
