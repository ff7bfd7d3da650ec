// Each bridge function's kind, generated from the bridge function table
// (ui/cmake/gen_bridge_dispatch.cmake) without the core's entries, so the
// process binding and the tests' recording core refuse the same wrong-kind
// calls: a "sync" function is asked with callSync (or call, answered on the
// next turn), an "async" one with call, a "stream" one with startStream.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <optional>

namespace veltrano::ui::bridge {

enum class EntryKind { Sync, Async, Stream };

// None when the table has no such function.
std::optional<EntryKind> entryKind(const QString& name);
// The place of the function's session id among its arguments; none when it
// takes none. The core takes a session id as its 16 bytes and refuses any
// other length ("a session id must be 16 bytes, got 36" for the text form).
std::optional<int> sessionIdArg(const QString& name);
inline constexpr qsizetype kSessionIdBytes = 16;

// Why the core refuses the call's session id; empty when it takes it. A text
// becomes its UTF-8 bytes on the way, as the process binding converts it.
inline QString badSessionId(const QString& name, const QVariantList& args) {
  const std::optional<int> at = sessionIdArg(name);
  if (!at) return {};
  const qsizetype got = args.value(*at).toByteArray().size();
  if (got == kSessionIdBytes) return {};
  return QStringLiteral("a session id must be 16 bytes, got %1").arg(got);
}

// Why asking for `name` as `asked` is wrong; empty when it is right
// (or the name is unknown, which the caller reports on its own).
inline const char* wrongKind(const QString& name, EntryKind asked) {
  const std::optional<EntryKind> kind = entryKind(name);
  if (!kind || *kind == asked) return "";
  if (asked == EntryKind::Async && *kind == EntryKind::Sync) return "";
  switch (*kind) {
    case EntryKind::Sync:
      return "is synchronous: callSync or call it, it streams nothing";
    case EntryKind::Async:
      return asked == EntryKind::Sync ? "is asynchronous: call it and take the answer in the callback"
                                      : "is asynchronous: call it, it streams nothing";
    case EntryKind::Stream:
      return "is a stream: startStream it";
  }
  return "";
}

}  // namespace veltrano::ui::bridge
