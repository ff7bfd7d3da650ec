// What the home tab asks the core: the build's kind (incoming or outgoing
// only, settings off, installed), this computer's ID, the one-time and
// permanent passwords, the core's system error and connection status, the
// last remote ID, the new version, the build-in options, and the system
// permissions its help cards ask for (screen recording, accessibility, input
// monitoring, the installed daemon).
// Lifecycle: a handle on the engine's core; copy freely while the engine lives.
// Threading: GUI thread only; answers come queued there.
#pragma once

#include <QString>
#include <functional>

#include "ui/common/bridge_transport.hpp"

namespace veltrano::ui {

class UiEngine;

enum class HomePermission { screenRecording, processTrust, inputMonitoring, daemon };

class HomePageModel {
 public:
  explicit HomePageModel(UiEngine& engine) : engine_(&engine) {}

  bool incomingOnly();
  bool outgoingOnly();
  bool settingsDisabled();
  bool installed();
  QString newVersion();
  // A build-in option's text ("Y" turns one on).
  QString buildinOption(const QString& key);

  void myId(std::function<void(const Checked<QString>&)> done);
  void systemError(std::function<void(const Checked<QString>&)> done);
  void connectStatus(std::function<void(const QString& json)> done);
  void lastRemoteId(std::function<void(const Checked<QString>&)> done);
  void refreshTemporaryPassword();

  // The core answered that the permission is not granted; a core without the
  // entry fails the call, and then there is nothing to ask the user for.
  bool permissionMissing(HomePermission p);
  // Granted, or the core could not tell.
  bool permissionGranted(HomePermission p);
  // Opens the system's prompt for the permission; the daemon's install gives
  // the core's error text, empty when it went.
  QString askPermission(HomePermission p);

  // Whether the permanent password was set here or preset by the build.
  bool localPermanentPasswordSet();
  bool presetPermanentPasswordSet();
  int maxPasswordLength();
  // An empty text removes the password; `done` gets whether it was stored.
  void setPermanentPassword(const QString& password, std::function<void(bool ok)> done);

 private:
  Checked<bool> askCore(HomePermission p, bool prompt);
  UiEngine* engine_;
};

}  // namespace veltrano::ui
