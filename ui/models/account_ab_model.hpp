// The account's address books: which books the server offers (the legacy
// server's one book, or the personal and shared books), the current book's
// pulls, the cache the core stores sealed, the tag and peer edits, and the
// sync of recent sessions into the current book on a 500 ms tick.
//
// Lifecycle: one per main window (its global FFI's); pulls start after the
// login (UserModel::updateOtherModels), reset on logout; the tick runs while
// the model lives, when made with `runSyncTimer`.
// Threading: GUI thread only; requests answer queued there.
#pragma once

#include <QJsonObject>
#include <memory>
#include <utility>
#include <vector>

#include "ui/common/ui_clock.hpp"
#include "ui/models/ab_books.hpp"
#include "ui/models/ab_model.hpp"
#include "ui/models/keyed_list_model.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui {

class UiEngine;
class UserModel;
class PlatformFFI;

enum class ForcePullAb { listAndCurrent, current };

inline constexpr int kAbSyncTickMs = 500;
// The tick runs the sync every sixth time: at 0.5 s, then every 3 s.
inline constexpr int kAbSyncEveryTicks = 6;

// A tag of the current book and its colour (32-bit ARGB).
struct AbTagRow {
  QString name;
  quint32 color = 0;
  bool operator==(const AbTagRow&) const = default;
};

// The current book's tags in the book's order, keyed by name (a name the
// server sends twice is one row); follows the model's `changed`.
class AbTags final : public KeyedListModel<AbTagRow> {
 public:
  enum Role { ColorRole = Qt::UserRole + 1 };
  using KeyedListModel::KeyedListModel;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  const QList<AbTagRow>& tags() const { return rows(); }
  void set(const QList<AbTagRow>& tags);

 protected:
  QString keyOf(const AbTagRow& row) const override { return row.name; }
};

class AccountAbModel final : public AbModel {
  Q_OBJECT
 public:
  AccountAbModel(UiEngine& engine, HttpService& http, UserModel& user, PlatformFFI& platform, bool runSyncTimer);
  ~AccountAbModel() override;

  // AbModel
  Peers& peersModel() override { return peers_; }
  // The tag chips' rows, told row by row; current when read.
  AbTags& tags() {
    syncTags();
    return tags_;
  }
  QString currentName() const override { return currentName_; }
  bool isPersonal() const override { return current().isPersonal(); }
  bool isCurrentWritable() const override { return current().writable(); }
  bool isPlaceholder() const override { return current().isPlaceholder(); }
  bool legacyMode() const override { return legacyMode_; }
  PeerList currentAbPeers() const override { return current().peers; }
  QStringList currentAbTags() const override { return current().tags; }
  QStringList selectedTags() const override { return current().selectedTags; }
  bool filterByIntersection() const override { return filterByIntersection_; }
  bool currentAbLoading() const override { return current().abLoading; }
  quint32 getCurrentAbTagColor(const QString& tag) const override;
  std::optional<QString> getdefaultSharedPassword() const override;
  QStringList addressBooksCanWrite() const override;
  PeerPtr find(const QString& id) const override { return current().find(id); }
  QStringList getPeerTags(const QString& id) const override;
  QStringList idExistIn(const QString& id) const override;
  PeerList allPeers() const override;
  void addPeerUpdateListener(const QString& key, Listener l) override;
  void removePeerUpdateListener(const QString& key) override;
  void pullAb(bool force, bool quiet) override;
  void deletePeers(const QStringList& ids, Done done) override;
  void changeAlias(const QString& alias, const QString& id, Done done) override;
  void changePersonalHashPassword(const QString& id, const QString& hash, Done done) override;
  void changeTagForPeers(const QStringList& ids, const QStringList& tags, Done done) override;

  // Books and queries.
  BaseAb& current() const;
  std::shared_ptr<BaseAb> book(const QString& name) const;
  QStringList addressBookNames() const;
  QString translatedName(const QString& name) const;
  QString abPullError() const { return listPullError_.isEmpty() ? current().pullError : listPullError_; }
  QString currentAbPushError() const { return current().pushError; }
  bool currentAbEmpty() const { return current().peers.isEmpty() && current().tags.isEmpty(); }
  bool idContainByCurrent(const QString& id) const { return find(id) != nullptr; }
  QString getPeerNote(const QString& id) const;
  bool sortTags() const { return sortTags_; }
  int maxPeersPerAb() const { return maxPeersPerAb_; }
  bool syncFromRecentBusy() const { return syncFromRecentBusy_; }
  void clearPullErrors();
  void clearPushError();
  void unsetSelectedTags();
  void toggleSelectedTag(const QString& tag);
  void setSortTags(bool on);
  void setFilterByIntersection(bool on);

