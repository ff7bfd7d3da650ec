#include "ui/common/core_bridge.hpp"
#include "ui/common/core_outcome.hpp"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ui/common/bridge_dispatch.hpp"
#include "ui/common/bridge_kinds.hpp"
#include "veltrano_bridge.h"

namespace veltrano::ui {
namespace {

QVariant toVariant(const veltrano_value& v) {
  switch (v.kind) {
    case VELTRANO_BOOL:
      return v.u.b;
    case VELTRANO_I32:
      return v.u.i32;
    case VELTRANO_I64:
      return static_cast<qlonglong>(v.u.i64);
    case VELTRANO_F64:
      return v.u.f64;
    case VELTRANO_TEXT:
      return QString::fromUtf8(reinterpret_cast<const char*>(v.u.bytes.ptr), static_cast<qsizetype>(v.u.bytes.len));
    case VELTRANO_BYTES:
      return QByteArray(reinterpret_cast<const char*>(v.u.bytes.ptr), static_cast<qsizetype>(v.u.bytes.len));
    case VELTRANO_LIST: {
      QVariantList l;
      for (uintptr_t i = 0; i < v.u.list.len; ++i) l.push_back(toVariant(v.u.list.ptr[i]));
      return l;
    }
    default:
      return {};
  }
}

// Reply ports: each waits for its answers on the GUI thread.
struct Ports {
  std::mutex mu;
  struct Port {
    CoreBridge::Answer answer;
    bool stream = false;
    bool raw = false;  // gets the reply list itself, failures included
  };
  std::map<int64_t, Port> open;
  std::atomic<int64_t> next{1};
};
Ports& ports() {
  static Ports p;
  return p;
}

bool post(int64_t port, const veltrano_value* value) {
  if (value == nullptr) return false;
  QVariant copy = toVariant(*value);  // the value is borrowed for this call only
  CoreBridge::Answer answer;
  bool stream = false, raw = false;
  {
    std::lock_guard g(ports().mu);
    auto it = ports().open.find(port);
    if (it == ports().open.end()) return false;
    answer = it->second.answer;
    stream = it->second.stream;
    raw = it->second.raw;
    if (!stream) ports().open.erase(it);
  }
  if (!stream && !raw) {
    // A call's reply is [0, value] or [1, kind, text, null]: the caller gets
    // the value, a failure is logged and answers null.
    const QVariantList reply = copy.toList();
    if (reply.value(0).toInt() == 0 && reply.size() == 2) {
      copy = reply[1];
    } else {
      qWarning().noquote() << "[CoreBridge] call failed:" << reply.value(1).toString() << reply.value(2).toString();
      copy = QVariant();
    }
  }
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  QMetaObject::invokeMethod(
      app, [answer, copy] { if (answer) answer(copy); }, Qt::QueuedConnection);
  return true;
}

int64_t openPort(CoreBridge::Answer a, bool stream, bool raw = false) {
  const int64_t id = ports().next++;
  std::lock_guard g(ports().mu);
  ports().open.emplace(id, Ports::Port{std::move(a), stream, raw});
  return id;
}

// The outcome of a reply list [0, value] or [1, kind, text, null].
void answerOutcome(const CoreOutcome& done, const QVariant& replyList) {
  if (!done) return;
  const QVariantList reply = replyList.toList();
  if (reply.value(0).toInt() == 0 && reply.size() == 2) {
    done(reply[1], std::nullopt);
    return;
  }
  const QString text = reply.value(2).toString();
  done({}, text.isEmpty() ? QStringLiteral("the core gave no answer") : text);
}

// Calls wire_<name> through the dispatcher generated from the bridge table,
// which knows each function's argument types.
class ProcessCore final : public CoreBridge, public CoreOutcomes {
 public:
  ProcessCore() { veltrano_set_post_function(&post); }

