#include "ui/desktop/widgets/small_controls.hpp"

#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ui/common/options.hpp"

Q_LOGGING_CATEGORY(lcSmallControls, "veltrano.ui.controls")

namespace veltrano::ui {

// Typing pauses longer than this start a new search.
static constexpr qint64 kTypeToFindTimeoutMs = 1500;

ListSearchAction TimeoutStringBuffer::input(const QString& ch) {
  const QString c = ch.toLower();
  const qint64 now = clock_.nowMs();
  ListSearchAction answer = ListSearchAction::search;
  if (now - lastMs_ > kTypeToFindTimeoutMs) {
    buffer_ = c;
  } else if (c == buffer_) {
    answer = ListSearchAction::next;
  } else {
    buffer_ += c;
  }
  lastMs_ = now;
  return answer;
}

ListSearchActionListener::ListSearchActionListener(QWidget* target, TimeoutStringBuffer& buffer,
                                                   std::function<void(const QString&)> onNext,
                                                   std::function<void(const QString&)> onSearch)
    : QObject(target), buffer_(buffer), onNext_(std::move(onNext)), onSearch_(std::move(onSearch)) {
  target->installEventFilter(this);
}

bool ListSearchActionListener::eventFilter(QObject*, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  const QString text = static_cast<QKeyEvent*>(event)->text();
  if (text.isEmpty()) return false;
  if (text.size() == 1) {
    const auto u = text.at(0).unicode();
    if (u <= 31 || (u >= 127 && u <= 159)) return false;
  }
  if (buffer_.input(text) == ListSearchAction::next) {
    if (onNext_) onNext_(buffer_.text());
  } else if (onSearch_) {
    onSearch_(buffer_.text());
  }
  return false;
}

int sidePanelStartWidth(const QString& stored, int initial) {
  bool ok = false;
  const double v = stored.toDouble(&ok);
  const double w = ok && std::isfinite(v) ? v : initial;
  return static_cast<int>(std::clamp(w, double(kSidePanelMinWidth), double(kSidePanelMaxWidth)));
}

int sidePanelLimit(double rowWidth) {
  const double a = rowWidth - kSidePanelHandle;
  if (rowWidth < 0 || !std::isfinite(a)) return kSidePanelMaxWidth;
  return static_cast<int>(std::max({0.0, a - 232, std::min(150.0, a - 120)}));
}

ResizableSidePanel::ResizableSidePanel(UiEngine& engine, const QString& optionKey, int initialWidth, QWidget* child,
                                       QWidget* parent)
    : QWidget(parent), engine_(engine), key_(optionKey), child_(child) {
  setObjectName("resizableSidePanel");
  width_ = sidePanelStartWidth(mainGetLocalOption(engine_, key_), initialWidth);
  child_->setParent(this);
  handle_ = new QWidget(this);
  handle_->setObjectName("sidePanelHandle");
  handle_->setCursor(Qt::SizeHorCursor);
  handle_->installEventFilter(this);
  // The limit follows the row's width.
  if (parent != nullptr) parent->installEventFilter(this);
  apply();
}

void ResizableSidePanel::apply() {
  const int limit = parentWidget() ? sidePanelLimit(parentWidget()->width()) : kSidePanelMaxWidth;
  const int shown = std::min(width_, limit);
  child_->setGeometry(0, 0, shown, height());
  handle_->setGeometry(shown, 0, kSidePanelHandle, height());
  setFixedWidth(shown + kSidePanelHandle);
}

void ResizableSidePanel::resizeEvent(QResizeEvent*) { apply(); }

bool ResizableSidePanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched != handle_) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) apply();
    return false;
  }
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      dragFrom_ = static_cast<int>(static_cast<QMouseEvent*>(event)->globalPosition().x());
      return true;
    case QEvent::MouseMove:
      if (dragFrom_) {
        const int x = static_cast<int>(static_cast<QMouseEvent*>(event)->globalPosition().x());
        const int limit = parentWidget() ? sidePanelLimit(parentWidget()->width()) : kSidePanelMaxWidth;
        width_ = std::clamp(std::min(width_, limit) + (x - *dragFrom_), kSidePanelMinWidth, kSidePanelMaxWidth);
        dragFrom_ = x;
        apply();
      }
      return true;
    case QEvent::MouseButtonRelease:
      if (dragFrom_) mainSetLocalOption(engine_, key_, QString::number(width_));
      dragFrom_.reset();
      return true;
    default:
      return false;
  }
}

RefreshWrapper::RefreshWrapper(UiEngine& engine, std::function<QWidget*()> builder, QWidget* parent)
    : QWidget(parent), engine_(engine), builder_(std::move(builder)) {
  setObjectName("refreshWrapper");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  content_ = builder_();
  col->addWidget(content_);
}

RefreshWrapper* RefreshWrapper::of(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget())
    if (auto* r = qobject_cast<RefreshWrapper*>(w)) return r;
  qCWarning(lcSmallControls) << "RefreshWrapperState not exists in this context, perhaps RefreshWrapper is not exists?";
  return nullptr;
}

void RefreshWrapper::rebuild() {
  const QString win = engine_.currentWindowId ? QString::number(*engine_.currentWindowId) : QString("main");
  qCInfo(lcSmallControls).noquote() << "=====Global State Rebuild (win-" + win + ")=====";
  QWidget* old = content_;
  content_ = builder_();
  if (content_ == old) return;  // a builder that keeps its page
  layout()->replaceWidget(old, content_);
  old->deleteLater();
}

}  // namespace veltrano::ui
