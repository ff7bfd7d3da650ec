// The main window's settings page: a column of tab entries on the left and
// one page per tab on the right. Which tabs exist is decided from the build's
// options; the page can be opened at a tab from elsewhere (switch2page).
// The Security tab of an installed application starts locked.
// Lifecycle: one per "Settings" tab of the main window; while it lives it is
// registered under "settingPageController" and "settingPageTabKey".
// Threading: GUI thread only.
#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "ui/common/ui_clock.hpp"

class QStackedWidget;
class QPushButton;
class QVBoxLayout;

namespace veltrano::ui {

class UiEngine;
class ServerModel;

enum class SettingsTabKey { general, safety, network, display, account, printer, about };

inline constexpr const char* kSettingPageControllerTag = "settingPageController";
inline constexpr const char* kSettingPageTabKeyTag = "settingPageTabKey";
inline constexpr int kServiceButtonDelayMs = 1000;
inline constexpr const char* kLicensesDialogTag = "licenses";
inline constexpr const char* kPrivacyStatementUrl = "https://veltrano.com/privacy";
inline constexpr const char* kWebsiteUrl = "https://veltrano.com";
inline constexpr const char* kLicenseUrl = "https://veltrano.com/license";
inline constexpr const char* kSourceCodeUrl = "https://veltrano.com/source";

// The tabs of this build, in order; decided once per instance.
const std::vector<SettingsTabKey>& settingsTabKeys(UiEngine& engine);
QString settingsTabLabel(SettingsTabKey key);

// Adds (or selects) the main window's closable "Settings" tab.
void onAddSetting(UiEngine& engine, SettingsTabKey initialPage = SettingsTabKey::general);
// Shows that tab; nothing for a tab the build hides.
void switch2page(UiEngine& engine, SettingsTabKey key);

class DesktopSettingPage : public QWidget {
  Q_OBJECT
 public:
  DesktopSettingPage(UiEngine& engine, SettingsTabKey initialPage, QWidget* parent = nullptr);
  ~DesktopSettingPage() override;
  SettingsTabKey selectedTab() const { return selected_; }
  void select(SettingsTabKey key);
  QWidget* currentPage() const;
  // The password card follows this model (made by the page unless given).
  ServerModel& server() { return *server_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void refreshBlock();
  // keepPlace: the rebuilt page opens where the old one was scrolled to;
  // reveal: the object name of a row the page then scrolls into the middle.
  void rebuildPage(SettingsTabKey key, bool keepPlace = false, const QString& reveal = QString());
  UiEngine& engine_;
  std::vector<SettingsTabKey> keys_;
  SettingsTabKey selected_;
  QStackedWidget* stack_;
  std::vector<QPushButton*> entries_;
  std::vector<QWidget*> pages_;
  std::unique_ptr<ServerModel> server_;
  bool safetyLocked_, networkLocked_;
  PeriodicTimer refresh_;
  bool mayBeBlocked_ = false;
  QWidget* mask_ = nullptr;
};

// The tabs (setting_tabs.cpp).
// revealRow rebuilds the tab and brings the row of that object name into view.
QWidget* buildGeneralTab(UiEngine& engine, std::function<void()> rebuild,
                         std::function<void(const QString&)> revealRow);
QWidget* buildSafetyTab(UiEngine& engine, ServerModel& server, bool& locked, std::function<void()> rebuild);
QWidget* buildNetworkTab(UiEngine& engine, bool& locked, std::function<void()> rebuild);
QWidget* buildDisplayTab(UiEngine& engine, std::function<void()> rebuild);
QWidget* buildAboutTab(UiEngine& engine);
QWidget* buildAccountTab(UiEngine& engine);
// The General tab's cards after the service card, and its shortcuts card (setting_general_cards.cpp).
void addGeneralCards(UiEngine& engine, QVBoxLayout* col, bool outgoingOnly, bool incomingOnly,
                     std::function<void()> rebuild);
void addShortcutsCard(UiEngine& engine, QVBoxLayout* col, std::function<void()> rebuild);
// The language drop-down's keys and texts from the core's list of pairs.
std::pair<QStringList, QStringList> languageEntries(UiEngine& engine, const QString& langsJson);
inline constexpr const char* kShortcutsWindowTag = "keyboardShortcutsWindow";
// The Display tab's cards above the privacy mode (setting_display_cards.cpp).
void addDisplayDefaultCards(UiEngine& engine, QVBoxLayout* col, std::function<void()> rebuild);
bool shouldShowKeyboardModeSetting(UiEngine& engine);
// The About card's links, the licence dialog and the rights line (setting_account_tab.cpp).
void addAboutLinks(UiEngine& engine, QVBoxLayout* body);
void showLicenses(UiEngine& engine);
// The Security tab's cards below the password (setting_safety_cards.cpp).
QWidget* build2faCard(UiEngine& engine, std::function<void()> rebuild);
QWidget* buildChangeIdCard(UiEngine& engine, ServerModel& server);
QWidget* buildSecurityCard(UiEngine& engine, std::function<void()> rebuild);
// The address a proxy is tested on: the part after "://" when it has a scheme.
QString proxyTestAddress(const QString& proxy);
void changeSocks5Proxy(UiEngine& engine);

}  // namespace veltrano::ui
