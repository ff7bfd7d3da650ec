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
#include "ui/common/http_service.hpp"

namespace veltrano::ui {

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
};

}  // namespace veltrano::ui
