// The books of the account's address book model: the legacy server's one
// book (pulled and pushed whole), the current server's personal and shared
// books (pulled in pages, edited one request per change) and the placeholder
// that answers while no book is chosen. Each book holds its peers, tags,
// colours, tag selection and pull state; its operations reach the server
// through the model's HTTP service and report through `done`.
//
// Lifecycle: made and owned (shared) by AccountAbModel; a running request
// keeps its book alive and drops its answer once the model is gone.
// Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/common/result.hpp"
#include "ui/models/peer_model.hpp"

namespace veltrano::ui {

class AccountAbModel;

inline constexpr const char* kDummyAbName = "dummpy";

// A shared book as the server describes it.
struct AbProfile {
  QString guid, name, owner;
  QJsonValue info;  // kept as sent; may hold "password"
  int rule = 0;     // 1 read-only, 2 read/write, 3 full control
  static Result<AbProfile> fromJson(const QJsonObject& o);
};
// "Read-only", "Read/Write", "Full Control", else the number (untranslated).
QString shareRuleDesc(int rule);

class BaseAb : public std::enable_shared_from_this<BaseAb> {
 public:
  using Done = std::function<void(bool ok)>;
  using TextDone = std::function<void(std::optional<QString> error)>;
  explicit BaseAb(AccountAbModel& model) : model_(model) {}
  virtual ~BaseAb() = default;

  virtual QString name() const = 0;
  bool isPersonal() const;
  virtual bool isPlaceholder() const { return false; }
  virtual bool writable() const = 0;
  // The peer-count limit that applies (0: none) and whether it is reached.
  virtual int peerLimit() const = 0;
  bool isFull() const { return peerLimit() > 0 && peers.size() >= peerLimit(); }

  // Sets `initialized` from pullAbImpl. A pull while one runs sends nothing
  // more; its `done` runs when the running one ends.
  void pullAb(bool quiet, std::function<void()> done = {});
  virtual void pullAbImpl(bool quiet, Done done) = 0;
  virtual void addPeers(QList<QJsonObject> peers, TextDone done) = 0;
  virtual void deletePeers(const QStringList& ids, Done done) = 0;
  virtual void addTags(const QStringList& tags, Done done) = 0;
  virtual void renameTag(const QString& oldName, const QString& newName, Done done) = 0;
  virtual void setTagColor(const QString& tag, quint32 color, Done done) = 0;
  virtual void deleteTag(const QString& tag, Done done) = 0;
  virtual void changeTagForPeers(const QStringList& ids, const QStringList& tags, Done done) = 0;
  virtual void changeAlias(const QString& alias, const QString& id, Done done) = 0;
  virtual void changeNote(const QString& id, const QString& note, Done done) = 0;
  virtual void changeSharedPassword(const QString& id, const QString& password, Done done) = 0;
  virtual void changePersonalHashPassword(const QString& id, const QString& hash, Done done) = 0;
  virtual void syncFromRecent(const PeerList& recent, std::function<void()> done) = 0;

  PeerPtr find(const QString& id) const;
  QList<QColor> usedColors() const;
  // The stored colour, else the derived one avoiding the colours in use.
  quint32 derivedColor(const QString& tag, const QList<QColor>& used) const;

  PeerList peers;
  QStringList tags;
  QMap<QString, quint32> tagColors;  // ARGB
  QStringList selectedTags;
  QString pullError, pushError;
  bool abLoading = false, pulling = false, initialized = false;

