// The home window's status line: a dot and a text for the rendezvous status
// polled every second, the "Start service" link while the service is
// stopped, the link to the ID server setting while the ID server cannot be
// reached, and the setup-server tip while the public server is in use. It
// writes the process-wide service status and video-connection count.
// Lifecycle: the poll runs from construction to destruction, on the
// engine's clock. Threading: GUI thread only.
#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/common/ui_clock.hpp"
#include "ui/models/peer_states.hpp"

class QLabel;

namespace veltrano::ui {

class UiEngine;

inline constexpr const char* kStopServiceTag = "stop-service";
inline const QColor kStatusOrange(245, 133, 59);
inline const QColor kStatusGreen(50, 190, 166);
inline const QColor kStatusRed(224, 79, 95);
// The guide page of the setup-server tip.
inline constexpr const char* kPublicServerGuideUrl = "https://veltrano.com/docs/en/self-host/";

class StatusDot final : public QWidget {
 public:
  explicit StatusDot(QWidget* parent = nullptr);
  void setColor(const QColor& c);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_ = kStatusRed;
};

class OnlineStatusWidget final : public QWidget {
  Q_OBJECT
 public:
  // `onSetIdServer` runs on a click on the ID server link (the page that
  // holds the line opens the setting).
  OnlineStatusWidget(UiEngine& engine, std::function<void()> onSvcStatusChanged = {}, QWidget* parent = nullptr,
                     std::function<void()> onSetIdServer = {});
  ~OnlineStatusWidget() override;

  QColor dotColor() const { return dot_->color(); }
  QString statusText() const;
  bool startServiceShown() const;
  bool setupTipShown() const;
  bool setIdServerShown() const;
  StatusDot* dot() const { return dot_; }
  // One poll; the timer runs it every second.
  void updateStatus();

 private:
  void rebuild();
  bool svcStopped() const;

  UiEngine& engine_;
  std::function<void()> onSvcStatusChanged_, onSetIdServer_;
  std::shared_ptr<Reactive<bool>> svcStopped_;
  bool isUsingPublicServer_ = true;
  bool nothingToCapture_ = false;  // the server has no display
  StatusDot* dot_;
  QLabel *text_, *startService_, *setIdServer_, *tip_;
  PeriodicTimer timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
