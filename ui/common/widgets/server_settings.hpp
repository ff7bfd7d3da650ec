// The four server settings (ID, relay and API server, the rendezvous key):
// ServerConfig and its one-line settings text, the import that reads a pasted
// text and the store that cleans, checks and writes the values, and the
// server settings dialog with its import and export buttons. The settings
// text is read by the core's own reader of `--config`, so what this exports
// a deployment script can apply.
// Threading: GUI thread only; core answers arrive queued there.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "ui/common/result.hpp"

class QWidget;

namespace veltrano::ui {

class CoreBridge;
class UiEngine;
class OverlayDialogManager;

struct ServerConfig {
  QString idServer, relayServer, apiServer, key;

  // The values trimmed.
  static ServerConfig make(const QString& idServer, const QString& relayServer, const QString& apiServer,
                           const QString& key);
  // Untrimmed option values; a missing key gives "".
  static ServerConfig fromOptions(const QVariantMap& options);
  // A JSON object text, or the reversed base64 settings text: the core's
  // reader of `--config` reads and writes it.
  static Result<ServerConfig> decode(CoreBridge& core, const QString& text);
  QString encode(CoreBridge& core) const;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// The dialog's error texts under the ID, relay and API fields; changed()
// runs after every change so the view follows.
struct ServerSettingsErrors {
  std::array<QString, 3> text;
  std::function<void()> changed;
  void set(int i, const QString& t) {
    text[i] = t;
    if (changed) changed();
  }
};

// The ID, relay, API and key fields of the dialog (null in a store that has none).
using ServerSettingsFields = std::array<QPointer<QLineEdit>, 4>;

// What a store needs of the account: whether one is logged in, and its logout
// against a named API server.
struct ServerSettingsAccount {
  std::function<bool()> isLoggedIn;
  std::function<void(const QString& apiServer)> logOut;
};

// Cleans, checks and stores; done(true) when all four were stored.
void setServerConfig(UiEngine& engine, const ServerSettingsFields* fields,
                     std::shared_ptr<ServerSettingsErrors> errors, ServerConfig config,
                     ServerSettingsAccount account, std::function<void(bool)> done);
// Reads a pasted text (none: the clipboard was empty), toasts the outcome.
std::optional<ServerConfig> importConfig(UiEngine& engine, const ServerSettingsFields* fields,
                                         std::shared_ptr<ServerSettingsErrors> errors,
                                         const std::optional<QString>& text, ServerSettingsAccount account);

// The import (paste) and export (copy) buttons beside the dialog's title.
QWidget* serverConfigImportExportWidgets(UiEngine& engine, ServerSettingsFields fields,
                                         std::shared_ptr<ServerSettingsErrors> errors,
                                         ServerSettingsAccount account);

// The dialog over the current options, or over given values; onSaved runs
// after a save that succeeded.
void showServerSettings(UiEngine& engine, OverlayDialogManager& dialogs, ServerSettingsAccount account,
                        std::function<void()> onSaved = {});
void showServerSettingsWithValue(UiEngine& engine, const ServerConfig& config, OverlayDialogManager& dialogs,
                                 ServerSettingsAccount account, std::function<void()> onSaved = {});

}  // namespace veltrano::ui
