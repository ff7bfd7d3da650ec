// What a peer reported about itself: PeerInfo with its displays and
// resolutions, Features, and CachedPeerData (the state a moved tab needs to
// rebuild its view without a new login), with the parsers of the core's
// JSON display and resolution texts. Peer values are capped here: at most
// kMaxDisplays displays and kMaxResolutions resolutions are kept.
// Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QRectF>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace veltrano::ui {

// The core's own cap on displays per peer.
inline constexpr int kMaxDisplays = 16;
inline constexpr int kMaxResolutions = 256;
// A display side outside 1..kMaxDisplaySide is never sent to the core.
inline constexpr int kMaxDisplaySide = 16384;

struct Display {
  double x = 0, y = 0;
  int width = 1080, height = 720;
  bool cursorEmbedded = false;
  int originalWidth = -1, originalHeight = -1;
  double scale = 1;
  bool operator==(const Display& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height && cursorEmbedded == o.cursorEmbedded;
  }
  bool isOriginalResolution() const;
};

struct Resolution {
  int width = 0, height = 0;
  bool operator==(const Resolution&) const = default;
  QString toString() const { return QStringLiteral("Resolution(%1,%2)").arg(width).arg(height); }
};

struct Features {
  bool privacyMode = false;
};

// One display object of "peer_info" / "sync_peer_info".
Display evtToDisplay(const QJsonObject& o);
// The "displays" JSON text: a list of objects, at most kMaxDisplays kept; none when malformed.
std::optional<QList<Display>> parseDisplays(const QString& json);
// The resolutions text (a list, or an object with "resolutions"): valid
// entries, the first kMaxResolutions, largest first; none (logged) when malformed.
std::optional<QList<Resolution>> parseResolutions(const QString& json);

struct PeerInfo {
  QString version, username, hostname, platform;
  bool sasEnabled = false;
  bool isSupportMultiUiSession = false;
  int currentDisplay = 0;
  int primaryDisplay = -1;
  QList<Display> displays;
  Features features;
  QList<Resolution> resolutions;
  QVariantMap platformAdditions;
  bool isSet = false;

  int displaysCount() const { return static_cast<int>(displays.size()); }
  bool validDisplayIndex(int d) const { return d == -1 ? !displays.isEmpty() : (d >= 0 && d < displaysCount()); }
  QList<Display> getCurDisplays() const;
  std::optional<Display> tryGetDisplayIfNotAllDisplay(std::optional<int> display = std::nullopt) const;
  double scaleOfDisplay(int index) const;
  bool isWayland() const { return platformAdditions.value("is_wayland").toBool(); }
};

struct CachedPeerData {
  QJsonObject peerInfo, lastCursorId;
  QVariantMap permissions;
  bool secure = false, direct = false;
  QString streamType;
  // The peer was dialled by address; a text without the key reads as false.
  bool byAddress = false;
  // The key the session was sealed with, as the padlock's tip shows it; a
  // text without it reads as none.
  QString fingerprint;
  QString toString() const;
  // None (logged "Failed to parse CachedPeerData: ") when a key is missing or mistyped.
  static std::optional<CachedPeerData> fromString(const QString& text);
};

// The rectangle around the displays (none for an empty list).
std::optional<QRectF> displaysRect(const QList<Display>& list, bool useDisplayScale, const QString& platform);

}  // namespace veltrano::ui
