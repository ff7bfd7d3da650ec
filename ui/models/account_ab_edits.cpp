// The edits made to an address book (peers, tags, aliases, notes and
// passwords), each sent to the server and followed by a fresh pull.
#include <QJsonArray>

#include "ui/models/account_ab_model.hpp"
#include "ui/models/api_replies.hpp"

namespace veltrano::ui {

void AccountAbModel::pullNonLegacyAfterChange(const QString& name, std::function<void()> done) {
  auto b = name.isEmpty() ? currentPtr() : book(name);
  if (!b || b->isPlaceholder() || b->name() == kLegacyAddressBook) return done();
  b->pullAb(true, done);
}

void AccountAbModel::afterEdit(bool notifyViews, bool save, std::function<void()> done) {
  pullNonLegacyAfterChange({}, [this, alive = alive_, notifyViews, save, done] {
    if (!*alive) return;
    if (notifyViews) emit changed();
    if (save) saveCache();
    done();
  });
}

BaseAb::Done AccountAbModel::editDone(bool save, Done done) {
  return [this, alive = alive_, save, done = std::move(done)](bool ok) {
    if (!*alive) return;
    afterEdit(true, save, [done, ok] {
      if (done) done(ok);
    });
  };
}

void AccountAbModel::addPeersTo(QList<QJsonObject> peers, const QString& name, BaseAb::TextDone done) {
  auto b = book(name);
  if (!b) return done("no such addressbook: " + name);
  for (QJsonObject& o : peers) {
    const QJsonValue tags = o.take("tags");
    if (!tags.isArray()) continue;
    QJsonArray kept;
    for (const auto& t : tags.toArray())
      if (b->tags.contains(jsonText(t))) kept.append(t);
    o.insert("tags", kept);
  }
  b->addPeers(peers, [this, alive = alive_, name, done](std::optional<QString> result) {
    if (!*alive) return;
    pullNonLegacyAfterChange(name, [this, alive, name, result, done] {
      if (!*alive) return;
      if (name == currentName_) refreshTab();
      syncAllFromRecent_ = true;
      saveCache();
      emit changed();
      done(result);
    });
  });
}

void AccountAbModel::addIdToCurrent(const QString& id, const QString& alias, const QString& password,
                                    const QStringList& tags, const QString& note, BaseAb::TextDone done) {
  if (find(id)) return done(id + " already exists in address book " + currentName_);
  QJsonObject o{{"id", id}, {"alias", alias}, {"tags", QJsonArray::fromStringList(tags)}};
  if (!password.isEmpty()) o.insert("password", password);
  if (!note.isEmpty()) o.insert("note", note);
  addPeersTo({o}, currentName_, [this, alive = alive_, done](std::optional<QString> r) {
    if (*alive) syncAllFromRecent_ = true;
    done(r);
  });
}

void AccountAbModel::deletePeers(const QStringList& ids, Done done) {
  auto b = currentPtr();
  b->deletePeers(ids, [this, alive = alive_, b, ids, done](bool ok) {
    if (!*alive) return;
    pullNonLegacyAfterChange({}, [this, alive, b, ids, ok, done] {
      if (!*alive) return;
      emit changed();
      refreshTab();
      saveCache();
      if (legacyMode_ && b->isPersonal()) checkAfterDeletion(ids);
      callbackPeerUpdate();
      if (done) done(ok);
    });
  });
}

void AccountAbModel::addTags(QStringList tags, Done done) {
  tags.removeAll(kUntagged);
  current().addTags(tags, editDone(true, std::move(done)));
}

void AccountAbModel::changeTagForPeers(const QStringList& ids, const QStringList& tags, Done done) {
  current().changeTagForPeers(ids, tags, editDone(true, std::move(done)));
}

void AccountAbModel::changeAlias(const QString& alias, const QString& id, Done done) {
  current().changeAlias(alias, id, editDone(true, std::move(done)));
}

void AccountAbModel::changeNote(const QString& id, const QString& note, Done done) {
  current().changeNote(id, note, editDone(false, std::move(done)));
}

void AccountAbModel::changeSharedPassword(const QString& name, const QString& id, const QString& password, Done done) {
  auto b = book(name);
  if (!b) return done(false);
  b->changeSharedPassword(id, password, [b, alive = alive_, done](bool ok) {
    if (!*alive) return;
    b->pullAb(true, [done, ok] { done(ok); });
  });
}

void AccountAbModel::changePersonalHashPassword(const QString& id, const QString& hash, Done done) {
  auto finish = [this, alive = alive_, done](bool ok) {
    if (!*alive) return;
    saveCache();
    if (done) done(ok);
  };
  if (auto mine = book(kMyAddressBook)) {
    return mine->changePersonalHashPassword(id, hash, [mine, finish](bool ok) {
      mine->pullAb(true, [finish, ok] { finish(ok); });
    });
  }
  if (auto legacy = book(kLegacyAddressBook)) return legacy->changePersonalHashPassword(id, hash, finish);
  finish(false);
}

void AccountAbModel::renameTag(const QString& oldName, const QString& newName, Done done) {
  auto b = currentPtr();
  b->renameTag(oldName, newName, [this, alive = alive_, b, oldName, newName, done](bool ok) {
    if (!*alive) return;
    pullNonLegacyAfterChange({}, [this, alive, b, oldName, newName, ok, done] {
      if (!*alive) return;
      for (QString& t : b->selectedTags)
        if (t == oldName) t = newName;
      saveCache();
      emit changed();
      if (done) done(ok);
    });
  });
}

void AccountAbModel::setTagColor(const QString& tag, quint32 color, Done done) {
  current().setTagColor(tag, color, editDone(true, std::move(done)));
}

void AccountAbModel::deleteTag(const QString& tag, Done done) {
  current().deleteTag(tag, editDone(true, std::move(done)));
}

bool AccountAbModel::isCurrentAbFull() {
  if (current().isPlaceholder() || !current().isFull()) return false;
  redToast(tr("exceed_max_devices"));
  return true;
}

}  // namespace veltrano::ui
