// The core's side of the settings pages: what this build and installation
// allow, the option stores the pages read and write beyond the shared option
// functions, the proxy and its test, the About texts, the languages, the
// codecs and privacy-mode implementations, the recording folder, the Wayland
// screen selection, the wallpaper test and the account's picture address.
// Lifecycle: a handle on the engine; copy freely while it lives.
// Threading: GUI thread only; answers come queued there.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace veltrano::ui {

class UiEngine;

class SettingsModel {
 public:
  using Done = std::function<void()>;
  using Text = std::function<void(const QString&)>;
  explicit SettingsModel(UiEngine& engine) : engine_(&engine) {}

  bool outgoingOnly();
  bool incomingOnly();
  bool settingsDisabled();
  bool accountDisabled();
  bool installed();
  bool daemonInstalled();

  // The core's option store, as stored; this user's local one is
  // mainGetLocalOption / mainSetLocalOption.
  QString option(const QString& key);
  void setOption(const QString& key, const QString& value);
  // The defaults of new outgoing sessions.
  QString userDefault(const QString& key);
  void setUserDefault(const QString& key, const QString& value, Done done);
  bool textureRender();
  bool permanentPasswordSet();
  QString unlockPin();
  bool has2fa();
  bool hasBot();

  // Server, user name and password as stored.
  void proxy(std::function<void(const QStringList&)> done);
  void setProxy(const QString& server, const QString& user, const QString& password, Done done);
  // The longest password the core encrypts; 0 when it sets no limit.
  int maxPasswordLength();
  // `done` gets the core's reason the address fails, empty when it answers.
  void testServer(const QString& address, Text done);
  void usingPublicServer(std::function<void(bool)> done);

  void languages(Text done);
  void changeLanguage(const QString& lang);
  bool hasHardwareCodec();
  void checkHardwareCodec();
  QString privacyModeImpls();
  QString defaultPrivacyModeImpl();
  QString inputSources();
  QString hardwareDecodings();

  QString recordingDirectory();
  // The stored Wayland screen selection; empty when there is none.
  void waylandSelection(Text done);
  // `done` gets the core's error text, empty once cleared.
  void clearWaylandSelection(Text done);
  void canRemoveWallpaper(std::function<void(bool)> done);
  void testWallpaper(int seconds);

  enum class AboutText { version, buildDate, fingerprint, id };
  void about(AboutText what, Text done);
  QString avatarUrl(const QString& avatar);

 private:
  UiEngine* engine_;
};

}  // namespace veltrano::ui
