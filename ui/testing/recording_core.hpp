// A core for UI tests: records every call in order and answers from a table
// (by function name, or through a function); asynchronous answers are queued
// to the event loop as the real binding's are; streams keep their sink so a
// test pushes items into them.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <map>
#include <vector>

#include "ui/common/core_bridge.hpp"

namespace veltrano::ui::testing {

class RecordingCore final : public CoreBridge {
 public:
  struct Call {
    QString name;
    QVariantList args;
  };

  QVariant callSync(const QString& name, const QVariantList& args) override {
    calls.push_back({name, args});
    return answerFor(name, args);
  }
  void call(const QString& name, const QVariantList& args, Answer done) override {
    calls.push_back({name, args});
    const QVariant a = answerFor(name, args);
    if (done) QMetaObject::invokeMethod(&context_, [done, a] { done(a); }, Qt::QueuedConnection);
  }
  void startStream(const QString& name, const QVariantList& args, Answer item) override {
    calls.push_back({name, args});
    streams[name] = std::move(item);
  }

  // The names called, in order; those of one name's arguments.
  QStringList names() const {
    QStringList n;
    for (const auto& c : calls) n << c.name;
    return n;
  }
  std::vector<QVariantList> argsOf(const QString& name) const {
    std::vector<QVariantList> out;
    for (const auto& c : calls) {
      if (c.name == name) out.push_back(c.args);
    }
    return out;
  }

  std::map<QString, QVariant> answers;
  // Consulted first when set; an invalid QVariant falls back to `answers`.
  std::function<QVariant(const QString&, const QVariantList&)> answer;
  std::map<QString, Answer> streams;
  std::vector<Call> calls;

 private:
  QObject context_;  // answers still queued when the core goes are dropped
  QVariant answerFor(const QString& name, const QVariantList& args) const {
    if (answer) {
      if (QVariant v = answer(name, args); v.isValid()) return v;
    }
    auto it = answers.find(name);
    return it == answers.end() ? QVariant() : it->second;
  }
};

}  // namespace veltrano::ui::testing
