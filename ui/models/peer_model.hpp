// The UI's record of one peer, shared by the peer lists, the address books,
// the device groups and the ID box, and `Peers`: one list model of them keyed
// by peer id that reloads on its load event and keeps the online flags
// current from the global online answers. A reload tells its views only the
// rows that went, came, moved or changed, then `changed` once.
//
// A record may sit in several lists at once (lists hold shared pointers);
// the lists change its `online` flag in place. Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "ui/common/result.hpp"
#include "ui/models/keyed_list_model.hpp"

namespace veltrano::ui {

class PlatformFFI;

struct Peer {
  QString id, hash, password, username, hostname, platform, alias;
  QStringList tags;
  bool forceAlwaysRelay = false;
  QString rdpPort, rdpUsername;
  bool online = false;
  QString loginName, deviceGroupName, note;
  std::optional<bool> sameServer;

  // A key of another JSON type than its column's fails with a type error;
  // "note" and "forceAlwaysRelay" never fail.
  static Result<Peer> fromJson(const QJsonObject& m);
  QJsonObject toJson() const;
  // The address-book cache form.
  QJsonObject toCustomJson(bool includingHash) const;
  // The device-group cache form.
  QJsonObject toGroupCacheJson() const;
  // Every field, the tags as a new list, the online flag included.
  Peer copy() const { return *this; }
  // What the lists sort by for "Remote ID": the alias, else the id.
  QString getId() const { return alias.isEmpty() ? id : alias; }
  // The empty stand-in a list shows as a spinner while loading.
  static Peer loading() { return {}; }

  bool operator==(const Peer&) const = default;
};

using PeerPtr = std::shared_ptr<Peer>;
using PeerList = QList<PeerPtr>;

// New records with the same fields.
PeerList copyPeers(const PeerList& peers);

// Why a `Peers` list last notified.
enum class UpdateEvent { load, online };

// Far above any recent list or book a person keeps; bounds what a hostile
// list from the core costs the views.
inline constexpr int kMaxPeerRows = 10000;

// A row of a peer list: the record, and what the row held when its views were
// last told, so a record its owner changed in place still reads as changed.
struct PeerRow {
  PeerPtr peer;
  Peer told;
  bool operator==(const PeerRow& o) const { return told == o.told; }
};

class Peers final : public KeyedListModel<PeerRow> {
  Q_OBJECT
 public:
  enum Role { IdRole = Qt::UserRole + 1, OnlineRole, SortIdRole };
  using InitPeers = std::function<std::optional<PeerList>()>;
  // Registers the list's two global handlers under `name`.
  Peers(PlatformFFI& platform, InitPeers getInitPeers, QString loadEvent, QString name);
  ~Peers() override;

  const QString& name() const { return name_; }
  const QString& loadEvent() const { return loadEvent_; }
  const PeerList& peers() const { return peers_; }
  const QStringList& ids() const { return ids_; }
  UpdateEvent lastUpdate() const { return event_; }
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The handlers, public for the models that post their own events.
  void updatePeers(const QJsonObject& event);
  void updateOnlineState(const QJsonObject& event);

  // An empty text gives an empty list; anything but a JSON list of objects
  // logs "peers(): <error>" and gives an empty list.
  static PeerList decodePeers(const QString& text);

 signals:
  // After a reload or an online answer that changed a flag, once.
  void changed();

 private:
  QString keyOf(const PeerRow& row) const override { return row.peer->id; }
  // One row per id (the first record of an id wins, records without an id
  // are dropped), at most kMaxPeerRows, in `next`'s order.
  void setPeers(const PeerList& next);

  PlatformFFI& platform_;
  InitPeers getInitPeers_;
  QString loadEvent_, name_;
  // The rows' records, in row order.
  PeerList peers_;
  QStringList ids_;
  UpdateEvent event_ = UpdateEvent::load;
};

}  // namespace veltrano::ui
