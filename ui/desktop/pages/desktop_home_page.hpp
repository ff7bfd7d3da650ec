// The home tab: on the left what others need to reach this computer (own ID,
// one-time password) and one help card at a time (new version, system error,
// permissions, daemon install, or the quit button of an incoming-only
// build); on the right the connection page. It keeps the "stop-service" flag
// the status line reads and polls the core every second.
// Lifecycle: made by the main window for its Home tab; the tick runs on the
// engine's clock while the page lives. Threading: GUI thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

#include "ui/common/ui_clock.hpp"
#include "ui/models/home_page_model.hpp"
#include "ui/models/peer_states.hpp"

class QLineEdit;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class QToolButton;

namespace veltrano::ui {

class AnimatedRotationWidget;
class UiEngine;
class ConnectionPage;
class RemoteBlock;
class ServerModel;
struct HomeModels;

// One coloured help card; "contentKey" holds its untranslated text key.
struct HelpCard {
  QString title, content, buttonText;
  std::function<void()> onPressed;
  bool closeButton = false;
  QString help, link;
  bool operator==(const HelpCard& o) const {
    return title == o.title && content == o.content && buttonText == o.buttonText && closeButton == o.closeButton &&
           help == o.help && link == o.link;
  }
};

class DesktopHomePage final : public QWidget {
  Q_OBJECT
 public:
  DesktopHomePage(UiEngine& engine, HomeModels& models, QWidget* parent = nullptr);
  ~DesktopHomePage() override;

  QLineEdit* idField() const { return id_; }
  QLineEdit* passwordField() const { return password_; }
  QToolButton* editPasswordButton() const { return editPassword_; }
  // The card shown, null when none.
  QWidget* helpCard() const { return card_; }
  ConnectionPage* connectionPage() const { return right_; }
  // One refresh; the timer runs it every second.
  void tick();

 protected:
  void showEvent(QShowEvent* e) override;
  bool focusNextPrevChild(bool next) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  std::optional<HelpCard> chooseCard();
  void showCard();
  QWidget* buildInstallCard(const HelpCard& c);
  void showPasswordBoard();
  // Incoming-only: while Home is shown, the window follows the left column's
  // measured size; resizeSoon does it 300 ms after a change.
  void updateWindowSize();
  void resizeSoon();

  UiEngine& engine_;
  HomeModels& models_;
  HomePageModel home_;
  std::shared_ptr<Reactive<bool>> svcStopped_ = std::make_shared<Reactive<bool>>(false);
  // The password board follows the server model: it alone decides when the
  // one-time password is shown.
  std::unique_ptr<ServerModel> server_;
  QString systemError_;
  bool screenRecordingPending_ = false, processTrustPending_ = false, inputMonitoringPending_ = false;
  bool updateCardClosed_ = false, incomingOnly_ = false, outgoingOnly_ = false;
  QLineEdit *id_ = nullptr, *password_ = nullptr;
  AnimatedRotationWidget* refreshPassword_ = nullptr;
  QToolButton* editPassword_ = nullptr;
  QVBoxLayout* cardArea_ = nullptr;
  QWidget* card_ = nullptr;
  std::optional<HelpCard> shownCard_;
  bool cardShown_ = false;
  ConnectionPage* right_ = nullptr;
  RemoteBlock* block_ = nullptr;
  PeriodicTimer timer_;
  QScrollArea* leftArea_ = nullptr;
  QWidget* leftColumn_ = nullptr;
  UiClock::TimerId resizeTimer_ = 0;
  bool shownOnce_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
