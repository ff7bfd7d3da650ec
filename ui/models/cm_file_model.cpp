#include "ui/models/cm_file_model.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/server_model.hpp"

namespace veltrano::ui {

namespace {

// Reads typed fields with defaults; a present field of another type marks the read bad.
struct Reader {
  const QJsonObject& o;
  bool bad = false;
  qint64 integer(const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return 0;
    if (!v.isDouble()) {
      bad = true;
      return 0;
    }
    return v.toInteger();
  }
  bool flag(const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return false;
    if (!v.isBool()) bad = true;
    return v.toBool();
  }
  QString text(const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return {};
    if (!v.isString()) bad = true;
    return v.toString();
  }
  // Any value whose text form is a decimal integer; 0 otherwise.
  qint64 looseId(const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    QString t;
    if (v.isString()) t = v.toString();
    else if (v.isDouble()) t = QString::number(v.toDouble(), 'g', 17);
    bool ok = false;
    const qint64 n = t.toLongLong(&ok, 10);
    return ok ? n : 0;
  }
};

std::optional<QJsonDocument> parse(const QString& text) {
  QJsonParseError err{};
  QJsonDocument d = QJsonDocument::fromJson(text.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError) return std::nullopt;
  return d;
}

bool insideFolder(const QString& name, const QString& folder) {
  if (!name.startsWith(folder) || name.size() <= folder.size()) return false;
  const QChar next = name.at(folder.size());
  return next == QLatin1Char('/') || next == QLatin1Char('\\');
}

}  // namespace

QString CmFileLog::display() const {
  if (state == CmJobState::done && err == QLatin1String("skipped")) return QStringLiteral("Skipped");
  switch (state) {
    case CmJobState::none: return QStringLiteral("Waiting");
    case CmJobState::inProgress: return QStringLiteral("Transfer file");
    case CmJobState::done: return QStringLiteral("Finished");
    case CmJobState::error: return QStringLiteral("Error");
    case CmJobState::paused: return {};
  }
  return {};
}

int CmFileLogList::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant CmFileLogList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const CmFileLog& l = entries_[static_cast<size_t>(index.row())];
  if (role == Qt::DisplayRole) return l.fileName;
  if (role == LogRole) return QVariant::fromValue(static_cast<const void*>(&l));
  return {};
}

CmFileLog* CmFileLogList::findJob(qint64 id) {
  for (auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

void CmFileLogList::append(CmFileLog log) {
  if (entries_.size() >= static_cast<size_t>(kMaxCmFileLogs)) {
    beginRemoveRows({}, 0, 0);
    entries_.pop_front();
    endRemoveRows();
  }
  const int row = rowCount();
  beginInsertRows({}, row, row);
  entries_.push_back(std::move(log));
  endInsertRows();
}

void CmFileLogList::changedRow(const CmFileLog* log) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (&entries_[i] == log) {
      const QModelIndex at = index(static_cast<int>(i));
      emit dataChanged(at, at);
      return;
    }
  }
}

int CmFileLogList::removeIf(const std::function<bool(const CmFileLog&)>& pred) {
  int removed = 0;
  for (size_t i = entries_.size(); i-- > 0;) {
    if (!pred(entries_[i])) continue;
    beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    endRemoveRows();
    ++removed;
  }
  return removed;
}

CmFileModel::CmFileModel(ServerModel& server, std::function<qint64()> elapsedMs, QObject* parent)
    : QObject(parent), server_(server), elapsedMs_(std::move(elapsedMs)) {
  if (!elapsedMs_) elapsedMs_ = [this] { return stopwatch_.elapsed(); };
}

CmFileLogList* CmFileModel::log(int id) const {
  auto it = jobTables_.find(id);
  return it == jobTables_.end() ? nullptr : it->second.get();
}

void CmFileModel::updateCurrentClientId(int id) {
  auto& slot = jobTables_[id];
  if (!slot) slot = std::make_unique<CmFileLogList>();
  CmFileLogList* list = slot.get();
  QTimer::singleShot(0, this, [this, list] {
    current_ = list;
    emit currentChanged();
  });
}

void CmFileModel::onFileTransferLog(const QJsonObject& event) {
  if (event.contains("transfer")) onTransfer(event.value("transfer").toString());
  else if (event.contains("remove")) onRemove(event.value("remove").toString());
  else if (event.contains("create_dir")) onDirCreate(event.value("create_dir").toString());
  else if (event.contains("rename")) onRename(event.value("rename").toString());
}

bool CmFileModel::seenBySidePage(int id) const {
  const auto& tabs = server_.tabController().tabs();
  const int sel = server_.tabController().selected();
  return sidePageOpen && sidePageOpen() && sel >= 0 && sel < static_cast<int>(tabs.size()) &&
         tabs[static_cast<size_t>(sel)].key == QString::number(id);
}

void CmFileModel::addUnread(int id) {
  auto c = server_.clientById(id);
  if (!c || seenBySidePage(id)) return;
  ++c->unreadChatMessageCount;
  emit server_.unreadChanged(id);
}

