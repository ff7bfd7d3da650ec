// An address-book model for the home window's tests: one current book whose
// peers, tags and profile the test sets, and a log of the edit calls.
#pragma once

#include <map>

#include "ui/models/ab_model.hpp"
#include "ui/models/platform_ffi.hpp"

namespace veltrano::ui::testing {

class FakeAbModel final : public AbModel {
 public:
  explicit FakeAbModel(PlatformFFI& platform)
      : peers_(platform, [this] { return std::optional<PeerList>(current); }, "load_address_book_peers",
               "address book peer") {}
  Peers& peersModel() override { return peers_; }
  QString currentName() const override { return name; }
  bool isPersonal() const override { return name == kMyAddressBook || name == kLegacyAddressBook; }
  bool isCurrentWritable() const override { return true; }
  bool isPlaceholder() const override { return false; }
  bool legacyMode() const override { return false; }
  PeerList currentAbPeers() const override { return current; }
  QStringList currentAbTags() const override { return tags; }
  QStringList selectedTags() const override { return selected; }
  bool filterByIntersection() const override { return intersection; }
  bool currentAbLoading() const override { return loading; }
  quint32 getCurrentAbTagColor(const QString& tag) const override {
    auto it = colors.find(tag);
    return it == colors.end() ? 0xFF0071FF : it->second;
  }
  std::optional<QString> getdefaultSharedPassword() const override { return defaultPassword; }
  QStringList addressBooksCanWrite() const override { return {name}; }
  PeerPtr find(const QString& id) const override {
    for (const auto& p : current)
      if (p->id == id) return p;
    return nullptr;
  }
  QStringList getPeerTags(const QString& id) const override {
    auto p = find(id);
    return p ? p->tags : QStringList{};
  }
  QStringList idExistIn(const QString& id) const override { return find(id) ? QStringList{name} : QStringList{}; }
  PeerList allPeers() const override { return copyPeers(current); }
  void addPeerUpdateListener(const QString& key, Listener l) override { listeners[key] = std::move(l); }
  void removePeerUpdateListener(const QString& key) override { listeners.erase(key); }
  void pullAb(bool force, bool quiet) override { edits << QString("pull %1 %2").arg(force).arg(quiet); }
  void deletePeers(const QStringList& ids, Done done) override {
    edits << "delete " + ids.join(",");
    if (done) done(true);
  }
  void changeAlias(const QString& alias, const QString& id, Done done) override {
    edits << "alias " + id + "=" + alias;
    if (done) done(true);
  }
  void changePersonalHashPassword(const QString& id, const QString& hash, Done done) override {
    edits << "hash " + id + "=" + hash;
    if (done) done(true);
  }
  void changeTagForPeers(const QStringList& ids, const QStringList& t, Done done) override {
    edits << "tags " + ids.join(",") + "=" + t.join(",");
    if (done) done(true);
  }

  QString name = kMyAddressBook;
  PeerList current;
  QStringList tags, selected;
  bool intersection = false, loading = false;
  std::map<QString, quint32> colors;
  std::optional<QString> defaultPassword;
  std::map<QString, Listener> listeners;
  QStringList edits;

 private:
  Peers peers_;
};

}  // namespace veltrano::ui::testing
