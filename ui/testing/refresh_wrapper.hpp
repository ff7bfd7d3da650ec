// Stand-in for RefreshWrapper, the rebuildable root of a window (the shell's
// other half brings the real one): it rebuilds its content on request.
#pragma once

#include <QVBoxLayout>
#include <QWidget>
#include <functional>

namespace veltrano::ui {

class RefreshWrapper final : public QWidget {
 public:
  RefreshWrapper(std::function<QWidget*()> build, QWidget* parent) : QWidget(parent), build_(std::move(build)) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    rebuild();
  }
  void rebuild() {
    delete child_;  // the builder makes a new page each time
    child_ = build_();
    layout()->addWidget(child_);
  }

 private:
  std::function<QWidget*()> build_;
  QWidget* child_ = nullptr;
};

}  // namespace veltrano::ui
