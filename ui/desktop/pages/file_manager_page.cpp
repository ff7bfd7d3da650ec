#include "ui/desktop/pages/file_manager_page.hpp"

#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/wakelock_manager.hpp"
#include "ui/desktop/pages/connection_tab_page.hpp"
#include "ui/desktop/pages/file_manager_view.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/file_entries.hpp"
#include "ui/models/peer_states.hpp"

namespace veltrano::ui {
namespace {

// A job's source path on one line, cut at its beginning to the width the card
// gives it, so the file's own name stays in view.
constexpr int kJobButtonSide = 28;

class PathEndLabel final : public QLabel {
 public:
  PathEndLabel(const QString& path, QWidget* parent)
      : QLabel(parent), full_(shownName(path.right(kMaxShownNameChars))) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setText(full_);
  }
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideLeft, width());
    if (shown != text()) setText(shown);
  }

 private:
  QString full_;
};

}  // namespace

JobListPanel::JobListPanel(UiEngine& engine, JobController& jobs, QWidget* parent)
    : QWidget(parent), engine_(engine), jobs_(jobs) {
  setObjectName("jobList");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::StyledPanel);
  auto* inner = new QWidget(scroll);
  list_ = new QVBoxLayout(inner);
  list_->setContentsMargins(4, 4, 4, 4);
  scroll->setWidget(inner);
  outer->addWidget(scroll);
  connect(&jobs_, &JobController::changed, this, [this] { rebuild(); });
  rebuild();
}

void JobListPanel::rebuild() {
  while (QLayoutItem* it = list_->takeAt(0)) {
    if (QWidget* w = it->widget()) w->deleteLater();
    delete it;
  }
  if (jobs_.jobTable.empty()) {
    auto* empty = plainTextLabel(translate(engine_, "No transfers in progress"), {}, nullptr);
    empty->setObjectName("noTransfers");
    empty->setAlignment(Qt::AlignCenter);
    QFont f = empty->font();
    f.setPointSizeF(f.pointSizeF() * 1.2);
    empty->setFont(f);
    list_->addWidget(empty, 1);
    return;
  }
  for (int i = 0; i < static_cast<int>(jobs_.jobTable.size()); ++i) list_->addWidget(card(i));
  list_->addStretch(1);
}

QWidget* JobListPanel::card(int index) {
  JobProgress& job = jobs_.jobTable[static_cast<size_t>(index)];
  auto* card = new QFrame();
  card->setObjectName("jobCard");
  card->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(card);
  const bool del = job.type != JobType::transfer;
  auto* icon = plainTextLabel(del ? "\u2716" : job.isRemote ? "\u2190" : "\u2192", {}, card);
  icon->setObjectName("jobIcon");
  row->addWidget(icon);
  auto* col = new QVBoxLayout();
  auto* file = new PathEndLabel(job.fileName, card);
  file->setObjectName("jobFile");
  file->setToolTip(plainToolTip(shownName(job.fileName)));
  col->addWidget(file);
  const QString statusText = job.getStatus(engine_);
  auto* status = plainTextLabel(statusText, {}, card);
  status->setObjectName("jobStatus");
  status->setToolTip(plainToolTip(statusText));
  status->setStyleSheet("color: #949494; font-size: 11px;");
  col->addWidget(status);
  if (job.type == JobType::transfer && job.state == JobState::inProgress) {
    auto* bar = new QProgressBar(card);
    bar->setObjectName("jobProgress");
    bar->setRange(0, 1000);
    bar->setValue(job.totalSize < 1 ? 0 : static_cast<int>(1000.0 * static_cast<double>(job.finishedSize) /
                                                           static_cast<double>(job.totalSize)));
    QString text = job.percentText();
    if (job.progressReceived) text += " " + readableFileSize(job.speed) + "/s";
    bar->setFormat(text);
    col->addWidget(bar);
  }
  row->addLayout(col, 1);
  const int id = job.id;
  if (job.state == JobState::paused) {
    auto* resume = new QPushButton("\u21bb", card);
    resume->setObjectName("jobResume");
    resume->setFixedSize(kJobButtonSide, kJobButtonSide);  // the path keeps the width
    resume->setToolTip(translate(engine_, "Resume"));
    connect(resume, &QPushButton::clicked, this, [this, id] { jobs_.resumeJob(id); });
    row->addWidget(resume);
  }
  auto* remove = new QPushButton("\u2715", card);
  remove->setObjectName("jobDelete");
  remove->setFixedSize(kJobButtonSide, kJobButtonSide);
  remove->setToolTip(translate(engine_, "Delete"));
  connect(remove, &QPushButton::clicked, this, [this, index, id] {
    jobs_.removeRow(index);
    jobs_.cancelJob(id);
  });
  row->addWidget(remove);
  return card;
}

