// The address books of the signed-in account as the home window reads them:
// the peer list of the address-book tab, the current book and its tags, the
// tag filter, the peer-update listeners and the edit calls. The account
// module implements it; the views, cards, menus and ID suggestions reach the
// books only through this interface.
//
// Threading: GUI thread only. Edit calls answer through `done` on that thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "ui/models/peer_model.hpp"

namespace veltrano::ui {

// The names of the two personal books (any other name is a shared book's).
inline constexpr const char* kMyAddressBook = "My address book";
inline constexpr const char* kLegacyAddressBook = "Legacy address book";
// The pseudo tag that selects the peers without tags.
inline constexpr const char* kUntagged = "Untagged";

class AbModel : public QObject {
  Q_OBJECT
 public:
  using Done = std::function<void(bool ok)>;
  using Listener = std::function<void()>;
  ~AbModel() override = default;

  // The address-book tab's list: "address book peer", "load_address_book_peers".
  virtual Peers& peersModel() = 0;

  // The current book: its name ("" while none is selected), whether it is
  // personal, writable or the placeholder that answers while none is.
  virtual QString currentName() const = 0;
  virtual bool isPersonal() const = 0;
  virtual bool isCurrentWritable() const = 0;
  virtual bool isPlaceholder() const = 0;
  virtual bool legacyMode() const = 0;
  virtual PeerList currentAbPeers() const = 0;
  virtual QStringList currentAbTags() const = 0;
  virtual QStringList selectedTags() const = 0;
  virtual bool filterByIntersection() const = 0;
  virtual bool currentAbLoading() const = 0;
  // 32-bit ARGB.
  virtual quint32 getCurrentAbTagColor(const QString& tag) const = 0;
  // The shared current book's default password, when its profile has one.
  virtual std::optional<QString> getdefaultSharedPassword() const = 0;

  // All books.
  virtual QStringList addressBooksCanWrite() const = 0;
  virtual PeerPtr find(const QString& id) const = 0;  // in the current book; null when absent
  virtual QStringList getPeerTags(const QString& id) const = 0;
  virtual QStringList idExistIn(const QString& id) const = 0;
  // Copies of the peers of every book, book after book.
  virtual PeerList allPeers() const = 0;

  // Run after the books' peers changed in bulk; one listener per key.
  virtual void addPeerUpdateListener(const QString& key, Listener l) = 0;
  virtual void removePeerUpdateListener(const QString& key) = 0;

  // force: the book list and the current book; unforced pulls only when the
  // model never pulled.
  virtual void pullAb(bool force, bool quiet) = 0;
  virtual void deletePeers(const QStringList& ids, Done done) = 0;
  virtual void changeAlias(const QString& alias, const QString& id, Done done) = 0;
  virtual void changePersonalHashPassword(const QString& id, const QString& hash, Done done) = 0;
  virtual void changeTagForPeers(const QStringList& ids, const QStringList& tags, Done done) = 0;

 signals:
  // Any of the values above changed (current book, tags, loading, filter).
  void changed();
};

}  // namespace veltrano::ui
