#include "ui/models/quality_monitor_model.hpp"

#include <QGridLayout>
#include <QJsonDocument>

namespace veltrano::ui {
namespace {

// Peer texts are short numbers; a longer one is cut.
constexpr qsizetype kMaxValueLength = 64;
constexpr int kMaxDisplays = 64;

}  // namespace

void QualityMonitorModel::updateQualityStatus(const QJsonObject& e, const QualityDisplays& displays) {
  auto take = [&e](const char* key, std::optional<QString>& into) {
    const QString v = e.value(QLatin1String(key)).toString();
    if (!v.isEmpty()) into = v.left(kMaxValueLength);
  };
  take("speed", data_.speed);
  take("delay", data_.delay);
  take("target_bitrate", data_.targetBitrate);
  take("codec_format", data_.codecFormat);
  take("chroma", data_.chroma);
  if (e.contains(QLatin1String("fps"))) {
    const QJsonObject fps = QJsonDocument::fromJson(e.value(QLatin1String("fps")).toString().toUtf8()).object();
    auto text = [&fps](int d) {
      const QJsonValue v = fps.value(QString::number(d));
      return v.isDouble() ? QString::number(v.toInt()) : v.isString() ? v.toString().left(kMaxValueLength) : QString();
    };
    if (!displays.hasPeerInfo) {
      data_.fps.reset();
    } else if (displays.currentDisplay >= 0) {
      if (const QString t = text(displays.currentDisplay); !t.isEmpty()) data_.fps = t;
    } else if (!fps.isEmpty()) {
      QStringList parts;
      for (int d = 0; d < std::min(displays.displayCount, kMaxDisplays); ++d) {
        const QString t = text(d);
        parts << (t.isEmpty() ? QStringLiteral("0") : t);
      }
      data_.fps = parts.join(QLatin1Char(' '));
    }
  }
  emit changed();
}

void QualityMonitorModel::setShow(bool show) {
  if (show == show_) return;
  show_ = show;
  emit changed();
}

QList<QPair<QString, QString>> qualityRows(const QualityMonitorData& d) {
  auto orDash = [](const std::optional<QString>& v) { return v ? *v : QStringLiteral("-"); };
  QString delay = QStringLiteral("-");
  if (d.delay) {
    QString fps = d.fps.value_or(QString());
    fps.remove(QLatin1Char(' ')).remove(QLatin1Char('0'));
    delay = fps.isEmpty() ? QStringLiteral("0") : *d.delay;  // no frames on any display: no delay either
  }
  return {{"Speed", orDash(d.speed)},
          {"FPS", orDash(d.fps)},
          {"Delay", delay + "ms"},
          {"Target Bitrate", orDash(d.targetBitrate) + "kb"},
          {"Codec", orDash(d.codecFormat)},
          {"Chroma", orDash(d.chroma)}};
}

void RecordingModel::toggle(bool hasPeerInfo, const std::function<void()>& refreshVideo,
                            const std::function<void(bool)>& recordScreen) {
  if (!hasPeerInfo || !recordScreen) return;
  const bool start = !recording_;
  if (start && refreshVideo) refreshVideo();
  recordScreen(start);
}

void RecordingModel::updateStatus(bool recording) {
  recording_ = recording;
  emit changed();
}

QualityMonitor::QualityMonitor(QualityMonitorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName("qualityMonitor");
  setMaximumWidth(200);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(33, 33, 33, 150));
  p.setColor(QPalette::WindowText, Qt::white);
  setPalette(p);
  // The application's theme would paint the labels in its own text colour,
  // dark on this dark panel in the light theme.
  setStyleSheet(QStringLiteral("QLabel { color: white; background: transparent; }"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(8, 8, 8, 8);
  int row = 0;
  for (const auto& [label, value] : qualityRows(model_.data())) {
    auto* l = new QLabel(label + ":", this);
    auto* v = new QLabel(this);
    v->setObjectName(label);
    l->setTextFormat(Qt::PlainText);
    v->setTextFormat(Qt::PlainText);  // the numbers come from the peer
    if (label == QLatin1String("Delay")) v->setStyleSheet("color: #4CAF50;");
    grid->addWidget(l, row, 0);
    grid->addWidget(v, row, 1);
    values_ << v;
    ++row;
  }
  QObject::connect(&model_, &QualityMonitorModel::changed, this, [this] { refresh(); });
  refresh();
}

QString QualityMonitor::valueOf(const QString& label) const {
  for (auto* v : values_) {
    if (v->objectName() == label) return v->text();
  }
  return {};
}

void QualityMonitor::refresh() {
  const auto rows = qualityRows(model_.data());
  for (qsizetype i = 0; i < rows.size() && i < values_.size(); ++i) values_[i]->setText(rows[i].second);
  setVisible(model_.show());
}

}  // namespace veltrano::ui
