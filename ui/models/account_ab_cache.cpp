// The address books kept on disk between runs: what is saved, and how a
// saved copy is read back only for the account that saved it.
#include <QDebug>
#include <QJsonArray>

#include "ui/common/ui_engine.hpp"
#include "ui/models/account_ab_model.hpp"
#include "ui/models/api_replies.hpp"
#include "ui/models/shared_utils.hpp"

namespace veltrano::ui {

QJsonArray AccountAbModel::serializeCache() const {
  QJsonArray out;
  for (const auto& [n, b] : books_) {
    if (!b->isPersonal() && n != currentName_) continue;
    QJsonArray peers;
    for (const auto& p : b->peers) peers.append(p->toCustomJson(b->isPersonal()));
    QJsonObject colors;
    for (auto it = b->tagColors.begin(); it != b->tagColors.end(); ++it)
      colors.insert(it.key(), static_cast<qint64>(it.value()));
    auto* ab = dynamic_cast<const Ab*>(b.get());
    out.append(QJsonObject{{"guid", ab ? ab->profile.guid : QString()},
                           {"name", n},
                           {"tags", QJsonArray::fromStringList(b->tags)},
                           {"peers", peers},
                           {"tag_colors", compactJson(colors)}});
  }
  return out;
}

void AccountAbModel::saveCache() {
  const QString token = engine_.core().main_get_local_option("access_token");
  const QString text = compactJson(QJsonObject{{"access_token", token}, {"ab_entries", serializeCache()}});
  engine_.core().main_save_ab(text);
}

void AccountAbModel::loadCache(std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  if (cacheLoadStarted_ || current().abLoading) return finish();
  cacheLoadStarted_ = true;
  const QString token = engine_.core().main_get_local_option("access_token");
  if (token.isEmpty()) return finish();
  engine_.core().main_load_ab([this, alive = alive_, token, finish](const QString& v) {
    if (!*alive) return;
    if (current().abLoading) return finish();
    auto doc = parseJsonChecked(v.toUtf8());
    if (!doc) {
      if (!v.isEmpty()) qWarning().noquote() << "load ab cache: " + QString::fromStdString(doc.error());
      return finish();
    }
    if (!doc->isObject() || doc->toObject().value("access_token").toString() != token) return finish();
    deserializeCache(doc->toObject());
    legacyMode_ = book(kLegacyAddressBook) != nullptr;
    trySetCurrentToLast();
    emit changed();
    refreshTab();
    finish();
  });
}

void AccountAbModel::deserializeCache(const QJsonObject& cache) {
  reset();
  const QJsonValue entries = cache.value("ab_entries");
  if (!entries.isArray()) return;
  for (const auto& v : entries.toArray()) {
    if (!v.isObject()) continue;
    const QJsonObject e = v.toObject();
    const QString name = e.value("name").toString();
    std::shared_ptr<BaseAb> b;
    if (name == kLegacyAddressBook) {
      b = std::make_shared<LegacyAb>(*this);
    } else {
      if (!e.value("name").isString() || !e.value("guid").isString()) continue;
      b = std::make_shared<Ab>(*this, AbProfile{e.value("guid").toString(), name, {}, QJsonValue(), 1},
                               name == kMyAddressBook);
    }
    if (e.value("tags").isArray())
      for (const auto& t : e.value("tags").toArray()) b->tags << jsonText(t);
    for (const auto& p : e.value("peers").toArray()) {
      if (!p.isObject()) continue;
      if (auto peer = Peer::fromJson(p.toObject())) b->peers << std::make_shared<Peer>(*peer);
    }
    if (e.value("tag_colors").isString()) {
      if (auto c = parseJsonChecked(e.value("tag_colors").toString().toUtf8()); c && c->isObject()) {
        const QJsonObject o = c->toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
          if (auto argb = argbOf(it.value())) b->tagColors.insert(it.key(), *argb);
      }
    }
    putBook(name, b);
  }
  if (!entries.toArray().isEmpty()) callbackPeerUpdate();
}

}  // namespace veltrano::ui
