#include "ui/common/core_bridge.hpp"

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

// Reply ports: each waits for its answers on the GUI thread. A call's port
// takes one outcome; a stream's keeps taking items.
struct Port {
  CoreBridge::Outcome outcome;
  CoreBridge::Answer item;
  CoreBridge::Answer arrival;  // a stream's, run on the posting thread
};
struct Ports {
  std::mutex mu;
  std::map<int64_t, Port> open;
  std::atomic<int64_t> next{1};
};

QString capped(const QString& error) { return error.left(kMaxCallErrorChars); }

// Queued to the GUI thread, as every answer.
void queue(CoreBridge::Outcome done, CallResult r) {
  if (!done) return;
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, [done = std::move(done), r = std::move(r)] { done(r); }, Qt::QueuedConnection);
}

// The plain call's view of an outcome: a failure was logged and answers null.
CoreBridge::Outcome valueOnly(CoreBridge::Answer done) {
  if (!done) return {};
  return [done = std::move(done)](const CallResult& r) { done(r.value); };
}
// Never destroyed: a thread of the core may post while the process's statics go.
Ports& ports() {
  static auto* p = new Ports;
  return *p;
}

bool post(int64_t port, const veltrano_value* value) {
  if (value == nullptr) return false;
  QVariant copy = toVariant(*value);  // the value is borrowed for this call only
  Port p;
  {
    std::lock_guard g(ports().mu);
    auto it = ports().open.find(port);
    if (it == ports().open.end()) return false;
    p = it->second;
    if (!p.item) ports().open.erase(it);
  }
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  if (p.item) {
    if (p.arrival) p.arrival(copy);
    QMetaObject::invokeMethod(app, [item = p.item, copy] { item(copy); }, Qt::QueuedConnection);
    return true;
  }
  // A call's reply is [0, value] or [1, kind, text, null]: a failure is
  // logged and carries the core's text.
  const QVariantList reply = copy.toList();
  CallResult r;
  if (reply.value(0).toInt() == 0 && reply.size() == 2) {
    r.value = reply[1];
  } else {
    qWarning().noquote() << "[CoreBridge] call failed:" << reply.value(1).toString() << reply.value(2).toString();
    r.error = capped(reply.value(2).toString());
    if (r.error.isEmpty()) r.error = QStringLiteral("The core call failed");
  }
  queue(std::move(p.outcome), std::move(r));
  return true;
}

int64_t openPort(Port p) {
  const int64_t id = ports().next++;
  std::lock_guard g(ports().mu);
  ports().open.emplace(id, std::move(p));
  return id;
}

// Calls wire_<name> through the dispatcher generated from the bridge table,
// which knows each function's argument types.
class ProcessCore final : public CoreBridge {
 public:
  ProcessCore() { veltrano_set_post_function(&post); }

  QVariant callSync(const QString& name, const QVariantList& args) override {
    // An asynchronous entry's answer comes later; waiting for it here would
    // stall the GUI thread on the core's workers.
    return callSyncChecked(name, args).value;
  }
  CallResult callSyncChecked(const QString& name, const QVariantList& args) override {
    if (const QString why = refused(name, bridge::EntryKind::Sync, args); !why.isEmpty()) return {{}, capped(why)};
    return sync(name, args);
  }

  void call(const QString& name, const QVariantList& args, Answer done) override {
    run(name, args, Port{valueOnly(std::move(done)), {}, {}});
  }
  void callChecked(const QString& name, const QVariantList& args, Outcome done) override {
    run(name, args, Port{std::move(done), {}, {}});
  }
  std::optional<RgbaFrame> rgbaFrame(const QByteArray& sessionIdText, std::size_t display) override {
    RgbaFrame f;
    uintptr_t len = 0;
    std::uint32_t order = 0;
    void* hold = session_hold_rgba_frame(sessionIdText.constData(), display, &f.data, &len, &f.width, &f.height,
                                         &f.stride, &order);
    if (hold == nullptr) return std::nullopt;
    f.hold = std::shared_ptr<const void>(hold, [](const void* h) { session_release_rgba_frame(const_cast<void*>(h)); });
    f.len = len;
    if (std::uint32_t p[8]; session_rgba_frame_part(hold, p)) f.part = RgbaFrame::Part{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
    if (order == VELTRANO_PIXELS_RGBA) {
      f.order = RgbaFrame::Order::Rgba;
    } else if (order != VELTRANO_PIXELS_BGRA) {
      qWarning().noquote() << "a frame in an unknown byte order" << order;
      return std::nullopt;
    }
    return f;
  }
  void startStream(const QString& name, const QVariantList& args, Answer item) override {
    startStreamWithArrival(name, args, std::move(item), {});
  }
  void startStreamWithArrival(const QString& name, const QVariantList& args, Answer item, Answer arrival) override {
    if (!item) item = [](const QVariant&) {};
    run(name, args, Port{{}, std::move(item), std::move(arrival)});
  }

 private:
  // The refusal of a call the bridge does not take (reported once per name):
  // a plain caller gets null, a checked one the text. A session id is the
  // core's to check.
  QString refused(const QString& name, bridge::EntryKind asked, const QVariantList& args) {
    const bridge::Refused r = bridge::refusal(name, asked, args);
    if (r.why == bridge::Refusal::None || r.why == bridge::Refusal::BadSessionId) return {};
    if (!reported_.contains(name)) {
      reported_.insert(name);
      qWarning().noquote() << r.text;
    }
    return r.text;
  }
  static void refuse(Port& p, const QString& why) { queue(std::move(p.outcome), CallResult{{}, capped(why)}); }

  void run(const QString& name, const QVariantList& args, Port p) {
    const bool stream = static_cast<bool>(p.item);
    const auto kind = stream ? bridge::EntryKind::Stream : bridge::EntryKind::Async;
    if (const QString why = refused(name, kind, args); !why.isEmpty()) return refuse(p, why);
    const auto& m = bridge::asyncEntries();
    auto it = m.find(name);
    if (it == m.end() && !stream && bridge::syncEntries().count(name) != 0) {
      // A synchronous entry called for a later answer: answered on the next turn.
      return queue(std::move(p.outcome), sync(name, args));
    }
    if (it == m.end()) return refuse(p, "The core has no bridge function " + name);
    it->second.call(openPort(std::move(p)), args);
  }

  CallResult sync(const QString& name, const QVariantList& args) {
    const auto& m = bridge::syncEntries();
    auto it = m.find(name);
    if (it == m.end()) return {{}, "The core has no bridge function " + name};
    veltrano_sync_result* r = it->second.call(args);
    if (r == nullptr) return {{}, name + " failed"};
    CallResult out;
    if (r->ok) {
      out.value = toVariant(r->value);
    } else {
      // The wire marks a failure with a prefix; a person reads the text alone.
      QString text = toVariant(r->value).toString();
      if (text.startsWith(QLatin1String("RESULT_ERROR: "))) text.remove(0, 14);
      out.error = capped(text);
      if (out.error.isEmpty()) out.error = name + " failed";
      qWarning().noquote() << name << "failed:" << out.error;
    }
    veltrano_free_sync_result(r);
    return out;
  }

  QSet<QString> reported_;
};

}  // namespace

std::shared_ptr<CoreBridge> makeProcessCore() { return std::make_shared<ProcessCore>(); }

}  // namespace veltrano::ui
