// A list model whose rows are keyed by the core's or the server's ids.
// `setRows` turns the rows into new ones and tells the views only what
// changed: runs of rows that went (rowsRemoved), a new order of the rows that
// stayed (layoutChanged), runs of rows that came (rowsInserted) and rows of
// the same key whose value differs (dataChanged); never a reset.
//
// The derived model gives each row's key and decides what "the same value"
// means (its Row's ==). Threading: the owner's thread.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <algorithm>

namespace veltrano::ui {

template <class Row>
class KeyedListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  // The row of a key, -1 when absent; as of the last finished update.
  int rowOf(const QString& key) const { return rowOf_.value(key, -1); }

 protected:
  virtual QString keyOf(const Row& row) const = 0;
  const QList<Row>& rows() const { return rows_; }
  // For a change in place; the caller tells the views.
  Row& rowAt(int i) { return rows_[i]; }

  // `next` holds each key once.
  void setRows(const QList<Row>& next) {
    QHash<QString, int> at;
    for (int j = 0; j < next.size(); ++j) at.insert(keyOf(next[j]), j);
    // Rows that went, in runs from the bottom.
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
      if (at.contains(keyOf(rows_[i]))) continue;
      int first = i;
      while (first > 0 && !at.contains(keyOf(rows_[first - 1]))) --first;
      beginRemoveRows({}, first, i);
      rows_.remove(first, i - first + 1);
      endRemoveRows();
      i = first;
    }
    // The rows that stay, into the new order.
    const auto before = [&](const Row& a, const Row& b) { return at.value(keyOf(a)) < at.value(keyOf(b)); };
    if (!std::is_sorted(rows_.begin(), rows_.end(), before)) {
      emit layoutAboutToBeChanged();
      const QModelIndexList persistent = persistentIndexList();
      QStringList keys;
      for (const QModelIndex& i : persistent) keys << keyOf(rows_[i.row()]);
      std::stable_sort(rows_.begin(), rows_.end(), before);
      reindex();
      QModelIndexList moved;
      for (const QString& k : keys) moved << index(rowOf(k));
      changePersistentIndexList(persistent, moved);
      emit layoutChanged();
    }
    // Rows that came, in runs.
    int r = 0;
    const auto stays = [&](int j) { return r < rows_.size() && keyOf(rows_[r]) == keyOf(next[j]); };
    for (int j = 0; j < next.size(); ++j) {
      if (stays(j)) {
        ++r;
        continue;
      }
      int last = j;
      while (last + 1 < next.size() && !stays(last + 1)) ++last;
      beginInsertRows({}, r, r + last - j);
      for (int k = j; k <= last; ++k) rows_.insert(r + k - j, next[k]);
      endInsertRows();
      r += last - j + 1;
      j = last;
    }
    // Now the same keys in the same order: the values.
    for (int i = 0; i < next.size(); ++i) {
      const bool same = rows_[i] == next[i];
      rows_[i] = next[i];
      if (!same) emit dataChanged(index(i), index(i));
    }
    reindex();
  }

 private:
  void reindex() {
    rowOf_.clear();
    for (int i = 0; i < rows_.size(); ++i) rowOf_.insert(keyOf(rows_[i]), i);
  }

  QList<Row> rows_;
  QHash<QString, int> rowOf_;
};

}  // namespace veltrano::ui
