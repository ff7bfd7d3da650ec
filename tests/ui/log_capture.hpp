// Collects the Qt log lines of a test while it lives.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <algorithm>

namespace veltrano::ui::testing {

// Collects the log lines while it lives.
class LogCapture {
 public:
  LogCapture() { previous_ = qInstallMessageHandler(&LogCapture::handler); current_ = this; }
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    current_ = nullptr;
  }
  bool has(const QString& part) const {
    return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); });
  }
  int count(const QString& part) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); }));
  }
  QStringList lines;

 private:
  static void handler(QtMsgType, const QMessageLogContext&, const QString& m) {
    if (current_) current_->lines << m;
  }
  static inline LogCapture* current_ = nullptr;
  QtMessageHandler previous_ = nullptr;
};

}  // namespace veltrano::ui::testing
