// The small parts that the peer cards and the ID suggestions share: a plain
// text label cut with an ellipsis, the online dot, the tag dots, the colour
// block with the platform's mark, and the texts built from a peer (title,
// user@host line, tags tooltip). Peer and server texts are shown as plain
// text and capped before they are laid out.
// Threading: GUI thread only.
#pragma once

#include <QColor>
#include <QLabel>
#include <QList>
#include <QWidget>

#include "ui/models/peer_model.hpp"

namespace veltrano::ui {

class UiEngine;
class AbModel;

// Longer peer texts are cut before layout (the label elides the rest).
inline constexpr int kMaxPeerTextLength = 256;
// Tag dots drawn per peer; the tooltip names all tags.
inline constexpr int kMaxTagDots = 25;
inline const QColor kOnlineColor(50, 190, 166);
inline const QColor kOfflineColor(0xF5, 0x85, 0x3B);
inline constexpr quint32 kAccentArgb = 0xFF0071FF;

// Plain text, one line, cut with "…" to the width it gets.
class ElidedLabel final : public QLabel {
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void relayout();
  QString full_;
};

// The online dot (radius 3): green "Online", orange "Offline".
class OnlineDot final : public QWidget {
 public:
  OnlineDot(UiEngine& engine, bool online, int rightSpacing, QWidget* parent = nullptr);
  QColor color() const { return online_ ? kOnlineColor : kOfflineColor; }
  void setOnline(bool online);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  UiEngine& engine_;
  bool online_;
};

// The row of overlapping tag dots, drawn from the right edge leftwards; the
// first colour ends up leftmost and whole.
class TagDots final : public QWidget {
 public:
  TagDots(QList<QColor> colors, int radius, QWidget* parent = nullptr);
  int count() const { return static_cast<int>(colors_.size()); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QList<QColor> colors_;  // reversed
  int radius_;
};

// The coloured block with the platform's picture ("platformImage"), centred
// unless the owner gives the block a layout and puts icon() in it.
class PlatformBlock final : public QWidget {
 public:
  PlatformBlock(const Peer& peer, int width, int iconSize, QWidget* parent = nullptr);
  QLabel* icon() const { return icon_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QColor color_;
  QLabel* icon_;
};

QString capPeerText(const QString& text);
// The alias, else the grouped ID.
QString peerTitle(const Peer& peer);
// user@host, "@" only when both are there; the host alone when hideUser.
QString peerSecondLine(const Peer& peer, bool hideUser = false);
// "Tags: a, b" translated, or "" without tags.
QString peerTagsTooltip(UiEngine& engine, const Peer& peer);
// The colours of the first 25 tags in the current book (the accent without one).
QList<QColor> peerTagColors(const Peer& peer, AbModel* ab);

// One ID suggestion row, 42 px high.
class AutocompletePeerTile final : public QWidget {
  Q_OBJECT
 public:
  AutocompletePeerTile(UiEngine& engine, PeerPtr peer, AbModel* ab, std::function<void()> onSelect,
                       QWidget* parent = nullptr);
  const PeerPtr& peer() const { return peer_; }
  OnlineDot* dot() const { return dot_; }
  const QList<QColor>& tagColors() const { return tagColors_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  PeerPtr peer_;
  QWidget* dots_ = nullptr;
  std::function<void()> onSelect_;
  OnlineDot* dot_ = nullptr;
  QList<QColor> tagColors_;
};

}  // namespace veltrano::ui
