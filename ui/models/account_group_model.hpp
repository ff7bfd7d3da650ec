// The account's accessible devices: device groups, users and devices pulled
// by pages from the web API server, the pane's search and selection, and
// the cache the core stores sealed.
//
// Lifecycle: one per main window (its global FFI's); pulled after the
// login, reset on logout. Threading: GUI thread only.
#pragma once

#include <QList>
#include <map>
#include <memory>

#include "ui/models/kmrs.hpp"
#include "ui/models/group_model.hpp"
#include "ui/models/keyed_list_model.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui {

// One entry of the pane's side list: a device group or a user.
struct GroupItem {
  bool deviceGroup = false;
  QString name, displayName;
  // The display name, else the name.
  QString label;
  bool operator==(const GroupItem&) const = default;
};

// The device groups, then the users, keyed by kind and name (a name the
// server sends twice is one row).
class GroupItems final : public KeyedListModel<GroupItem> {
 public:
  enum Role { NameRole = Qt::UserRole + 1, DeviceGroupRole };
  using KeyedListModel::KeyedListModel;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  const QList<GroupItem>& items() const { return rows(); }
  void set(const QStringList& groups, const QList<UserPayload>& users);
  static QString key(bool deviceGroup, const QString& name) {
    return (deviceGroup ? QStringLiteral("group:") : QStringLiteral("user:")) + name;
  }

 protected:
  QString keyOf(const GroupItem& item) const override { return key(item.deviceGroup, item.name); }
};

class UiEngine;
class UserModel;
class PlatformFFI;

class AccountGroupModel final : public GroupModel {
  Q_OBJECT
 public:
  AccountGroupModel(UiEngine& engine, HttpService& http, UserModel& user, PlatformFFI& platform);
  ~AccountGroupModel() override;

  Peers& peersModel() override { return peersModel_; }
  PeerList peers() const override { return peers_; }
  QList<User> users() const override;
  QStringList deviceGroupNames() const override;
  QString searchAccessibleItemNameText() const override { return search_; }
  QString selectedAccessibleItemName() const override { return selected_; }
  bool isSelectedDeviceGroup() const override { return isGroup_; }
  bool groupLoading() const override { return loading_; }
  void pull(bool force, bool quiet) override;
  void addPeerUpdateListener(const QString& key, Listener l) override { listeners_[key] = std::move(l); }
  void removePeerUpdateListener(const QString& key) override { listeners_.erase(key); }

  const QList<UserPayload>& userPayloads() const { return users_; }
  // The side list's entries, told row by row.
  GroupItems& items() { return items_; }
  QString groupLoadError() const { return error_; }
  bool initialized() const { return initialized_; }
  void clearError();
  void setSearch(const QString& text);
  // A tap on a group or user entry: selects it, or clears an equal selection.
  void tapItem(bool deviceGroup, const QString& name);
  void pull(bool force, std::function<void()> done);
  void reset(std::function<void()> done = {});
  void loadCache(std::function<void()> done = {});

 private:
  void pullLists(std::function<void()> done);
  void saveCache();
  void callbackPeerUpdate();
  // The lists changed: tell the entries, then everyone.
  void notify();
  UiEngine& engine_;
  HttpService& http_;
  UserModel& user_;
  PlatformFFI& platform_;
  bool loading_ = false, isGroup_ = false, initialized_ = false, cacheLoadStarted_ = false;
  QString error_, selected_, search_;
  QStringList groups_;
  QList<UserPayload> users_;
  PeerList peers_;
  int lastStatus_ = 200;
  std::map<QString, Listener> listeners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Peers peersModel_;
  GroupItems items_;
};

}  // namespace veltrano::ui
