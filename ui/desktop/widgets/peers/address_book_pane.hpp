// The address-book tab's content: the login button or network error, else
// the loading bar, the pull and push error banners, and a row of the side
// panel (book choice with search, "Tags" header with its menu, the tag
// chips, one per row of the model's keyed tag list, kept while the tag stays;
// the access row) and the book's peers view. It follows the model and
// updates its side panel when the model changes.
// Threading: GUI thread only.
#pragma once

#include <QHash>
#include <QPointer>
#include <QWidget>

class QComboBox;
class QLineEdit;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace veltrano::ui {

class UiEngine;
class AccountAbModel;
class AbBookChoices;
class AddressBookTag;
class PopupMenu;

inline constexpr int kAbTagsPanelWidth = 200;

// Opens the account's web console: the API server's address in the browser,
// when it is a web address.
void openWebConsole(UiEngine& engine);

class AddressBookPane final : public QWidget {
  Q_OBJECT
 public:
  AddressBookPane(UiEngine& engine, AccountAbModel& ab, QWidget* peersView, QWidget* parent = nullptr);
  QComboBox* dropdown() const { return dropdown_; }
  QLineEdit* dropdownSearch() const { return search_; }
  QToolButton* menuButton() const { return menuButton_; }
  PopupMenu* tagMenu() const;
  QWidget* tagGrid() const { return grid_; }
  // The tags panel with its drag handle.
  QWidget* sidePanel() const { return side_; }
  void openTagMenu();
  void addTagDialog();
  void addIdDialog();
  void rebuild();

 private:
  void fillDropdown();
  UiEngine& engine_;
  AccountAbModel& ab_;
  QPushButton* login_;
  QWidget* netError_;
  QLabel *pullError_, *pushError_, *access_;
  QWidget *pullBanner_, *pushBanner_, *body_, *side_, *grid_;
  QProgressBar* loading_;
  QComboBox* dropdown_;
  AbBookChoices* choices_;
  QLineEdit* search_;
  QToolButton* menuButton_;
  QPointer<PopupMenu> menu_;
  bool filling_ = false;
  // The tag chips by tag name, made for a book that was writable or not.
  QHash<QString, AddressBookTag*> chips_;
  bool chipsWritable_ = false;
};

}  // namespace veltrano::ui
