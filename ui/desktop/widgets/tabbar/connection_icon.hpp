// The session tab's connection icon: a mark drawn here, as no picture for it
// ships: a padlock, closed and green for an encrypted connection, closed and
// amber when it is encrypted but the peer was dialled by address (no server
// vouched for its key), open and red for an unencrypted one; a relayed
// connection adds a relay node at its side. Its tool tip is the connection
// text, for a peer dialled by address the note that its identity is not
// verified, then the fingerprint. It follows the peer's ConnectionType (and
// fingerprint) as the core reports them and stays hidden until the type is
// known.
// Lifecycle: a tab's widget; it keeps the peer's states it reads alive.
// Threading: GUI thread only.
#pragma once

#include <QLabel>
#include <QString>

#include <memory>
#include <vector>

namespace veltrano::ui {

class UiEngine;

inline constexpr int kConnectionIconSize = 18;
inline constexpr int kConnectionIconGap = 5;
inline constexpr int kFingerprintLine = 40;

// The tab tooltip: connection text, then "Fingerprint:" and the fingerprint
// in lines of at most kFingerprintLine characters, each broken after a space
// where it has one; the lines joined are the fingerprint.
QString tabTooltip(const QString& connectionText, const QString& fingerprintLabel, const QString& fingerprint);
// The tooltip of a peer's tab; empty until its connection type is known.
QString connectionToolTipText(UiEngine& engine, const QString& peerId);

class ConnectionIcon final : public QLabel {
 public:
  ConnectionIcon(UiEngine& engine, const QString& peerId, QWidget* parent = nullptr);
  ~ConnectionIcon() override;
  // "secure", "insecure", "secure_relay", "insecure_relay", with
  // "_unverified" after "secure" for a peer dialled by address; empty while
  // the type is unknown.
  QString mark() const { return mark_; }

 private:
  void refresh();
  UiEngine& engine_;
  QString peer_;
  QString mark_;
  std::vector<std::shared_ptr<void>> held_;     // the states read, kept while listened to
  std::vector<std::shared_ptr<void>> stops_;    // each ends one listening when dropped
};

// The icon of a peer's tab; null when the peer has no connection type registered.
ConnectionIcon* makeConnectionIcon(UiEngine& engine, const QString& peerId, QWidget* parent = nullptr);

}  // namespace veltrano::ui
