// The right pane of the home tab: the remote-ID box (the grouped ID field
// with its suggestions, "Connect" and the menu of other connection kinds),
// the peer tabs and, unless outgoing-only, the status line.
// Lifecycle: lives with the home page; owns its suggestion loader and
// registers the ID field in the instance store while it lives.
// Threading: GUI thread only.
#pragma once

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <memory>

#include "ui/desktop/widgets/peers/peer_card.hpp"
#include "ui/models/all_peers_loader.hpp"

class QLineEdit;
class QPushButton;
class QToolButton;
class QScrollArea;
class QVBoxLayout;

namespace veltrano::ui {

class UiEngine;
class OnlineStatusWidget;
class PopupMenu;
class PeerTabPage;
struct HomeModels;

// The suggestion list's height for a count: at most four rows show unscrolled.
int suggestionListHeight(int count);
// The suggestions for a typed text: empty text none; the placeholder while
// the loader has nothing yet; else the matching peers in the loader's order.
PeerList suggestionsFor(const AllPeersLoader& loader, const QString& text);

class ConnectionPage final : public QWidget {
  Q_OBJECT
 public:
  ConnectionPage(UiEngine& engine, HomeModels& models, QWidget* parent = nullptr);
  ~ConnectionPage() override;

  QLineEdit* idField() const { return field_; }
  QPushButton* connectButton() const { return connect_; }
  QToolButton* menuButton() const { return menuButton_; }
  QWidget* suggestionList() const { return list_; }
  const PeerList& suggestions() const { return suggestions_; }
  OnlineStatusWidget* statusLine() const { return status_; }
  PopupMenu* connectMenu() const { return menu_; }
  AllPeersLoader& loader() { return loader_; }

  void onConnect(PeerConnectKind kind = {}, const QString& loginMethod = {});
  void openConnectMenu(QPointF at);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void onTextChanged();
  void rebuildSuggestions();
  // Shows the rows of `rows_`: the tile of a row that did not change stays.
  void syncTiles();
  void placeSuggestions();
  void selectPeer(const PeerPtr& peer);

  UiEngine& engine_;
  HomeModels& models_;
  AllPeersLoader loader_;
  QLineEdit* field_;
  QPushButton* connect_;
  QToolButton* menuButton_;
  QScrollArea* listArea_;
  QWidget* list_;
  QVBoxLayout* listLayout_;
  PeerTabPage* tabs_ = nullptr;
  OnlineStatusWidget* status_ = nullptr;
  QPointer<PopupMenu> menu_;
  PeerList suggestions_;
  // What the list offers, and its tiles (the spinner under the empty id).
  PeerSuggestions* rows_;
  QHash<QString, QWidget*> tiles_;
  QSet<QString> changedIds_;
  bool suggestionsDismissed_ = false;  // by Escape, until the text or the focus changes
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
