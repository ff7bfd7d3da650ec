// The menu model behind the remote toolbar's control, keyboard and display
// menus and their keyboard shortcuts: builders that turn one session's state
// at the call into plain entry lists, and (re)register the shortcut handlers
// of those entries, so a shortcut runs exactly what the shown entry would and
// nothing while the entry is hidden or disabled. Builders keep no list; they
// run anew on every menu opening and every shortcut refresh.
// Threading: GUI thread only; actions call the core and answer later.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace veltrano::ui {

class UiEngine;
class FFI;
class FfiModel;
class InputModel;
class ShortcutModel;
struct PeerInfo;

// One session as the builders see it. `input` and `shortcuts` may be null
// (a camera page has no input model); hooks left unset drop their entries.
struct ToolbarSession {
  UiEngine& engine;
  FFI& ffi;
  FfiModel& model;
  QString peerId;
  InputModel* input = nullptr;
  ShortcutModel* shortcuts = nullptr;
  QWidget* toastHost = nullptr;
  // Whether "Request Elevation" is offered: the session's elevation model
  // decides from the peer info and the portable service's reports. Unset: never.
  std::function<bool()> requestElevationOffered;
  // The account login; `done(true)` once logged in. Unset: no "Note" entry.
  std::function<void(std::function<void(bool)> done)> login;
  // The session's audit note dialog. Unset: no "Note" entry.
  std::function<void()> openNote;
  // The codec in use as the quality monitor reports it; unset or empty: unknown.
  std::function<QString()> codecInUse;
  // Shows or hides the quality monitor as the session's option now says.
  std::function<void()> checkQualityMonitor;
};

struct TTextMenu {
  QString text;
  std::function<void()> onPressed;  // none: shown disabled
  std::function<void()> trailing;   // the trailing control's action (the edit icon)
  bool divider = false;
  QString actionId;
};

struct TToggleMenu {
  QString text;
  std::optional<bool> value;
  std::function<void(std::optional<bool>)> onChanged;  // none: shown disabled
  QString actionId;
};

struct TRadioMenu {
  QString text, value, groupValue;
  std::function<void(std::optional<QString>)> onChanged;  // none: shown disabled
  QString actionId;
};

std::vector<TTextMenu> toolbarControls(const ToolbarSession& s);
std::vector<TToggleMenu> toolbarKeyboardToggles(const ToolbarSession& s);
std::vector<TToggleMenu> registerToggleMenuShortcuts(const ToolbarSession& s, std::vector<TToggleMenu> toggles,
                                                     const QStringList& ids);
std::vector<TRadioMenu> registerRadioMenuShortcuts(const ToolbarSession& s, std::vector<TRadioMenu> items,
                                                   const QStringList& ids);

// The text of the binding shown beside an entry of the menus; none without one.
std::optional<QString> toolbarShortcutText(const ToolbarSession& s, const QString& actionId);

// The control entries' action ids, in the order the builder clears them.
const QStringList& toolbarControlActionIds();

// The "OS Password" entry and its edit icon.
void handleOsPasswordAction(const ToolbarSession& s);
void handleOsPasswordEditIcon(const ToolbarSession& s);

// The radio groups of the display menu. The view style, the image quality and
// the codec preference are read from the core first (`done` gets the list).
inline constexpr int kCodecCount = 6;
void toolbarViewStyle(const ToolbarSession& s, std::function<void(std::vector<TRadioMenu>)> done);
void toolbarImageQuality(const ToolbarSession& s, std::function<void()> openCustomDialog,
                         std::function<void(std::vector<TRadioMenu>)> done);
// `codecInUse`: the quality monitor's codec name, empty while unknown.
void toolbarCodec(const ToolbarSession& s, const QString& codecInUse,
                  std::function<void(std::vector<TRadioMenu>)> done);
// The pure part of the codec group: the core's alternatives JSON and the preference.
std::vector<TRadioMenu> codecItems(UiEngine& engine, const QString& alternativesJson, const QString& preference,
                                   const QString& codecInUse, std::function<void(std::optional<QString>)> action);

// Whether the monitor switches stay while the peer's privacy mode `impl` runs.
bool allowDisplaySwitchInPrivacyMode(UiEngine& engine, const PeerInfo& pi, const QString& impl);
// Whether the shown display may stay while `key` turns on; otherwise the
// user is told to switch to the first display.
bool checkDisplayAllowedForPrivacyMode(const ToolbarSession& s, const QString& key, bool on);

// Whether the peer offers virtual displays (an installed Windows peer with a known driver).
bool showVirtualDisplayMenu(const ToolbarSession& s);

}  // namespace veltrano::ui
