// The option and platform functions every screen shares: translation of
// visible texts, option text <-> truth value, thin wrappers around the core's
// option calls, the custom client's explicit defaults, built-in restrictions,
// the platform flags and the Command-key rule, the administrator prompt, the
// incoming-service switch, and the lock that keeps a remote controller's
// mouse from operating the local settings views.
// Threading: GUI thread only; the core is reached through the engine's binding.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

// Platform flags the shared rules branch on: a desktop, neither Windows nor
// a touch device nor the web.
inline constexpr bool isWindows = false;
inline constexpr bool isAndroid = false;
inline constexpr bool isIOS = false;
inline constexpr bool isWeb = false;

inline constexpr std::array<const char*, 43> supportedLocales = {
    "en-US", "zh-CN", "zh-TW", "zh-SG", "fr", "de", "it", "ja", "cs", "pl", "ko", "hu", "pt", "ru", "sk",
    "id", "da", "eo", "tr", "kz", "es", "nl", "nb", "et", "eu", "bg", "be", "vn", "uk", "fa", "ca", "el",
    "sv", "sq", "sr", "th", "sl", "ro", "lt", "lv", "ar", "he", "hr"};

// The one Command rule: Command is the Super key; Ctrl is never Command.
inline constexpr const char* kCommandBindingName = "primary";
bool isCommandModifier(Qt::KeyboardModifiers modifiers);

QString translate(UiEngine& engine, const QString& text);

// The main window's instance, also before its kind is set.
bool isMainWindowKind(UiEngine& engine);
// Opens a web address through the engine's openUrl, else the system browser;
// false when nothing could open it.
bool launchUrl(UiEngine& engine, const QString& url);

bool isCustomClient(UiEngine& engine);
QString defaultOptionYes(UiEngine& engine);
QString defaultOptionNo(UiEngine& engine);
QString defaultOptionLang(UiEngine& engine);
QString defaultOptionTheme(UiEngine& engine);
QString defaultOptionWhitelist(UiEngine& engine);
QString defaultOptionAccessMode(UiEngine& engine);
QString defaultOptionApproveMode(UiEngine& engine);

bool option2bool(const QString& key, const QString& value);
QString bool2option(UiEngine& engine, const QString& key, bool value);

bool mainGetBoolOption(UiEngine& engine, const QString& key);
bool mainGetBoolOptionSync(UiEngine& engine, const QString& key);
void mainSetBoolOption(UiEngine& engine, const QString& key, bool value);
// The same store; `done` gets the core's error text, empty once stored.
void mainSetBoolOption(UiEngine& engine, const QString& key, bool value, std::function<void(const QString& error)> done);
bool mainGetLocalBoolOptionSync(UiEngine& engine, const QString& key);
void mainSetLocalBoolOption(UiEngine& engine, const QString& key, bool value);
bool isOptionFixed(UiEngine& engine, const QString& key);
// The text stores the views read and write: this user's local options, the
// UI's own options and the build-in settings ("Y" turns one on).
QString mainGetLocalOption(UiEngine& engine, const QString& key);
void mainSetLocalOption(UiEngine& engine, const QString& key, const QString& value, std::function<void()> done = {});
void setLocalUxOption(UiEngine& engine, const QString& key, const QString& value);
bool isBuildinOptionOn(UiEngine& engine, const QString& key);
// An option the core stores for one peer.
QString peerOption(UiEngine& engine, const QString& peerId, const QString& key);
// Whether the rendezvous server is the public one; unanswered when the core
// could not tell.
void usingPublicServer(UiEngine& engine, std::function<void(const Checked<bool>&)> done);
// The account server's address as stored.
void apiServer(UiEngine& engine, std::function<void(const QString&)> done);
// This computer's keyboard type as the core keeps it ("ISO", "Not ISO" or unset).
QString localKbLayoutType(UiEngine& engine);
void setLocalKbLayoutType(UiEngine& engine, const QString& type, std::function<void()> done);
// This build takes connections only (no outgoing sessions).
bool isIncomingOnly(UiEngine& engine);
// The system's double-click time in ms; 0 or less when unknown.
int doubleClickTimeMs(UiEngine& engine);

bool isUnlockPinDisabled(UiEngine& engine);
bool isChangeIdDisabled(UiEngine& engine);
bool isChangePermanentPasswordDisabled(UiEngine& engine);
bool whitelistNotEmpty(UiEngine& engine);
bool idWhitelistNotEmpty(UiEngine& engine);
// The window's keyboard input source is the UI's own ("Input source 2").
bool isInputSourceUx(UiEngine& engine);

// The core's order of version texts: negative when `a` is older than `b`, 0
// when equal; callers read the sign only.
qint64 versionCmp(UiEngine& engine, const QString& a, const QString& b);

// Shows the administrator prompt; the main window is shown again afterwards
// and `done` gets whether the rights were granted.
void callMainCheckSuperUserPermission(UiEngine& engine, std::function<void(bool)> done);
// A core call's failure a person caused: logged, and shown in an error box of the window.
void showCoreError(UiEngine& engine, const QString& error);
// Starts (true) or stops the incoming-connection service; an installed
// application asks for administrator rights first and changes nothing when refused.
void start_service(UiEngine& engine, bool start);

// Whether the local settings are to be locked against the remote controller.
bool canBeBlocked(UiEngine& engine);

// The lock of one view: shouldBeBlocked sets `blocked` after a 120 ms check of
// the last remote mouse input; leaving the view unblocks it at once.
class RemoteBlock : public QObject {
  Q_OBJECT
 public:
  using Use = std::function<bool(UiEngine&)>;
  RemoteBlock(UiEngine& engine, Use use, QObject* parent = nullptr)
      : QObject(parent), engine_(engine), use_(std::move(use)) {}
  ~RemoteBlock() override;
  bool blocked() const { return blocked_; }
  void shouldBeBlocked();
  void pointerLeft() { setBlocked(false); }

 signals:
  void blockedChanged(bool blocked);

 private:
  void setBlocked(bool v);
  UiEngine& engine_;
  Use use_;
  bool blocked_ = false;
  UiClock::TimerId pending_ = 0;
};

// Wraps child: while blocked the child takes no input and, with mask, a 50 %
// black layer covers it; the pointer entering runs the check.
QWidget* buildRemoteBlock(UiEngine& engine, QWidget* child, bool mask, RemoteBlock::Use use, QWidget* parent = nullptr);
// The 50 % black layer of a blocked view (hidden; the caller places it).
QWidget* newBlockMask(QWidget* parent);

}  // namespace veltrano::ui
