// The quality numbers of a session's video stream and whether to show them
// (the texts of the core's "update_quality_status" events, the six rows of
// the quality panel), and the session's small recording and elevation models.
// Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace veltrano::ui {

struct QualityMonitorData {
  std::optional<QString> speed, fps, delay, targetBitrate, codecFormat, chroma;
};

// What the session knows of its peer's displays when an update arrives.
struct QualityDisplays {
  bool hasPeerInfo = false;
  int currentDisplay = 0;  // -1: all displays in one view
  int displayCount = 1;
};

class QualityMonitorModel : public QObject {
  Q_OBJECT
 public:
  void updateQualityStatus(const QJsonObject& event, const QualityDisplays& displays);
  // Notifies only when the flag changes.
  void setShow(bool show);
  bool show() const { return show_; }
  const QualityMonitorData& data() const { return data_; }

 signals:
  void changed();

 private:
  bool show_ = false;
  QualityMonitorData data_;
};

// The panel's rows as (label, value) in order: Speed, FPS, Delay, Target
// Bitrate, Codec, Chroma.
QList<QPair<QString, QString>> qualityRows(const QualityMonitorData& data);

}  // namespace veltrano::ui

namespace veltrano::ui {

// Whether the session is recorded; the flag changes only with the core's
// "record_status", the toggle only asks.
class RecordingModel : public QObject {
  Q_OBJECT
 public:
  // `toggle` runs only when the session has started (hasPeerInfo). A start
  // first asks the peer for fresh frames: the file then begins with a
  // whole picture instead of changes to one it never saw.
  void toggle(bool hasPeerInfo, const std::function<void()>& refreshVideo,
              const std::function<void(bool start)>& recordScreen);
  void updateStatus(bool recording);
  bool recording() const { return recording_; }

 signals:
  void changed();

 private:
  bool recording_ = false;
};

// "Request Elevation" is offered while canElevate and not serviceRunning.
struct ElevationModel {
  bool canElevate = false, serviceRunning = false;
  void onPeerInfo(const QString& platform, bool sasEnabled) {
    canElevate = platform == QLatin1String("Windows") && !sasEnabled;
    serviceRunning = false;
  }
  bool showRequestMenu() const { return canElevate && !serviceRunning; }
};

// The quality panel: six rows of plain text, drawn only while shown.
class QualityMonitor : public QWidget {
  Q_OBJECT
 public:
  QualityMonitor(QualityMonitorModel& model, QWidget* parent = nullptr);
  // The value text of a row ("Delay" -> "0ms").
  QString valueOf(const QString& label) const;

 private:
  void refresh();
  QualityMonitorModel& model_;
  QList<QLabel*> values_;
};

}  // namespace veltrano::ui
