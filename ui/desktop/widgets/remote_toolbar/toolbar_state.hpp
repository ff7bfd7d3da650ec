// The state of one session tab's remote toolbar: for now the hide flag that
// the tab menu's first entry switches; the toolbar completes it.
// Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QString>

namespace veltrano::ui {

class ToolbarState : public QObject {
  Q_OBJECT
 public:
  bool hide() const { return hide_; }
  void switchHide(const QString& sessionId) {
    hide_ = !hide_;
    emit hideChanged(sessionId, hide_);
  }

 signals:
  void hideChanged(const QString& sessionId, bool hide);

 private:
  bool hide_ = false;
};

}  // namespace veltrano::ui
