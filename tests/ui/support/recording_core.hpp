// A core for UI tests: records every call in order and answers from a table
// (by function name, or through a function); asynchronous answers are queued
// to the event loop as the real binding's are; streams keep their sink so a
// test pushes items into them. Without a table entry, the option functions
// read and write the option maps below, and the calls that change something
// are also logged as one text each ("main_set_option k=v").
// A call the real bridge refuses is refused here with the same text
// (bridge::refusal): by the wrong kind (callSync of an asynchronous one, call
// of a stream, ...) it answers null, is kept in `wrongKindCalls` and fails
// the running test; by a name the table lacks, the wrong number of arguments
// or a session id the core would refuse (anything but its 16 bytes: the id's
// text among them) it is kept in `refusedCalls` and fails the running test.
// A function named in `failures` fails as the core's would: nothing is done,
// a plain call answers null and a checked one gets the text.
#pragma once

#include <QCoreApplication>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QUuid>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "ui/common/bridge_kinds.hpp"
#include "ui/common/core_bridge.hpp"

namespace veltrano::ui::testing {

// The by-name transport under a core, for the tests that ask it what the
// typed calls cannot express: an unknown name, a wrong kind or argument.
inline BridgeTransport& byName(CoreBridge& core) { return core; }

class RecordingCore final : public CoreBridge {
 public:
  struct Call {
    QString name;
    QVariantList args;
  };

