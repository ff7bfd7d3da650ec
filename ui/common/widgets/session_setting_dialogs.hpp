// The session toolbar's trackpad speed and custom image quality dialogs:
// each wraps a control of setting_widgets and sends the chosen values to the
// session through the core.
// Threading: GUI thread only.
#pragma once

#include <QString>
#include <QVariant>

#include <functional>

namespace veltrano::ui {

class UiEngine;
class OverlayDialogManager;

struct SessionDialogContext {
  UiEngine& engine;
  OverlayDialogManager& dialogs;  // the session's
  QByteArray sessionId;
};

// initialSpeed: the session input model's; updateSpeed tells that model the
// stored one (after the core took it).
void trackpadSpeedDialog(const SessionDialogContext& s, int initialSpeed, std::function<void(int)> updateSpeed);

struct ImageQualityPeer {
  QString version;  // the peer's
  bool direct = false;  // the connection type holder reports a direct link
};
void customImageQualityDialog(const SessionDialogContext& s, const ImageQualityPeer& peer);

}  // namespace veltrano::ui
