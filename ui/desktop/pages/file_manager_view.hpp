// One pane of the file manager: the title row, the navigation row with the
// location bar (breadcrumb, path field, search field), the tool row with the
// transfer button (mirrored on the remote pane) and the table of the side's
// current folder as a QTableView over FileTableModel, with mouse selection,
// keys and type-to-find. The pane only shows and drives its FileController.
// Lifecycle: made twice by FileManagerPage. Threading: GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>

#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/desktop/widgets/small_controls.hpp"
#include "ui/models/file_controller.hpp"

class QTableView;
class QAction;
class QLineEdit;
class QPushButton;
class QHBoxLayout;
class QScrollArea;
class QLabel;
class QProgressBar;

namespace veltrano::ui {

inline constexpr int kFileRowHeight = 30;
inline constexpr int kFileHeaderHeight = 25;
inline constexpr double kFileColumnShare = 0.115;
inline const QColor kSelectedRowColor{0x2C, 0x8C, 0xFF};
inline const QColor kTransferButtonColor{0x00, 0x71, 0xFF};

// The selection after a key move of d rows (extend: a Shift range).
std::vector<EntryPtr> navigateSelection(const std::vector<EntryPtr>& shown, const std::vector<EntryPtr>& selected,
                                        int d, bool extend);

// The shown rows of a side: its listing through the search filter.
class FileTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit FileTableModel(FileController& controller, UiEngine& engine, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 3; }
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  const std::vector<EntryPtr>& shown() const { return shown_; }
  void setSearchText(const QString& text);
  const QString& searchText() const { return search_; }
  void reload();
  // data() calls so far (the first paint asks only for visible rows).
  mutable qint64 dataCalls = 0;

 private:
  FileController& c_;
  UiEngine& engine_;
  QString search_;
  std::vector<EntryPtr> shown_;
  QIcon folderIcon_, fileIcon_, driveIcon_;
};

class FileManagerView : public QWidget {
  Q_OBJECT
 public:
  enum class LocationStatus { bread, pathLocation, fileSearchBar };
  FileManagerView(UiEngine& engine, FileController& controller, QWidget* parent = nullptr);

  FileController& controller() { return c_; }
  QTableView* table() const { return table_; }
  FileTableModel* tableModel() const { return model_; }
  QPushButton* transferButton() const { return transfer_; }
  LocationStatus locationStatus() const { return status_; }
  QLineEdit* locationField() const { return field_; }
  QWidget* breadcrumb() const { return bread_; }
  QScrollArea* breadcrumbScroller() const { return breadScroll_; }
  // The title row's badge; its "platform" property holds the side's answer.
  QLabel* platformBadge() const { return badge_; }
  // The down chevron's menu: "/" (or "This PC") and, on a Windows side, its drives.
  void showRootMenu();
  void onSearchText(const QString& text);
  void setLocationStatus(LocationStatus s);
  // Column widths for a window width (first call sets them, later ones scale).
  void handleColumnProportions(double windowWidth);
  std::array<double, 3> columnWidths() const { return {nameW_, modifiedW_, sizeW_}; }
  // A drag of divider 0 (Name|Modified) or 1 (Modified|Size) by dx pixels.
  void onDrag(int divider, double dx);
  // The row context menu's entries for an entry ("Rename" or none).
  QStringList contextEntries(const EntryPtr& e) const;
  void moveSelectionByKey(int d, bool extend);
  int pageDelta(bool down) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* buildHead();
  void rebuildBread();
  void breadCrumbScrollToEnd();
  void askPlatform();
  void popRootMenu(std::vector<MenuEntry> entries, const std::vector<bool>& drives);
  void updateTools();
  void onRowClicked(int row, Qt::KeyboardModifiers mods);
  void jumpToEntry(const EntryPtr& e);
  void typeAhead(const QString& buffer, bool next);
  void showCreateFolder();
  void showMore(QPoint global);
  void showRowMenu(int row, QPoint global);
  void selectionChanged();

  UiEngine& engine_;
  FileController& c_;
  FileTableModel* model_;
  QTableView* table_ = nullptr;
  QPushButton* transfer_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* search_ = nullptr;
  QLineEdit* field_ = nullptr;
  QAction* fieldIcon_ = nullptr;  // the folder or magnifier in front of the field
  QWidget* bread_ = nullptr;
  QHBoxLayout* breadRow_ = nullptr;
  QScrollArea* breadScroll_ = nullptr;
  QLabel* badge_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  bool platformAsked_ = false;
  LocationStatus status_ = LocationStatus::bread;
  TimeoutStringBuffer typeAhead_;
  double nameW_ = 0, modifiedW_ = 0, sizeW_ = 0, minW_ = 0;
  std::optional<double> lastWindowWidth_;
  qint64 lastClickTime_;
  EntryPtr lastClicked_;
};

}  // namespace veltrano::ui
