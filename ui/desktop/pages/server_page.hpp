// The connection-manager window (`--cm`): one tab with a connection card per
// incoming connection, "Waiting" while there is none, and a side page beside
// the card with the selected client's chat or file-transfer log. The cm
// events reach the ServerModel and CmFileModel that this page owns.
// Lifecycle: made by the `--cm` start-up as the window's root; closing the
// window closes every client and asks the host to end the process.
// Threading: GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "ui/models/chat_model.hpp"
#include "ui/models/cm_file_model.hpp"
#include "ui/models/server_model.hpp"

class QListView;
class QStackedLayout;

namespace veltrano::ui {

class UiEngine;
class FfiModel;
class DesktopTab;

inline constexpr int kCmWidth = 300;
inline constexpr int kCmWidthWithSidePage = 700;
inline constexpr int kCmHeight = 490;

struct CmColumns {
  int card = 0, side = 0;
};
// The card column and the side page at a window width.
CmColumns cmColumns(int windowWidth);

// The transfer log of one client, as a list view over its model.
class FileTransferLogPage : public QWidget {
  Q_OBJECT
 public:
  FileTransferLogPage(UiEngine& engine, CmFileModel& files, QWidget* parent = nullptr);
  QListView* list() const { return list_; }
  // The texts of row i, as the card shows them.
  QStringList rowTexts(int row) const;

 private:
  void refresh();
  UiEngine& engine_;
  CmFileModel& files_;
  QListView* list_;
  QWidget* empty_;
};

class DesktopServerPage : public QWidget {
  Q_OBJECT
 public:
  explicit DesktopServerPage(UiEngine& engine, QWidget* parent = nullptr);
  ~DesktopServerPage() override;

  ServerModel& server() { return *server_; }
  CmFileModel& files() { return *files_; }
  ChatModel& chat() { return *chat_; }
  bool sidePageOpen() const { return sideOpen_; }
  void setSidePageOpen(bool open);
  // The chat or file button of a card: false, changing nothing, while a toggle runs.
  bool toggleCMSidePage();
  bool toggleCMChatPage(const MessageKey& key);
  bool toggleCMFilePage() { return toggleCMSidePage(); }
  // The window closes: every client is closed, then the process ends.
  void closeWindow();
  // Routes the cm events of the window's FfiModel here.
  void listenTo(FfiModel& model);
  // One cm event: the file log's, a client's chat, or the server model's.
  void onCmEvent(const QString& name, const QJsonObject& event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void onSelected(const QString& key);
  void layoutColumns();
  void receiveChat(const QJsonObject& e);
  int selectedClientId() const;
  void fillSidePage();
  static void keepFocusOut(QWidget* w);

  UiEngine& engine_;
  std::unique_ptr<ServerModel> server_;
  std::unique_ptr<CmFileModel> files_;
  std::unique_ptr<ChatModel> chat_;
  QStackedLayout* stack_;
  QWidget* waiting_;
  QWidget* tabsArea_;
  QWidget* cardColumn_ = nullptr;
  QWidget* sideColumn_ = nullptr;
  QWidget* sideContent_ = nullptr;
  bool sideOpen_ = false;
  bool sideToggling_ = false;
  int sideClientId_ = -1;  // whose chat or log the side page shows
  DesktopTab* tab_ = nullptr;
  bool closing_ = false;
  int closeListener_ = 0;  // the window's close, by the window manager
  bool cardFocus_ = false;  // the local user allows the peer to work the cards
};

}  // namespace veltrano::ui
