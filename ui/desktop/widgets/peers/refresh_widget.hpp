// The spinning refresh button of the peer tab header: a click adds one turn
// and runs the action; while the loading flag holds the icon keeps turning,
// one 200 ms turn after another, and finishes the turn it is in once loading
// ends. Times come from the engine's clock.
// Threading: GUI thread only.
#pragma once

#include <QToolButton>
#include <functional>

#include "ui/common/ui_clock.hpp"

namespace veltrano::ui {

class UiEngine;

inline constexpr int kRefreshTurnMs = 200;

class RefreshWidget final : public QToolButton {
  Q_OBJECT
 public:
  RefreshWidget(UiEngine& engine, std::function<void()> action, std::function<bool()> loading,
                QWidget* parent = nullptr);
  ~RefreshWidget() override;
  // The owner calls this whenever the model behind the loading flag changed.
  void loadingMayHaveChanged();
  // The turns asked for so far, and the rotation drawn now (in turns).
  double turns() const { return turns_; }
  double shownTurns() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  void addTurn();
  void turnEnded();
  UiClock& clock_;
  std::function<bool()> loading_;
  double turns_ = 0, from_ = 0;
  qint64 started_ = 0;
  bool animating_ = false, wasLoading_ = false, hover_ = false;
  UiClock::TimerId end_ = 0;
  PeriodicTimer frames_;
};

}  // namespace veltrano::ui
