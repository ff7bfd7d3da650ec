// Small non-visual functions several screens share: colours derived from
// names, size and duration texts, the point test, the capitalised text and
// the connection status text, copying a fingerprint, the immediate timer.
// Threading: GUI thread for getConnectionText (it translates); the rest anywhere.
#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QLineEdit>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "ui/models/peer_tab_model.hpp"

namespace veltrano::ui {

class UiEngine;
class UiClock;
class PeriodicTimer;

// A colour from the text's 31-hash; green never exceeds 127.
QColor str2color(const QString& text, int alpha = 255);
// The colour of an address-book tag: its palette name, else one by its code
// units, replaced by the first free palette colour when that one is used.
QColor str2color2(const QString& name, const QList<QColor>& used = {});
// Two decimals and a unit: "1023.00 B", "1.00 KB".
QString readableFileSize(double bytes);
// Negative, zero or positive as version a is below, equal to or above b
// (dot-separated numbers; a missing or non-numeric part counts as 0).
int versionCmp(const QString& a, const QString& b);
// "hh:mm:ss" of whole seconds; the hours may have more digits.
QString formatDurationToTime(qint64 seconds);
QString getConnectionText(UiEngine& engine, bool secure, bool direct, const QString& streamType);
// Whether a peer shows for the search text (given lower-cased): an empty text
// matches every peer, else the lower-cased id, host name, user name or alias
// contains it, and on the address-book and group tabs also the note.
bool matchPeer(const QString& searchText, const Peer& peer, PeerTabIndex tab);
// Copies a peer's fingerprint and toasts it with "Copied"; an empty one toasts "no fingerprints".
void onCopyFingerprint(UiEngine& engine, const QString& fingerprint);

}  // namespace veltrano::ui
