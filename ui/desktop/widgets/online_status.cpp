#include "ui/desktop/widgets/online_status.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/state_global.hpp"
#include "ui/models/home_page_model.hpp"

namespace veltrano::ui {

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("status-dot"));
  setFixedSize(8, 8);
}

void StatusDot::setColor(const QColor& c) {
  color_ = c;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(rect());
}

namespace {

QLabel* link(const QString& name, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setUnderline(true);
  l->setFont(f);
  l->setCursor(Qt::PointingHandCursor);
  return l;
}

// Runs `fn` when the label is clicked.
class ClickFilter final : public QObject {
 public:
  ClickFilter(QWidget* target, std::function<void()> fn) : QObject(target), fn_(std::move(fn)) {
    target->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonRelease) fn_();
    return false;
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

OnlineStatusWidget::OnlineStatusWidget(UiEngine& engine, std::function<void()> onSvcStatusChanged, QWidget* parent,
                                       std::function<void()> onSetIdServer)
    : QWidget(parent),
      engine_(engine),
      onSvcStatusChanged_(std::move(onSvcStatusChanged)),
      onSetIdServer_(std::move(onSetIdServer)),
      timer_(*engine.clock) {
  setObjectName(QStringLiteral("online-status"));
  auto it = engine_.instanceStore.find(QString::fromLatin1(kStopServiceTag));
  if (it != engine_.instanceStore.end()) svcStopped_ = std::static_pointer_cast<Reactive<bool>>(it->second);
  const bool incomingOnly = isIncomingOnly(engine_);
  dot_ = new StatusDot(this);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("status-text"));
  text_->setTextFormat(Qt::PlainText);
  startService_ = link(QStringLiteral("start-service"), this);
  startService_->setText(translate(engine_, QStringLiteral("Start service")));
  new ClickFilter(startService_, [this] { start_service(engine_, true); });
  tip_ = link(QStringLiteral("setup-server-tip"), this);
  tip_->setText(QStringLiteral(", ") + translate(engine_, QStringLiteral("setup_server_tip")));
  new ClickFilter(tip_, [this] { launchUrl(engine_, QString::fromLatin1(kPublicServerGuideUrl)); });
  setIdServer_ = link(QStringLiteral("set-id-server"), this);
  setIdServer_->setText(translate(engine_, QStringLiteral("set_id_server_tip")));
  setIdServer_->setToolTip(setIdServer_->text());
  // The long texts give way in a narrow window rather than widen it past the
  // screen (a scaled desktop); the tool tips keep them whole.
  for (QLabel* l : {text_, setIdServer_}) l->setMinimumWidth(1);
  new ClickFilter(setIdServer_, [this] {
    if (onSetIdServer_) onSetIdServer_();
  });
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(dot_);
  row->addWidget(text_);
  if (incomingOnly) {
    row->addStretch(1);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(8, 4, 8, 4);
    col->addLayout(row);
    col->addWidget(startService_, 0, Qt::AlignLeft);
    col->addWidget(setIdServer_, 0, Qt::AlignLeft);
    tip_->hide();
  } else {
    row->addWidget(startService_);
    row->addWidget(setIdServer_);
    row->addWidget(tip_);
    row->addStretch(1);
    row->setContentsMargins(12, 0, 12, 0);
    setLayout(row);
    setFixedHeight(28);
  }
  if (svcStopped_) {
    svcStopped_->listen([self = QPointer<OnlineStatusWidget>(this)](const bool&) {
      if (self) self->rebuild();
    });
  }
  rebuild();
  timer_.start(1000, [this] { updateStatus(); });
  updateStatus();
}

OnlineStatusWidget::~OnlineStatusWidget() = default;

bool OnlineStatusWidget::svcStopped() const { return svcStopped_ && svcStopped_->value(); }
QString OnlineStatusWidget::statusText() const { return text_->text(); }
bool OnlineStatusWidget::startServiceShown() const { return !startService_->isHidden(); }
bool OnlineStatusWidget::setupTipShown() const { return !tip_->isHidden(); }
bool OnlineStatusWidget::setIdServerShown() const { return !setIdServer_->isHidden(); }

void OnlineStatusWidget::updateStatus() {
  std::weak_ptr<bool> alive = alive_;
  HomePageModel(engine_).connectStatus([this, alive](const QString& v) {
    if (alive.expired()) return;
    const QJsonDocument d = QJsonDocument::fromJson(v.toUtf8());
    const QJsonValue num = d.object().value(QLatin1String("status_num"));
    if (!d.isObject() || !num.isDouble() || num.toDouble() != static_cast<qint64>(num.toDouble())) return;
    const auto n = static_cast<qint64>(num.toDouble());
    using S = StateGlobal::SvcStatus;
    engine_.stateGlobal().svcStatus = n == 0 ? S::connecting : n == 1 ? S::ready : S::notReady;
    nothingToCapture_ = d.object().value(QLatin1String("nothing_to_capture")).toBool(false);
    const QJsonValue count = d.object().value(QLatin1String("video_conn_count"));
    if (count.isDouble() && count.toDouble() == static_cast<int>(count.toDouble()))
      engine_.stateGlobal().videoConnCount = static_cast<int>(count.toDouble());
    usingPublicServer(engine_, [this, alive](const Checked<bool>& pub) {
      if (alive.expired()) return;
      if (pub.answered) isUsingPublicServer_ = pub.value;
      rebuild();
    });
    rebuild();
  });
}

void OnlineStatusWidget::rebuild() {
  using S = StateGlobal::SvcStatus;
  const S s = engine_.stateGlobal().svcStatus;
  const bool stopped = svcStopped();
  dot_->setColor(stopped || s == S::connecting ? kStatusOrange : s == S::ready ? kStatusGreen : kStatusRed);
  if (onSvcStatusChanged_) onSvcStatusChanged_();
  const char* key = stopped                ? "Service is not running"
                    : s == S::connecting ? "connecting_status"
                    : s == S::ready      ? "Ready"
                                         : "id_server_unreachable_status";
  QString text = translate(engine_, QString::fromLatin1(key));
  // The server runs, but a peer would see nothing: say why in the same line.
  if (!stopped && s != S::notReady && nothingToCapture_)
    text += QStringLiteral(" · ") + translate(engine_, QStringLiteral("nothing_to_capture_status"));
  text_->setText(text);
  text_->setToolTip(text);
  startService_->setVisible(stopped);
  // Unreachable: the way to set one beside the direct-access alternative.
  setIdServer_->setVisible(!stopped && s == S::notReady);
  const bool incomingOnly = layout() && qobject_cast<QVBoxLayout*>(layout()) != nullptr;
  tip_->setVisible(!incomingOnly && !stopped && s == S::ready && isUsingPublicServer_);
}

}  // namespace veltrano::ui
