// Each bridge function's kind, generated from the bridge function table
// (ui/cmake/gen_bridge_dispatch.cmake) without the core's entries, so the
// process binding and the tests' recording core refuse the same wrong-kind
// calls: a "sync" function is asked with callSync (or call, answered on the
// next turn), an "async" one with call, a "stream" one with startStream.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <optional>

namespace veltrano::ui::bridge {

enum class EntryKind { Sync, Async, Stream };

// None when the table has no such function.
std::optional<EntryKind> entryKind(const QString& name);
// The places of the function's session ids among its arguments, and the
// number of its arguments. The core takes a session id as its 16 bytes and
// refuses any other length ("a session id must be 16 bytes, got 36" for the
// text form).
QList<int> sessionIdArgs(const QString& name);
int argCount(const QString& name);
inline constexpr qsizetype kSessionIdBytes = 16;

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

// Why the bridge refuses the call, in the words the caller gets; empty when
// it takes it. The process binding refuses the first three itself and leaves
// the session id to the core, whose words these are (a sync entry's answer
// carries the wire's panic mark); the tests' recording core refuses all four,
// so a call the real bridge refuses never passes a test. A text as a session
// id becomes its UTF-8 bytes on the way, as the binding converts it.
enum class Refusal { None, UnknownName, WrongKind, WrongArity, BadSessionId };
struct Refused {
  Refusal why = Refusal::None;
  QString text;
};
inline Refused refusal(const QString& name, EntryKind asked, const QVariantList& args) {
  if (!entryKind(name)) return {Refusal::UnknownName, "The core has no bridge function " + name};
  if (const char* kind = wrongKind(name, asked); *kind != 0) {
    return {Refusal::WrongKind, "The bridge function " + name + " " + QString::fromLatin1(kind)};
  }
  if (args.size() != argCount(name)) {
    return {Refusal::WrongArity, name + " was called with the wrong number of arguments"};
  }
  for (int at : sessionIdArgs(name)) {
    const qsizetype got = args.value(at).toByteArray().size();
    if (got != kSessionIdBytes) {
      const QString text = QStringLiteral("a session id must be 16 bytes, got %1").arg(got);
      return {Refusal::BadSessionId, asked == EntryKind::Sync ? "PANIC_ERROR: " + text : text};
    }
  }
  return {};
}

}  // namespace veltrano::ui::bridge
