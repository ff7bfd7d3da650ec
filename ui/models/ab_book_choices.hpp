// The address-book choice list: the account's books the search text matches,
// the own book first, then the others by name ignoring case, a separator row
// after the own book when others follow. Keyed by book name, so a pull or a
// search tells the list only the rows that went, came or changed.
// Threading: GUI thread only.
#pragma once

#include "ui/models/keyed_list_model.hpp"

namespace veltrano::ui {

class AccountAbModel;

struct AbBookChoice {
  QString name, shown;  // shown: the translated name
  bool separator = false;
  bool operator==(const AbBookChoice&) const = default;
};

class AbBookChoices final : public KeyedListModel<AbBookChoice> {
 public:
  using KeyedListModel::KeyedListModel;
  // Display: the shown name; Qt::UserRole: the book's name; the tool tip the
  // shown name as plain text. The separator is drawn as a combo box draws one.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  void show(const AccountAbModel& ab, const QString& search);

 protected:
  QString keyOf(const AbBookChoice& row) const override {
    return row.separator ? QStringLiteral("-") : QStringLiteral("b:") + row.name;
  }
};

}  // namespace veltrano::ui
