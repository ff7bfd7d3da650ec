// The update flow of the main window: verifying the update's download
// address, the download dialog with its progress bar, the install prompt,
// and one dialog for every failure. The core decides and downloads; this
// only asks and shows ("verified-download-url-", "download-data-").
// Lifecycle: handleUpdate starts it in the window's global dialog manager;
// each stage dismisses the dialogs of the one before. Timers run on the
// engine's UiClock. Threading: GUI thread only.
#pragma once

#include <QPointer>
#include <QProgressBar>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "ui/common/ui_clock.hpp"

namespace veltrano::ui {

class UiEngine;

inline constexpr int kUpdateQueryMs = 300;
inline constexpr int kUpdateCancelTries = 10;
inline constexpr int kUpdateParseFailures = 3;

void handleUpdate(UiEngine& engine, const QString& updateUrl);

// The download dialog's content: starts the download job and follows it.
class UpdateProgress : public QWidget {
  Q_OBJECT
 public:
  UpdateProgress(UiEngine& engine, const QString& updateUrl, const QString& downloadUrl,
                 std::shared_ptr<std::function<void()>> cancel, std::shared_ptr<QString> jobId,
                 QWidget* parent = nullptr);
  ~UpdateProgress() override;
  QProgressBar* bar() const { return bar_; }

 private:
  void onDownloadEvent(const QJsonObject& e);
  void tick();
  void reportError(const QString& text);
  void showInstallPrompt();
  void redraw();

  UiEngine& engine_;
  QString updateUrl_, downloadUrl_;
  std::shared_ptr<QString> jobId_;
  PeriodicTimer timer_;
  QProgressBar* bar_;
  std::optional<qint64> total_;
  qint64 downloaded_ = 0;
  int failures_ = 0;
  QString handlerTag_;
};

}  // namespace veltrano::ui
