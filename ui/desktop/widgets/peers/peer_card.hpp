// One peer in a peer tab: the colour block with the platform mark, the alias
// or grouped ID, user@host, the note (address book and group), the online
// dot, the tag dots, and the "more" button with the tab's menu; a double
// click connects (unless selecting), a click selects in multi-selection mode.
// Also the connect action of a card (connectInPeerTab) and the menu entries
// of the five card kinds.
// Threading: GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/models/peer_model.hpp"
#include "ui/models/peer_tab_model.hpp"

class QToolButton;

namespace veltrano::ui {

class UiEngine;
struct HomeModels;
class OnlineDot;
class TagDots;
class ElidedLabel;

enum class PeerUiType { grid = 0, tile = 1, list = 2 };

struct PeerConnectKind {
  bool fileTransfer = false, viewCamera = false, terminal = false, tcpTunneling = false, rdp = false;
};

// Connects to a card's peer; the address-book tab adds the alias and the
// shared password where they apply.
void connectInPeerTab(UiEngine& engine, HomeModels& models, const Peer& peer, PeerTabIndex tab,
                      PeerConnectKind kind = {}, const QString& loginMethod = {});

// The connection entries every card menu starts with.
std::vector<MenuEntry> peerConnectionMenuEntries(UiEngine& engine, HomeModels& models, const PeerPtr& peer,
                                                 PeerTabIndex tab);
// Removes peers from the tab's list (recent, favourites, discovered, the
// current book), reloads it and toasts "Successful" outside the address book.
void deletePeersInTab(UiEngine& engine, HomeModels& models, const QStringList& ids, PeerTabIndex tab,
                      std::function<void()> done);

// The whole menu of a card of the tab; answers once the core's state
// (favourites, stored password) is read.
void buildPeerMenu(UiEngine& engine, HomeModels& models, const PeerPtr& peer, PeerTabIndex tab,
                   std::function<void(std::vector<MenuEntry>)> done);

class PeerCard final : public QWidget {
  Q_OBJECT
 public:
  PeerCard(UiEngine& engine, HomeModels& models, PeerPtr peer, PeerTabIndex tab, PeerUiType look,
           QWidget* parent = nullptr);

  const PeerPtr& peer() const { return peer_; }
  // The list's record of the same peer after a reload that left its row as it
  // was; the dot follows its online flag.
  void rebind(PeerPtr peer);
  // What the card drew its tag dots from, to tell when the book recoloured them.
  const QList<QColor>& tagColors() const { return tagColors_; }
  OnlineDot* dot() const { return dot_; }
  TagDots* tagDots() const { return tags_; }
  QToolButton* moreButton() const { return more_; }
  PopupMenu* menu() const { return menu_; }
  void openMenu(QPointF at);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  UiEngine& engine_;
  HomeModels& models_;
  PeerPtr peer_;
  PeerTabIndex tab_;
  PeerUiType look_;
  QList<QColor> tagColors_;
  OnlineDot* dot_ = nullptr;
  TagDots* tags_ = nullptr;
  QToolButton* more_ = nullptr;
  QPointer<PopupMenu> menu_;
  bool hovered_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
