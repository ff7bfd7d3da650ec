#include "ui/common/core_bridge.hpp"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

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

veltrano_uint_8_list* textArg(const QVariant& v) {
  const QByteArray b = v.toString().toUtf8();
  auto* l = veltrano_new_uint_8_list(static_cast<int32_t>(b.size()));
  if (l != nullptr && !b.isEmpty()) std::memcpy(l->ptr, b.data(), static_cast<size_t>(b.size()));
  return l;
}

// Reply ports: each waits for its answers on the GUI thread.
struct Ports {
  std::mutex mu;
  std::map<int64_t, std::pair<CoreBridge::Answer, bool>> open;  // answer, keeps (stream)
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
  {
    std::lock_guard g(ports().mu);
    auto it = ports().open.find(port);
    if (it == ports().open.end()) return false;
    answer = it->second.first;
    if (!it->second.second) ports().open.erase(it);
  }
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  QMetaObject::invokeMethod(
      app, [answer, copy] { if (answer) answer(copy); }, Qt::QueuedConnection);
  return true;
}

int64_t openPort(CoreBridge::Answer a, bool stream) {
  const int64_t id = ports().next++;
  std::lock_guard g(ports().mu);
  ports().open.emplace(id, std::make_pair(std::move(a), stream));
  return id;
}

// Calls wire_<name> through the process's symbol table. The table's text
// arguments are the only kind marshalled here: every start-up and window call
// of the shell takes texts only.
class ProcessCore final : public CoreBridge {
 public:
  ProcessCore() { veltrano_set_post_function(&post); }

  QVariant callSync(const QString& name, const QVariantList& args) override {
    void* f = entry(name, args);
    if (f == nullptr) return {};
    veltrano_sync_result* r = nullptr;
    auto t = [&](int i) { return textArg(args[i]); };
    using L = veltrano_uint_8_list*;
    switch (args.size()) {
      case 0: r = reinterpret_cast<veltrano_sync_result* (*)()>(f)(); break;
      case 1: r = reinterpret_cast<veltrano_sync_result* (*)(L)>(f)(t(0)); break;
      case 2: r = reinterpret_cast<veltrano_sync_result* (*)(L, L)>(f)(t(0), t(1)); break;
      default: r = reinterpret_cast<veltrano_sync_result* (*)(L, L, L)>(f)(t(0), t(1), t(2)); break;
    }
    if (r == nullptr) return {};
    QVariant out = r->ok ? toVariant(r->value) : QVariant();
    if (!r->ok) qWarning().noquote() << name << "failed:" << toVariant(r->value).toString();
    veltrano_free_sync_result(r);
    return out;
  }

  void call(const QString& name, const QVariantList& args, Answer done) override { run(name, args, std::move(done), false); }
  void startStream(const QString& name, const QVariantList& args, Answer item) override {
    run(name, args, std::move(item), true);
  }

 private:
  void* entry(const QString& name, const QVariantList& args) {
    if (args.size() > 3) {
      qWarning().noquote() << name << ": more arguments than this binding passes";
      return nullptr;
    }
    for (const auto& a : args) {
      if (a.typeId() != QMetaType::QString) {
        qWarning().noquote() << name << ": only text arguments are passed by this binding";
        return nullptr;
      }
    }
    void* f = ::dlsym(RTLD_DEFAULT, ("wire_" + name.toStdString()).c_str());
    if (f == nullptr && !missing_.contains(name)) {  // once per name
      missing_.insert(name);
      qWarning().noquote() << "the core has no bridge function" << name;
    }
    return f;
  }

  QSet<QString> missing_;

  void run(const QString& name, const QVariantList& args, Answer a, bool stream) {
    void* f = entry(name, args);
    if (f == nullptr) {
      // A missing entry answers null, so that a chain of steps goes on.
      if (!stream && a) QMetaObject::invokeMethod(QCoreApplication::instance(), [a] { a({}); }, Qt::QueuedConnection);
      return;
    }
    const int64_t port = openPort(std::move(a), stream);
    auto t = [&](int i) { return textArg(args[i]); };
    using L = veltrano_uint_8_list*;
    switch (args.size()) {
      case 0: reinterpret_cast<void (*)(int64_t)>(f)(port); break;
      case 1: reinterpret_cast<void (*)(int64_t, L)>(f)(port, t(0)); break;
      case 2: reinterpret_cast<void (*)(int64_t, L, L)>(f)(port, t(0), t(1)); break;
      default: reinterpret_cast<void (*)(int64_t, L, L, L)>(f)(port, t(0), t(1), t(2)); break;
    }
  }
};

}  // namespace

std::shared_ptr<CoreBridge> makeProcessCore() { return std::make_shared<ProcessCore>(); }

}  // namespace veltrano::ui
