// The process binding's table of bridge functions, generated at build time
// from the bridge function table (ui/cmake/gen_bridge_dispatch.cmake): per
// name the argument count and a thunk that converts QVariant arguments to the
// C types of the generated header and calls wire_<name>. Only libApp holds
// the generated part; tests use a recording core instead.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <cstring>
#include <functional>
#include <map>

#include "veltrano_bridge.h"

namespace veltrano::ui::bridge {

struct SyncEntry {
  int args;
  veltrano_sync_result* (*call)(const QVariantList&);
};
struct AsyncEntry {
  int args;
  void (*call)(int64_t port, const QVariantList&);
};
const std::map<QString, SyncEntry>& syncEntries();
const std::map<QString, AsyncEntry>& asyncEntries();

// The conversions, one per argument type of the table. Each list is
// allocated by the core and taken over by the call it is passed to.
inline veltrano_uint_8_list* bytes(const QByteArray& b) {
  auto* l = veltrano_new_uint_8_list(static_cast<int32_t>(b.size()));
  if (l != nullptr && !b.isEmpty()) std::memcpy(l->ptr, b.data(), static_cast<size_t>(b.size()));
  return l;
}
inline veltrano_uint_8_list* arg_session_id(const QVariant& v) { return bytes(v.toByteArray()); }
inline veltrano_uint_8_list* arg_text(const QVariant& v) { return bytes(v.toString().toUtf8()); }
inline veltrano_uint_8_list* arg_opt_text(const QVariant& v) { return v.isNull() ? nullptr : arg_text(v); }
inline bool arg_bool(const QVariant& v) { return v.toBool(); }
inline int32_t arg_i32(const QVariant& v) { return v.toInt(); }
inline uint32_t arg_u32(const QVariant& v) { return v.toUInt(); }
inline int64_t arg_i64(const QVariant& v) { return v.toLongLong(); }
inline uintptr_t arg_usize(const QVariant& v) { return static_cast<uintptr_t>(v.toULongLong()); }
inline double arg_f64(const QVariant& v) { return v.toDouble(); }
inline veltrano_int_32_list* arg_list_i32(const QVariant& v) {
  const QVariantList l = v.toList();
  auto* out = veltrano_new_int_32_list(static_cast<int32_t>(l.size()));
  for (qsizetype i = 0; out != nullptr && i < l.size(); ++i) out->ptr[i] = l[i].toInt();
  return out;
}
inline veltrano_string_list* arg_list_text(const QVariant& v) {
  const QStringList l = v.toStringList();
  auto* out = veltrano_new_string_list(static_cast<int32_t>(l.size()));
  for (qsizetype i = 0; out != nullptr && i < l.size(); ++i) out->ptr[i] = arg_text(l[i]);
  return out;
}

}  // namespace veltrano::ui::bridge
