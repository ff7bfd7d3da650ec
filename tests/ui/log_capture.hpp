// Collects the Qt log lines while it lives.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <algorithm>

namespace veltrano::ui::testing {

class QtLogLines {
 public:
  QtLogLines() {
    current() = this;
    old_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      if (current() != nullptr) current()->lines << m;
    });
  }
  ~QtLogLines() {
    qInstallMessageHandler(old_);
    current() = nullptr;
  }
  QtLogLines(const QtLogLines&) = delete;
  QtLogLines& operator=(const QtLogLines&) = delete;
  int count(const QString& part) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); }));
  }
  QStringList lines;

 private:
  static QtLogLines*& current() {
    static QtLogLines* c = nullptr;
    return c;
  }
  QtMessageHandler old_ = nullptr;
};

}  // namespace veltrano::ui::testing
