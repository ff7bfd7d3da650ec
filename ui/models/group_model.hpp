// The account's accessible devices (device groups) as the home window reads
// them: the group tab's peer list, the users and device groups the filter
// compares with, the pane's search and selection, loading, pull and the
// peer-update listeners. The account module implements it.
//
// Threading: GUI thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "ui/models/peer_model.hpp"

namespace veltrano::ui {

class GroupModel : public QObject {
  Q_OBJECT
 public:
  using Listener = std::function<void()>;
  struct User {
    QString name, displayNameOrName;
  };
  ~GroupModel() override = default;

  // The group tab's list: "group peer", "load_group_peers".
  virtual Peers& peersModel() = 0;
  virtual PeerList peers() const = 0;
  virtual QList<User> users() const = 0;
  virtual QStringList deviceGroupNames() const = 0;
  virtual QString searchAccessibleItemNameText() const = 0;
  virtual QString selectedAccessibleItemName() const = 0;
  virtual bool isSelectedDeviceGroup() const = 0;
  virtual bool groupLoading() const = 0;
  virtual void pull(bool force, bool quiet) = 0;

  virtual void addPeerUpdateListener(const QString& key, Listener l) = 0;
  virtual void removePeerUpdateListener(const QString& key) = 0;

 signals:
  void changed();
};

}  // namespace veltrano::ui
