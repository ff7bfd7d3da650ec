// The transport under the UI's typed face of the bridge: a call by the bridge
// table's name with QVariant arguments (null, bool, integer, real, text, byte
// array, list). The generated BridgeCalls (veltrano_ui_calls.hpp) puts one
// typed method per table line on top of it; the process binding and the
// tests' recording core implement it.
//
// Threading: called on the GUI thread only. Answers of asynchronous calls and
// stream items are copied off the core's threads and queued to the GUI thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace veltrano::ui {

// A call's outcome: its answer, or the core's English error text (cut to
// kMaxCallErrorChars) with a null value.
struct CallResult {
  QVariant value;
  QString error;
  bool ok() const { return error.isEmpty(); }
};
inline constexpr qsizetype kMaxCallErrorChars = 500;

// A typed call's outcome: the answer, or the error text with the type's
// empty value. `answered`: the core gave a value (not the null of a core
// without the entry, or of a failure).
template <class T>
struct Checked {
  T value{};
  QString error;
  bool answered = false;
  bool ok() const { return error.isEmpty(); }
};
template <>
struct Checked<void> {
  QString error;
  bool ok() const { return error.isEmpty(); }
};

class BridgeTransport {
 public:
  using Answer = std::function<void(const QVariant&)>;
  using Outcome = std::function<void(const CallResult&)>;
  virtual ~BridgeTransport() = default;
  // A "sync" function of the table; null when the core has no such entry.
  // An "async" or "stream" function is refused (null, logged once per name):
  // waiting for it here would stall the GUI thread.
  virtual QVariant callSync(const QString& name, const QVariantList& args) = 0;
  // The same call for a caller that tells its failure: the answer, or the
  // core's error text (a missing entry or a wrong kind among them).
  virtual CallResult callSyncChecked(const QString& name, const QVariantList& args) = 0;
  // An "async" function (or a "sync" one, answered on the next turn); `done`
  // runs queued on the GUI thread with the answer. A stream answers null.
  virtual void call(const QString& name, const QVariantList& args, Answer done = {}) = 0;
  // The same call for a caller that shows failures: a failed call (or one the
  // core has no entry for, or asked by the wrong kind) reaches `done` with
  // its error text instead of a bare null.
  virtual void callChecked(const QString& name, const QVariantList& args, Outcome done) = 0;
  // A "stream" function; each item runs `item` queued on the GUI thread.
  virtual void startStream(const QString& name, const QVariantList& args, Answer item) = 0;
  // The same stream, each item first given to `arrival` on the thread that
  // delivers it (a core thread: it must be thread-safe), then queued to
  // `item`. A binding that delivers on the GUI thread runs both there.
  virtual void startStreamWithArrival(const QString& name, const QVariantList& args, Answer item, Answer arrival) {
    startStream(name, args, [item = std::move(item), arrival = std::move(arrival)](const QVariant& v) {
      if (arrival) arrival(v);
      if (item) item(v);
    });
  }
};

// How the typed face reads the transport's answers: null (a failed call)
// reads as the type's empty value.
namespace bridge_value {

inline QVariant ints(const QList<int>& l) {
  QVariantList out;
  out.reserve(l.size());
  for (int i : l) out.push_back(i);
  return out;
}
inline bool flag(const QVariant& v) { return v.toBool(); }
inline int i32(const QVariant& v) { return v.toInt(); }
inline qint64 i64(const QVariant& v) { return v.toLongLong(); }
inline quint64 usize(const QVariant& v) { return v.toULongLong(); }
inline double f64(const QVariant& v) { return v.toDouble(); }
inline QString text(const QVariant& v) { return v.toString(); }
inline QVariant value(const QVariant& v) { return v; }
inline QStringList texts(const QVariant& v) {
  QStringList out;
  for (const QVariant& e : v.toList()) out << e.toString();
  return out;
}
// An optional answer is null or its value; a list of none or one value reads
// the same, as the UI's readers of these answers always took it.
inline std::optional<QVariant> present(const QVariant& v) {
  if (v.isNull()) return std::nullopt;
  if (v.typeId() != QMetaType::QVariantList) return v;
  const QVariantList l = v.toList();
  if (l.isEmpty()) return std::nullopt;
  return l[0];
}
inline std::optional<QString> opt_text(const QVariant& v) {
  const auto p = present(v);
  return p ? std::optional<QString>(p->toString()) : std::nullopt;
}
inline std::optional<bool> opt_flag(const QVariant& v) {
  const auto p = present(v);
  return p ? std::optional<bool>(p->toBool()) : std::nullopt;
}
inline std::optional<int> opt_i32(const QVariant& v) {
  const auto p = present(v);
  return p ? std::optional<int>(p->toInt()) : std::nullopt;
}
inline std::optional<QList<int>> opt_ints(const QVariant& v) {
  if (v.isNull()) return std::nullopt;
  QList<int> out;
  for (const QVariant& e : v.toList()) out << e.toInt();
  return out;
}

template <class T>
T read(const QVariant& v) {
  if constexpr (std::is_same_v<T, bool>) return flag(v);
  else if constexpr (std::is_same_v<T, int>) return i32(v);
  else if constexpr (std::is_same_v<T, qint64>) return i64(v);
  else if constexpr (std::is_same_v<T, quint64>) return usize(v);
  else if constexpr (std::is_same_v<T, double>) return f64(v);
  else if constexpr (std::is_same_v<T, QString>) return text(v);
  else if constexpr (std::is_same_v<T, QStringList>) return texts(v);
  else if constexpr (std::is_same_v<T, std::optional<QString>>) return opt_text(v);
  else if constexpr (std::is_same_v<T, std::optional<bool>>) return opt_flag(v);
  else if constexpr (std::is_same_v<T, std::optional<int>>) return opt_i32(v);
  else if constexpr (std::is_same_v<T, std::optional<QList<int>>>) return opt_ints(v);
  else return v;
}

template <class T>
Checked<T> checked(const CallResult& r) {
  if constexpr (std::is_void_v<T>) {
    return Checked<void>{r.error};
  } else {
    return Checked<T>{read<T>(r.value), r.error, r.ok() && !r.value.isNull()};
  }
}
inline BridgeTransport::Answer answer(std::function<void()> done) {
  if (!done) return {};
  return [done = std::move(done)](const QVariant&) { done(); };
}
template <class T>
BridgeTransport::Answer answer(std::function<void(T)> done) {
  if (!done) return {};
  return [done = std::move(done)](const QVariant& v) { done(read<T>(v)); };
}
template <class T, class Done>
BridgeTransport::Outcome outcome(Done done) {
  if (!done) return {};
  return [done = std::move(done)](const CallResult& r) { done(checked<T>(r)); };
}

}  // namespace bridge_value
}  // namespace veltrano::ui