  QVariant callSync(const QString& name, const QVariantList& args) override {
    // An asynchronous entry's answer comes later; waiting for it here would
    // stall the GUI thread on the core's workers.
    if (!rightKind(name, bridge::EntryKind::Sync)) return {};
    const auto& m = bridge::syncEntries();
    auto it = m.find(name);
    if (!known(it != m.end(), name) || !arity(it->second.args, name, args)) return {};
    veltrano_sync_result* r = it->second.call(args);
    if (r == nullptr) return {};
    QVariant out = r->ok ? toVariant(r->value) : QVariant();
    if (!r->ok) qWarning().noquote() << name << "failed:" << toVariant(r->value).toString();
    veltrano_free_sync_result(r);
    return out;
  }

  void call(const QString& name, const QVariantList& args, Answer done) override { run(name, args, std::move(done), false); }
  void callOutcome(const QString& name, const QVariantList& args, CoreOutcome done) override {
    const auto& m = bridge::asyncEntries();
    auto it = m.find(name);
    if (!rightKind(name, bridge::EntryKind::Async) || !known(it != m.end(), name) ||
        !arity(it->second.args, name, args)) {
      const QString why = "the bridge function " + name + " cannot be called for a later answer with these arguments";
      if (done) QMetaObject::invokeMethod(QCoreApplication::instance(), [done, why] { done({}, why); }, Qt::QueuedConnection);
      return;
    }
    it->second.call(openPort([done](const QVariant& reply) { answerOutcome(done, reply); }, false, true), args);
  }
  std::optional<RgbaFrame> rgbaFrame(const QByteArray& sessionIdText, std::size_t display) override {
    RgbaFrame f;
    uintptr_t len = 0;
    if (!session_get_rgba_frame(sessionIdText.constData(), display, &f.data, &len, &f.width, &f.height, &f.stride))
      return std::nullopt;
    f.len = len;
    return f;
  }
  void startStream(const QString& name, const QVariantList& args, Answer item) override {
    run(name, args, std::move(item), true);
  }

 private:
  bool known(bool found, const QString& name) {
    if (!found && !missing_.contains(name)) {  // once per name
      missing_.insert(name);
      qWarning().noquote() << "the core has no bridge function" << name;
    }
    return found;
  }
  static bool arity(int want, const QString& name, const QVariantList& args) {
    if (args.size() == want) return true;
    qWarning().noquote() << name << "takes" << want << "arguments, not" << args.size();
    return false;
  }

  // A wrong-kind call is reported once per name and answers null.
  bool rightKind(const QString& name, bridge::EntryKind asked) {
    const char* why = bridge::wrongKind(name, asked);
    if (*why == 0) return true;
    if (!wrongKind_.contains(name)) {
      wrongKind_.insert(name);
      qWarning().noquote() << "the bridge function" << name << why;
    }
    return false;
  }

  void run(const QString& name, const QVariantList& args, Answer a, bool stream) {
    if (!rightKind(name, stream ? bridge::EntryKind::Stream : bridge::EntryKind::Async)) {
      if (!stream && a) QMetaObject::invokeMethod(QCoreApplication::instance(), [a] { a({}); }, Qt::QueuedConnection);
      return;
    }
    const auto& m = bridge::asyncEntries();
    auto it = m.find(name);
    if (it == m.end() && !stream && bridge::syncEntries().count(name) != 0) {
      // A synchronous entry called for a later answer: answered on the next turn.
      QVariant v = callSync(name, args);
      if (a) QMetaObject::invokeMethod(QCoreApplication::instance(), [a, v] { a(v); }, Qt::QueuedConnection);
      return;
    }
    if (!known(it != m.end(), name) || !arity(it->second.args, name, args)) {
      // A missing entry answers null, so that a chain of steps goes on.
      if (!stream && a) QMetaObject::invokeMethod(QCoreApplication::instance(), [a] { a({}); }, Qt::QueuedConnection);
      return;
    }
    it->second.call(openPort(std::move(a), stream), args);
  }

  QSet<QString> missing_, wrongKind_;
};

}  // namespace

std::shared_ptr<CoreBridge> makeProcessCore() { return std::make_shared<ProcessCore>(); }

}  // namespace veltrano::ui