 protected:
  std::vector<std::function<void()>> pullWaiters_;
  // pullError from a failure (unless quiet), and the sign-out on a 401.
  void pullFailed(const QString& message, bool quiet, int status);
  AccountAbModel& model_;
};

class LegacyAb final : public BaseAb {
 public:
  using BaseAb::BaseAb;
  QString name() const override;
  bool writable() const override { return true; }
  int peerLimit() const override { return limit; }
  void pullAbImpl(bool quiet, Done done) override;
  // Pushes the whole book; toasts as asked.
  void pushAb(bool toastIfFail, bool toastIfSucc, Done done);
  void addPeers(QList<QJsonObject> peers, TextDone done) override;
  void deletePeers(const QStringList& ids, Done done) override;
  void addTags(const QStringList& tags, Done done) override;
  void renameTag(const QString& oldName, const QString& newName, Done done) override;
  void setTagColor(const QString& tag, quint32 color, Done done) override;
  void deleteTag(const QString& tag, Done done) override;
  void changeTagForPeers(const QStringList& ids, const QStringList& tags, Done done) override;
  void changeAlias(const QString& alias, const QString& id, Done done) override;
  // The legacy format has no note and no shared password: nothing changes.
  void changeNote(const QString&, const QString&, Done done) override { done(false); }
  void changeSharedPassword(const QString&, const QString&, Done done) override { done(false); }
  void changePersonalHashPassword(const QString& id, const QString& hash, Done done) override;
  void syncFromRecent(const PeerList& recent, std::function<void()> done) override;
  // Rebuilds the book from the "data" document.
  void deserialize(const QJsonObject& data);
  int limit = 0;  // "licensed_devices"; 0 or less: none

 private:
  void fillColors();
  QString serialize();
};

class Ab final : public BaseAb {
 public:
  Ab(AccountAbModel& model, AbProfile p, bool isPersonalBook)
      : BaseAb(model), profile(std::move(p)), personal(isPersonalBook) {}
  QString name() const override;
  bool writable() const override { return personal || profile.rule == 2 || profile.rule == 3; }
  int peerLimit() const override;
  void pullAbImpl(bool quiet, Done done) override;
  void addPeers(QList<QJsonObject> peers, TextDone done) override;
  void deletePeers(const QStringList& ids, Done done) override;
  void addTags(const QStringList& tags, Done done) override;
  void renameTag(const QString& oldName, const QString& newName, Done done) override;
  void setTagColor(const QString& tag, quint32 color, Done done) override;
  void deleteTag(const QString& tag, Done done) override;
  void changeTagForPeers(const QStringList& ids, const QStringList& tags, Done done) override;
  void changeAlias(const QString& alias, const QString& id, Done done) override;
  void changeNote(const QString& id, const QString& note, Done done) override;
  void changeSharedPassword(const QString& id, const QString& password, Done done) override;
  void changePersonalHashPassword(const QString& id, const QString& hash, Done done) override;
  void syncFromRecent(const PeerList& recent, std::function<void()> done) override;
  AbProfile profile;
  const bool personal;

 private:
  // One action request; a refusal is toasted; done(ok).
  void action(const QString& method, const QString& path, const QString& body, const QString& logPrefix, Done done);
  void addOne(QList<QJsonObject> rest, TextDone done);
  void syncPeers(std::shared_ptr<PeerList> recent, int index, std::shared_ptr<std::pair<bool, bool>> changed,
                 std::function<void()> done);
};

class DummyAb final : public BaseAb {
 public:
  using BaseAb::BaseAb;
  QString name() const override { return kDummyAbName; }
  bool isPlaceholder() const override { return true; }
  bool writable() const override { return false; }
  int peerLimit() const override { return 0; }
  void pullAbImpl(bool, Done done) override { done(false); }
  void addPeers(QList<QJsonObject>, TextDone done) override { done(QString(kDummyAbName)); }
  void deletePeers(const QStringList&, Done done) override { done(false); }
  void addTags(const QStringList&, Done done) override { done(false); }
  void renameTag(const QString&, const QString&, Done done) override { done(false); }
  void setTagColor(const QString&, quint32, Done done) override { done(false); }
  void deleteTag(const QString&, Done done) override { done(false); }
  void changeTagForPeers(const QStringList&, const QStringList&, Done done) override { done(false); }
  void changeAlias(const QString&, const QString&, Done done) override { done(false); }
  void changeNote(const QString&, const QString&, Done done) override { done(false); }
  void changeSharedPassword(const QString&, const QString&, Done done) override { done(false); }
  void changePersonalHashPassword(const QString&, const QString&, Done done) override { done(false); }
  void syncFromRecent(const PeerList&, std::function<void()> done) override { done(); }
};

}  // namespace veltrano::ui