void CmFileModel::onTransfer(const QString& text) {
  const auto d = parse(text);
  if (!d || (!d->isObject() && !d->isArray())) {
    qWarning() << "onFileTransferLog: not a transfer job";
    return;
  }
  if (!running_) {
    stopwatch_.start();
    running_ = true;
  }
  const qint64 now = elapsedMs_();
  const bool due = now - lastElapsed_ >= kSpeedSampleMs;
  if (due) lastElapsed_ = now;
  if (d->isArray()) {
    for (const QJsonValue& v : d->array()) dealOneJob(v.toObject(), due);
  } else {
    dealOneJob(d->object(), due);
  }
}

void CmFileModel::dealOneJob(const QJsonObject& job, bool due) {
  Reader r{job};
  const int conn = static_cast<int>(r.integer("connId"));
  const qint64 id = r.looseId("id");
  const QString source = r.text("dataSource");
  const bool isRemote = r.flag("isRemote");
  const qint64 total = r.integer("totalSize"), finished = r.integer("finishedSize"),
               transferred = r.integer("transferred");
  const bool done = r.flag("done"), cancel = r.flag("cancel");
  const QString error = r.text("error");
  if (r.bad) {
    qWarning() << "onFileTransferLog: a field of another type";
    return;
  }
  CmFileLogList* list = log(conn);
  if (list == nullptr) {
    qWarning() << "jobTable should not be null";
    return;
  }
  CmFileLog* e = list->findJob(id);
  if (e == nullptr) {
    CmFileLog fresh;
    fresh.id = id;
    list->append(fresh);
    e = list->findJob(id);
    addUnread(conn);
  }
  e->action = isRemote ? CmFileAction::remoteToLocal : CmFileAction::localToRemote;
  e->fileName = source;
  e->totalSize = total;
  e->finishedSize = std::min(finished, total);
  if (e->finishedSize > 0) e->state = e->finishedSize < e->totalSize ? CmJobState::inProgress : CmJobState::done;
  if (done) {
    e->state = CmJobState::done;
  } else if (cancel || error == QLatin1String("skipped")) {
    e->state = CmJobState::done;
    e->err = QStringLiteral("skipped");
  } else if (!error.isEmpty()) {
    e->state = CmJobState::error;
    e->err = error;
  }
  if (due) {
    e->speed = static_cast<double>(transferred - e->lastTransferredSize);
    e->lastTransferredSize = transferred;
  }
  list->changedRow(e);
}

void CmFileModel::onRemove(const QString& text) {
  const auto d = parse(text);
  if (!d || !d->isObject()) return;
  const QJsonObject o = d->object();
  Reader r{o};
  const int conn = static_cast<int>(r.integer("connId"));
  const qint64 id = r.integer("id");
  const QString path = r.text("path");
  const bool dir = r.flag("dir");
  if (r.bad) {
    qWarning() << "a remove entry with a field of another type";
    return;
  }
  CmFileLogList* list = log(conn);
  if (list == nullptr) {
    qWarning() << "jobTable should not be null";
    return;
  }
  int removed = 0;
  if (dir) {
    removed = list->removeIf(
        [&path](const CmFileLog& l) { return l.action == CmFileAction::remove && insideFolder(l.fileName, path); });
  }
  CmFileLog entry;
  entry.id = id;
  entry.fileName = path;
  entry.action = CmFileAction::remove;
  entry.state = CmJobState::done;
  list->append(entry);
  if (seenBySidePage(conn)) return;
  if (auto c = server_.clientById(conn)) {
    if (c->unreadChatMessageCount >= removed) c->unreadChatMessageCount -= removed;
    ++c->unreadChatMessageCount;
    emit server_.unreadChanged(conn);
  }
}

void CmFileModel::onDirCreate(const QString& text) {
  const auto d = parse(text);
  if (!d || !d->isObject()) return;
  const QJsonObject o = d->object();
  Reader r{o};
  const int conn = static_cast<int>(r.integer("connId"));
  CmFileLog entry;
  entry.id = r.integer("id");
  entry.fileName = r.text("path");
  r.flag("dir");
  if (r.bad) return;
  CmFileLogList* list = log(conn);
  if (list == nullptr) {
    qWarning() << "jobTable should not be null";
    return;
  }
  entry.action = CmFileAction::createDir;
  entry.state = CmJobState::done;
  list->append(entry);
  addUnread(conn);
}

void CmFileModel::onRename(const QString& text) {
  const auto d = parse(text);
  if (!d || !d->isObject()) return;
  const QJsonObject o = d->object();
  Reader r{o};
  const int conn = static_cast<int>(r.integer("connId"));
  const QString path = r.text("path"), newName = r.text("newName");
  if (r.bad) return;
  CmFileLogList* list = log(conn);
  if (list == nullptr) {
    qWarning() << "jobTable should not be null";
    return;
  }
  CmFileLog entry;
  entry.fileName = path + " -> " + newName;
  entry.action = CmFileAction::rename;
  entry.state = CmJobState::done;
  list->append(entry);
  addUnread(conn);
}

}  // namespace veltrano::ui
