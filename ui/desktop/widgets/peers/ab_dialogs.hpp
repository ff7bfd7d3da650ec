// The dialogs that edit peers and address books: rename (an alias or a
// tag), edit a peer's tags, add peers to a book, confirm a deletion, edit a
// note and set a shared book's password for a peer. They collect input and
// hand it to the address-book model or the caller; all show through the
// window's global dialog manager with the standard frame, never blocking.
// Threading: GUI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "ui/models/peer_model.hpp"

namespace veltrano::ui {

class UiEngine;
class AccountAbModel;

inline constexpr int kAbNoteMaxChars = 300;
inline constexpr unsigned kAbTitleBlue = 0xFF0071FF;

// Dialog tags, for the tests and screens that look at the open dialogs.
inline constexpr const char* kRenameDialogTag = "ab-rename";
inline constexpr const char* kEditTagDialogTag = "ab-edit-tag";
inline constexpr const char* kAddToAbDialogTag = "ab-add-to";
inline constexpr const char* kDeleteConfirmDialogTag = "ab-delete-confirm";
inline constexpr const char* kNoteDialogTag = "ab-note";
inline constexpr const char* kSharedPasswordDialogTag = "ab-shared-password";
inline constexpr const char* kExistInDialogTag = "ab-exist-in";

using RenameValidator = std::function<std::optional<QString>(const QString& text)>;
void renameDialog(UiEngine& engine, const QString& oldName, std::function<void(const QString&)> onSubmit,
                  std::function<void()> onCancel = {}, RenameValidator validator = {});
void editAbTagDialog(UiEngine& engine, AccountAbModel& ab, const QStringList& selected,
                     std::function<void(const QStringList&, std::function<void()> done)> onSubmit);
// currentTab: the peer tab shown (3: the address-book tab).
void addPeersToAbDialog(UiEngine& engine, AccountAbModel& ab, const PeerList& peers, int currentTab);
void deleteConfirmDialog(UiEngine& engine, std::function<void(std::function<void()> done)> onSubmit,
                         const QString& title);
void editAbPeerNoteDialog(UiEngine& engine, AccountAbModel& ab, const QString& id);
void setSharedAbPasswordDialog(UiEngine& engine, AccountAbModel& ab, const QString& abName, const Peer& peer);
// The names of the books holding a peer, with one "OK".
void existInDialog(UiEngine& engine, const QStringList& books);

}  // namespace veltrano::ui
