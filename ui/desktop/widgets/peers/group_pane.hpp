// The device-group tab's content: the login button or network error, else
// the loading indicator, the error banner and a row of the side panel
// (search and the list of device groups, then users, one button per entry
// of the model's keyed list, kept while the entry stays) and the group's peers.
// Threading: GUI thread only.
#pragma once

#include <QHash>
#include <QWidget>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace veltrano::ui {

class UiEngine;
class AccountGroupModel;
class UserModel;

inline constexpr int kGroupPanelWidth = 150;

class GroupPane final : public QWidget {
  Q_OBJECT
 public:
  GroupPane(UiEngine& engine, AccountGroupModel& group, UserModel& user, QWidget* peersView, QWidget* parent = nullptr);
  QLineEdit* search() const { return search_; }
  QWidget* list() const { return list_; }
  void rebuild();

 private:
  UiEngine& engine_;
  AccountGroupModel& group_;
  UserModel& user_;
  QPushButton* login_;
  QWidget* netError_;
  QLabel *error_;
  QWidget *banner_, *body_, *list_;
  QProgressBar* loading_;
  QLineEdit* search_;
  // The side list's buttons by their entry's key.
  QHash<QString, QPushButton*> entries_;
};

}  // namespace veltrano::ui