  QVariant callSync(const QString& name, const QVariantList& args) override {
    return callSyncChecked(name, args).value;
  }
  CallResult callSyncChecked(const QString& name, const QVariantList& args) override {
    calls.push_back({name, args});
    if (const QString why = refused(name, bridge::EntryKind::Sync, args); !why.isEmpty()) return {{}, why};
    if (failures.contains(name)) return {{}, failures.value(name).left(kMaxCallErrorChars)};
    return {answerFor(name, args), {}};
  }
  void call(const QString& name, const QVariantList& args, Answer done) override {
    callChecked(name, args, [done](const CallResult& r) {
      if (done) done(r.value);
    });
  }
  void callChecked(const QString& name, const QVariantList& args, Outcome done) override {
    calls.push_back({name, args});
    CallResult r;
    if (const QString why = refused(name, bridge::EntryKind::Async, args); !why.isEmpty()) {
      r.error = why;
    } else if (failures.contains(name)) {
      r.error = failures.value(name).left(kMaxCallErrorChars);
    } else {
      r.value = answerFor(name, args);
    }
    if (done) QMetaObject::invokeMethod(&context_, [done, r] { done(r); }, Qt::QueuedConnection);
  }
  void startStream(const QString& name, const QVariantList& args, Answer item) override {
    calls.push_back({name, args});
    if (!refused(name, bridge::EntryKind::Stream, args).isEmpty()) return;
    streams[name] = std::move(item);
  }
  // Answers from `frames` (keyed by display), recorded as "session_hold_rgba_frame".
  std::optional<RgbaFrame> rgbaFrame(const QByteArray& sessionIdText, std::size_t display) override {
    calls.push_back({QStringLiteral("session_hold_rgba_frame"), {sessionIdText, static_cast<qulonglong>(display)}});
    auto it = frames.find(display);
    if (it == frames.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::size_t, RgbaFrame> frames;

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
  // The logged calls without the translations.
  QStringList changes() const {
    QStringList out;
    for (const auto& c : log) {
      if (!c.startsWith(QLatin1String("translate "))) out << c;
    }
    return out;
  }

  std::map<QString, QVariant> answers;
  // Function name → the error text its calls fail with.
  QMap<QString, QString> failures;
  // Consulted first when set; an invalid QVariant falls back to `answers`.
  std::function<QVariant(const QString&, const QVariantList&)> answer;
  std::map<QString, Answer> streams;
  std::vector<Call> calls;
  // The refused wrong-kind calls, as "name: why".
  QStringList wrongKindCalls;
  // Set by a test that makes wrong-kind calls on purpose.
  bool expectWrongKind = false;
  // The calls refused for their name, argument count or session id, as
  // "name: why".
  QStringList refusedCalls;
  // Set by a test that makes such calls on purpose.
  bool expectRefused = false;

  // The stores and fixed answers of the option functions.
  QMap<QString, QString> options, localOptions, buildinOptions, common, translations;
  bool customClient = false, incomingOnly = false, outgoingOnly = false, installed = false, superUser = true;
  qint64 mouseTime = 0;
  // The core's numbers of the version texts a test compares (unlisted: 0).
  QMap<QString, qint64> versionNumbers;
  int doubleClickMs = 500;
  QStringList log;

 private:
  QObject context_;  // answers still queued when the core goes are dropped
  // The real bridge's refusal of the call, kept and failing the running test
  // unless the test asked for it.
  QString refused(const QString& name, bridge::EntryKind asked, const QVariantList& args) {
    const bridge::Refused r = bridge::refusal(name, asked, args);
    if (r.why == bridge::Refusal::None) return {};
    if (r.why == bridge::Refusal::WrongKind) {
      wrongKindCalls << name + ": " + QString::fromLatin1(bridge::wrongKind(name, asked));
      if (!expectWrongKind) ADD_FAILURE() << r.text.toStdString();
    } else {
      refusedCalls << name + ": " + r.text;
      if (!expectRefused) ADD_FAILURE() << "the core refuses " << name.toStdString() << ": " << r.text.toStdString();
    }
    return r.text;
  }
  QVariant answerFor(const QString& name, const QVariantList& args) {
    if (answer) {
      if (QVariant v = answer(name, args); v.isValid()) return v;
    }
    auto it = answers.find(name);
    return it == answers.end() ? builtIn(name, args) : it->second;
  }
  QVariant builtIn(const QString& name, const QVariantList& args) {
    const QString a0 = args.value(0).toString(), a1 = args.value(1).toString(), a2 = args.value(2).toString();
    if (name == "translate") {
      log << "translate " + a0;
      return translations.value(a0, a0);
    }
    if (name == "main_get_option" || name == "main_get_option_sync") return options.value(a0);
    if (name == "main_set_option") {
      log << "main_set_option " + a0 + "=" + a1;
      options[a0] = a1;
      return {};
    }
    if (name == "main_get_local_option") return localOptions.value(a0);
    if (name == "main_set_local_option") {
      log << "main_set_local_option " + a0 + "=" + a1;
      localOptions[a0] = a1;
      return {};
    }
    if (name == "main_get_buildin_option") return buildinOptions.value(a0);
    if (name == "main_is_option_fixed") return false;
    if (name == "is_custom_client") return customClient;
    if (name == "main_get_app_name_sync") return customClient ? "Custom" : "Veltrano";
    if (name == "is_incoming_only") return incomingOnly;
    if (name == "is_outgoing_only") return outgoingOnly;
    if (name == "main_is_installed") return installed;
    if (name == "main_check_super_user_permission") {
      log << name;
      return superUser;
    }
    if (name == "main_get_common" || name == "main_get_common_sync") return common.value(a0);
    if (name == "main_check_mouse_time") {
      log << name;
      return {};
    }
    if (name == "main_get_mouse_time") return mouseTime;
    if (name == "main_change_theme") {
      log << "main_change_theme " + a0;
      return {};
    }
    if (name == "session_set_common") {
      log << "session_set_common " + QUuid::fromRfc4122(args.value(0).toByteArray()).toString(QUuid::WithoutBraces) +
                 " " + a1 + "=" + a2;
      return {};
    }
    if (name == "get_double_click_time") return doubleClickMs;
    if (name == "version_to_number") return versionNumbers.value(a0);
    if (name == "main_get_peer_option_sync") return options.value("peer:" + a0 + ":" + a1);
    return {};
  }
};

}  // namespace veltrano::ui::testing