  // Pulls and the current book.
  void pullAb(std::optional<ForcePullAb> force, bool quiet = false, std::function<void()> done = {});
  void setCurrentName(const QString& name, std::function<void()> done = {});
  void reset(std::function<void()> done = {});
  void loadCache(std::function<void()> done = {});

  // Edits of the current (or a named) book; see the book operations.
  void addPeersTo(QList<QJsonObject> peers, const QString& name, BaseAb::TextDone done);
  void addIdToCurrent(const QString& id, const QString& alias, const QString& password, const QStringList& tags,
                      const QString& note, BaseAb::TextDone done);
  void addTags(QStringList tags, Done done);
  void renameTag(const QString& oldName, const QString& newName, Done done);
  void setTagColor(const QString& tag, quint32 color, Done done);
  void deleteTag(const QString& tag, Done done);
  void changeNote(const QString& id, const QString& note, Done done);
  void changeSharedPassword(const QString& name, const QString& id, const QString& password, Done done);
  // True (with a red toast "exceed_max_devices") when the current book is full.
  bool isCurrentAbFull();

  // Recent-session sync.
  void tick();
  void setShouldAsync(bool on);

  // For the books.
  UiEngine& engine() { return engine_; }
  UserModel& user() { return user_; }
  HttpService& http() { return http_; }
  const std::shared_ptr<bool>& alive() const { return alive_; }
  void withApi(std::function<void(const QString& api)> next);
  QString tr(const QString& text);
  void redToast(const QString& text);
  void toast(const QString& text);
  void signOut();
  void saveCache();
  void refreshTab();
  void notify() { emit changed(); }
  bool loggedIn() const;
  // The device-group peer of an id, to fill a legacy peer's empty fields.
  std::function<PeerPtr(const QString& id)> groupPeer;

 private:
  void pullInner(std::optional<ForcePullAb> force, bool quiet, std::function<void(bool ok)> done);
  void loadList(bool quiet, std::function<void(bool ok)> done);
  void getPersonalAbGuid(bool quiet, std::function<void(bool ok)> done);
  void getAbSettings(bool quiet, std::function<void(bool ok)> done);
  // POSTs to `path` of the API and hands the answer's record to `use`, then
  // done(true). A failure logs `what`, sets the list error and ends
  // done(false); a 404 logs `on404` and ends done(okOn404).
  void postForRecord(const QString& path, const QString& what, bool quiet, const char* on404, bool okOn404,
                     std::function<void(bool ok)> done, std::function<void(const QJsonObject&)> use);
  void getSharedAbProfiles(std::shared_ptr<QList<AbProfile>> list, bool quiet, std::function<void(bool ok)> done);
  void setListPullError(const QString& error, bool quiet, int status);
  void trySetCurrentToLast();
  void callbackPeerUpdate();
  void pullNonLegacyAfterChange(const QString& name, std::function<void()> done);
  void afterEdit(bool repull, bool save, std::function<void()> done);
  // What an edit of the current book calls when the server answered: the
  // fresh pull, the views told, the cache saved when `save`, then `done`.
  BaseAb::Done editDone(bool save, Done done);
  QJsonArray serializeCache() const;
  void deserializeCache(const QJsonObject& cache);
  void syncFromRecent();
  void getRecentPeers(std::function<void(PeerList)> done);
  void checkAfterDeletion(const QStringList& ids);
  void putBook(const QString& name, std::shared_ptr<BaseAb> b);
  void syncTags();

  UiEngine& engine_;
  HttpService& http_;
  UserModel& user_;
  PlatformFFI& platform_;
  std::vector<std::pair<QString, std::shared_ptr<BaseAb>>> books_;
  QString currentName_;
  std::shared_ptr<DummyAb> placeholder_;
  QString listPullError_;
  std::optional<QString> personalAbGuid_;
  bool legacyMode_ = false;
  std::map<QString, Listener> listeners_;
  bool sortTags_ = false, filterByIntersection_ = false;
  bool syncAllFromRecent_ = true, syncFromRecentBusy_ = false;
  qint64 timerTicks_ = 0;
  bool cacheLoadStarted_ = false, pulledOnce_ = false, listInitialized_ = false, pullBusy_ = false;
  int maxPeersPerAb_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Peers peers_;
  AbTags tags_;
  PeriodicTimer timer_;

 public:
  std::shared_ptr<BaseAb> currentPtr() const;
};

}  // namespace veltrano::ui