FileManagerPage::FileManagerPage(UiEngine& engine, FileManagerParams params, DesktopTabController* tabs,
                                 QWidget* parent)
    : QWidget(parent), engine_(engine), params_(std::move(params)), session_(engine, QUuid::createUuid(), this) {
  setObjectName("fileManagerPage");
  model_ = std::make_unique<FileModel>(FileModel::linkOf(session_.model()));
  model_->attach(session_.model());
  initSharedStates(engine_, params_.id);
  // Fresh: the tab's icon tells this connection, not an earlier one's.
  ConnectionTypeState::remove(engine_, params_.id);
  ConnectionTypeState::init(engine_, params_.id);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  local_ = new FileManagerView(engine_, model_->localController, this);
  remote_ = new FileManagerView(engine_, model_->remoteController, this);
  jobs_ = new JobListPanel(engine_, model_->jobController, this);
  for (QWidget* w : {static_cast<QWidget*>(local_), static_cast<QWidget*>(remote_), static_cast<QWidget*>(jobs_)})
    w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(local_, 3);
  row->addWidget(remote_, 3);
  row->addWidget(jobs_, 2);
  for (FileManagerView* pane : {local_, remote_}) {
    pane->setAcceptDrops(true);
    pane->installEventFilter(this);
  }

  FFI::Start start;
  start.password = params_.password.value_or(QString());
  start.isSharedPassword = params_.isSharedPassword;
  start.loginMethod = params_.loginMethod;
  start.forceRelay = params_.forceRelay;
  start.connToken = params_.connToken;
  start.isFileTransfer = true;
  session_.start(params_.id, start);
  QPointer<FileManagerPage> self(this);
  QTimer::singleShot(0, this, [self, tabs] {
    if (!self) return;
    // The peer's information may come before this first turn; the box that
    // waits for it would then stay over a working page, or over the error
    // of a peer that refused at once.
    if (self->session_.stage() < SessionController::Stage::connected && self->dialogs().tags().isEmpty())
      self->dialogs().showLoading(translate(self->engine_, "Connecting..."), [self] {
        if (self) closeConnection(self->engine_);
      });
    if (tabs && tabs->onSelected) tabs->onSelected(self->params_.id);
  });
  wakelockManager(engine_).enable(wakelockKey_);
  qInfo().noquote() << "File manager page init success with id " + params_.id;
}

FileManagerPage::~FileManagerPage() {
  ConnectionTypeState::remove(engine_, params_.id);
  model_->close();
  session_.close();
  dialogs().dismissAll();
  wakelockManager(engine_).disable(wakelockKey_);
  ffiModel().hooks.file = {};
}

bool FileManagerPage::handleDragDone(const QStringList& paths, bool isLocal) {
  if (isLocal) return false;
  SelectedItems items(true);
  for (const QString& p : paths) {
    const QFileInfo info(p);
    if (!info.exists()) {
      qWarning().noquote() << "[FileManagerPage] dropped item cannot be read: " + p;
      return false;  // the whole drop is abandoned
    }
    auto e = std::make_shared<Entry>();
    // A folder goes as a folder with its content.
    e->entryType = info.isDir() ? 0 : 4;
    e->name = p.mid(p.lastIndexOf('/') + 1);
    e->path = p;
    e->size = info.isDir() ? 0 : info.size();
    items.items.push_back(e);
  }
  if (items.items.empty()) return false;
  model_->localController.sendFiles(items, model_->remoteController.directoryData());
  return true;
}

bool FileManagerPage::eventFilter(QObject* watched, QEvent* event) {
  const bool isLocal = watched == local_;
  if (watched == local_ || watched == remote_) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      auto* d = static_cast<QDragMoveEvent*>(event);
      if (d->mimeData()->hasUrls()) d->acceptProposedAction();
      return true;
    }
    if (event->type() == QEvent::Drop) {
      auto* d = static_cast<QDropEvent*>(event);
      QStringList paths;
      for (const QUrl& u : d->mimeData()->urls())
        if (u.isLocalFile()) paths << u.toLocalFile();
      handleDragDone(paths, isLocal);
      d->acceptProposedAction();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace veltrano::ui
