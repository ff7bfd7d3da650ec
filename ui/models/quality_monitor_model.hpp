// The quality numbers of a session's video stream and whether to show them:
// the texts of the core's "update_quality_status" events and the six rows of
// the quality panel.
// Threading: GUI thread only.
#pragma once

#include <QJsonObject>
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
