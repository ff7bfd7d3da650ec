#include "ui/models/terminal_model.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <string_view>
#include <utility>

#include "ui/common/host_window.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/terminal_input.hpp"
#include "ui/models/terminal_session.hpp"
#include "veltrano_utf8.hpp"

namespace veltrano::ui {

namespace {
QString typeName(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Bool: return "bool";
    case QJsonValue::Double: return "double";
    case QJsonValue::String: return "String";
    case QJsonValue::Array: return "List";
    case QJsonValue::Object: return "Map";
    case QJsonValue::Null: return "Null";
    default: return "undefined";
  }
}

QString valueText(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isDouble()) return QString::number(v.toDouble());
  if (v.isBool()) return v.toBool() ? "true" : "false";
  return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// "terminal_id" and "exit_code": an integer, or a text holding one.
qint64 readInt(const QJsonObject& e, const QString& key) {
  if (!e.contains(key)) {
    qWarning().noquote() << "[TerminalModel] Event does not contain " + key;
    return 0;
  }
  const QJsonValue v = e.value(key);
  if (v.isDouble()) {
    const double d = v.toDouble();
    if (d == static_cast<double>(static_cast<qint64>(d))) return static_cast<qint64>(d);
  } else if (v.isString()) {
    bool ok = false;
    const qint64 n = v.toString().toLongLong(&ok);
    if (ok) return n;
    qWarning().noquote() << "[TerminalModel] Failed to parse " + key + " as integer: " + v.toString() +
                                ". Expected a numeric string.";
    return 0;
  }
  qWarning().noquote() << "[TerminalModel] Unexpected " + key + " type: " + typeName(v) + ", value: " + valueText(v) +
                              ". Expected int or String.";
  return 0;
}

// The tail of held output, starting on a character.
QByteArray utf8Tail(const QByteArray& b, qsizetype n) {
  const auto start = kmr_common::utf8_boundary_from(std::string_view(b.constData(), static_cast<size_t>(b.size())),
                                                   static_cast<size_t>(b.size() - n));
  return b.mid(static_cast<qsizetype>(start));
}
}  // namespace

TerminalModel::TerminalModel(TerminalSession& session, qint64 id)
    : peerId(session.peerId()), terminalId(id), session_(session), engine_(session.engine()) {
  auto permission = [this] {
    const QString option =
        engine_.core().main_get_local_option("allow-terminal-clipboard-write");
    return terminalClipboardWritePermission(option, static_cast<bool>(onClipboardWriteBlocked),
                                            session_.clipboardGranted());
  };
  terminal_ = std::make_unique<VeltranoTerminal>(
      permission, [this](const QString& t) { return clipboardWriter && clipboardWriter(t); },
      [this](const QString& t) {
        if (onClipboardWriteBlocked) onClipboardWriteBlocked(t);
      },
      [this](const QString& t) {
        if (onClipboardWriteSucceeded) onClipboardWriteSucceeded(t);
      });
  terminal_->onOutput = [this](const QString& t) {
    if (!muteEmulatorOutput_) handleInput(t);
  };
  terminal_->onResize = [this](int c, int r, int w, int h) { handleResize(c, r, w, h); };
  terminal_->scheduleFlush = [this] {
    QTimer::singleShot(0, this, [this] { terminal_->flushOutput(); });
  };
}

TerminalModel::~TerminalModel() { dispose(); }

QByteArray TerminalModel::sid() const { return session_.ffi().sessionIdBytes(); }

void TerminalModel::withLimit(int limitMs, const QString& timeoutText, std::function<void()> ok,
                              std::function<void(const QString&)> fail,
                              const std::function<void(std::function<void()>)>& send) {
  auto settled = std::make_shared<bool>(false);
  auto timer = std::make_shared<UiClock::TimerId>(0);
  QPointer<TerminalModel> self(this);
  UiClock* clock = engine_.clock;
  if (limitMs > 0) {
    *timer = clock->after(limitMs, [settled, fail, timeoutText] {
      if (std::exchange(*settled, true)) return;
      if (fail) fail(timeoutText);
    });
  }
  send([settled, timer, clock, ok, self] {
    if (std::exchange(*settled, true)) return;
    if (*timer) clock->cancel(*timer);
    if (self && ok) ok();
  });
}

void TerminalModel::openTerminal(bool force) {
  if (opened_ && !force) return;
  const int rows = terminal_->viewHeight() < 1 ? 24 : terminal_->viewHeight();
  const int cols = terminal_->viewWidth() < 1 ? 80 : terminal_->viewWidth();
  qInfo().noquote() << QString("[TerminalModel] Opening terminal %1, sessionId: %2, size: %3x%4")
                           .arg(terminalId)
                           .arg(QString::fromLatin1(session_.ffi().sessionIdBytes().toHex()))
                           .arg(cols)
                           .arg(rows);
  QPointer<TerminalModel> self(this);
  const QString timeout = "sessionOpenTerminal timed out after 5 seconds";
  withLimit(
      kOpenTimeoutMs, timeout, [] { qInfo().noquote() << "[TerminalModel] sessionOpenTerminal called successfully"; },
      [self, timeout](const QString& err) {
        qWarning().noquote() << "[TerminalModel] Error calling sessionOpenTerminal: " + err;
        if (self && !self->disposed_ && err == timeout) self->display("Failed to open terminal: Connection timeout\r\n");
      },
      [this, rows, cols](std::function<void()> done) {
        engine_.core().session_open_terminal(sid(), id(), static_cast<quint32>(rows), static_cast<quint32>(cols),
                                             std::move(done));
      });
}

void TerminalModel::onReady() {
  session_.dialogs().dismissAll();
  openTerminal(opened_);
}

void TerminalModel::closeTerminal(std::function<void()> done) {
  if (!opened_) {
    if (done) done();
    return;
  }
  QPointer<TerminalModel> self(this);
  auto finish = [self, done] {
    if (self) {
      self->opened_ = false;
      emit self->changed();
    }
    if (done) done();
  };
  withLimit(
      kCloseTimeoutMs, "sessionCloseTerminal timed out after 3 seconds",
      [finish] {
        qInfo().noquote() << "[TerminalModel] sessionCloseTerminal called successfully";
        finish();
      },
      [finish](const QString& err) {
        qWarning().noquote() << "[TerminalModel] Error calling sessionCloseTerminal: " + err;
        finish();
      },
      [this](std::function<void()> answered) {
        engine_.core().session_close_terminal(sid(), id(), std::move(answered));
      });
}

void TerminalModel::pasteText(const QString& text) {
  sendInputPayload(terminalPastePayload(text, terminal_->bracketedPaste()));
}

void TerminalModel::handleInput(const QString& text) {
  if (disposed_) return;
  const bool ctrl = ctrlModifierActive && ctrlModifierActive();
  const bool alt = altModifierActive && altModifierActive();
  const bool applies = (ctrl || alt) && shouldApplyTerminalInputModifiers(text);
  const QString payload =
      prepareTerminalInputPayload(text, alt, terminal_->bracketedPaste(), ctrl, TerminalInputSource::keyboard);
  if (applies) {
    if (ctrl && onCtrlModifierUsed) onCtrlModifierUsed();
    if (alt && onAltModifierUsed) onAltModifierUsed();
  }
  sendInputPayload(payload);
}

void TerminalModel::sendInputPayload(const QString& text) {
  if (disposed_) return;
  if (opened_) {
    withLimit(
        0, {}, {}, [](const QString& err) { qWarning().noquote() << "[TerminalModel] Error sending terminal input: " + err; },
        [this, text](std::function<void()> done) {
          engine_.core().session_send_terminal_input(sid(), id(), text, std::move(done));
        });
    return;
  }
  if (heldInputChars_ + text.size() > kMaxHeldInput) {
    if (!std::exchange(inputDropLogged_, true))
      qWarning().noquote() << "[TerminalModel] Input held before the terminal opened is full; dropping more input";
    return;
  }
  qInfo().noquote() << "[TerminalModel] Terminal not opened yet, buffering input";
  inputBuffer_ << text;
  heldInputChars_ += text.size();
}

qint64 TerminalModel::getTerminalIdFromEvt(const QJsonObject& e) { return readInt(e, "terminal_id"); }
qint64 TerminalModel::getExitCodeFromEvt(const QJsonObject& e) { return readInt(e, "exit_code"); }

bool TerminalModel::getSuccessFromEvt(const QJsonObject& e) {
  if (!e.contains("success")) {
    qWarning().noquote() << "[TerminalModel] Event does not contain success";
    return false;
  }
  const QJsonValue v = e.value("success");
  if (v.isBool()) return v.toBool();
  if (v.isString()) return v.toString().toLower() == QLatin1String("true");
  qWarning().noquote() << "[TerminalModel] Unexpected success type: " + typeName(v) + ", value: " + valueText(v) +
                              ". Expected bool or String.";
  return false;
}

void TerminalModel::handleTerminalResponse(const QJsonObject& e) {
  if (disposed_) return;
  const QString type = e.value("type").toString();
  const qint64 id = getTerminalIdFromEvt(e);
  if (id != terminalId) {
    qInfo().noquote() << "[TerminalModel] Ignoring event for terminal " + QString::number(id) + " (not mine)";
    return;
  }
  if (type == QLatin1String("opened")) handleOpened(e);
  else if (type == QLatin1String("data")) handleData(e);
  else if (type == QLatin1String("closed")) handleClosed(e);
  else if (type == QLatin1String("error")) handleError(e);
}

void TerminalModel::handleOpened(const QJsonObject& e) {
  const bool success = getSuccessFromEvt(e);
  const QString message = e.value("message").toString();
  const QString serviceId = e.value("service_id").isString() ? e.value("service_id").toString() : "null";
  qInfo().noquote() << "[TerminalModel] Terminal opened response: success=" + QString(success ? "true" : "false") +
                           ", message=" + message + ", service_id=" + serviceId;
  if (!success) {
    display("Failed to open terminal: " + message + "\r\n");
    return;
  }
  opened_ = true;
  replayPending_ = e.value("replay_terminal_output").toBool() ||
                   message == QLatin1String("Reconnected to existing terminal with pending output");
  if (!viewReady_ && terminal_->viewWidth() > 0 && terminal_->viewHeight() > 0) scheduleMarkViewReady();
  QStringList pending = std::move(inputBuffer_);
  inputBuffer_.clear();
  heldInputChars_ = 0;
  processBufferedInput(std::move(pending));

  QJsonArray restore;
  for (const QJsonValue& v : e.value("persistent_sessions").toArray()) {
    if (!v.isDouble() || v.toDouble() != static_cast<double>(static_cast<qint64>(v.toDouble()))) continue;
    const qint64 n = static_cast<qint64>(v.toDouble());
    if (!session_.terminalModels().count(n)) restore.append(n);
  }
  if (!restore.isEmpty() && engine_.currentWindowId) {
    const QJsonObject arg{{"peer_id", peerId}, {"persistent_sessions", restore}};
    engine_.host().invokeMethod(*engine_.currentWindowId, "restore_terminal_sessions",
                                QString::fromUtf8(QJsonDocument(arg).toJson(QJsonDocument::Compact)),
                                *engine_.currentWindowId);
  }
}

void TerminalModel::processBufferedInput(QStringList pending) {
  if (pending.isEmpty()) {
    emit changed();
    return;
  }
  // One after the other, each after the previous call was answered.
  const QString first = pending.takeFirst();
  QPointer<TerminalModel> self(this);
  auto next = [self, pending] {
    if (self && !self->disposed_) self->processBufferedInput(pending);
  };
  withLimit(
      0, {}, next,
      [next](const QString& err) {
        qWarning().noquote() << "[TerminalModel] Error sending buffered input: " + err;
        next();
      },
      [this, first](std::function<void()> done) {
        engine_.core().session_send_terminal_input(sid(), id(), first, std::move(done));
      });
}

void TerminalModel::handleData(const QJsonObject& e) {
  if (!e.contains("data")) return;
  const bool suppress = std::exchange(replayPending_, false);
  const QJsonValue v = e.value("data");
  QByteArray bytes;
  if (v.isString()) {
    const QByteArray text = v.toString().toUtf8();
    auto d = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    bytes = d ? d.decoded : text;
  } else if (v.isArray()) {
    for (const QJsonValue& b : v.toArray()) bytes.push_back(static_cast<char>(b.toInt() & 0xFF));
  } else {
    qWarning().noquote() << "[TerminalModel] Unknown data type: " + typeName(v);
    return;
  }
  writeToTerminal(bytes, suppress);
}

void TerminalModel::handleClosed(const QJsonObject& e) {
  display("\r\nTerminal closed with exit code: " + QString::number(getExitCodeFromEvt(e)) + "\r\n");
  opened_ = false;
  emit changed();
  if (onTerminalClosed) onTerminalClosed();
}

void TerminalModel::handleError(const QJsonObject& e) {
  const QString message = e.contains("message") ? e.value("message").toString() : "Unknown error";
  display("\r\nTerminal error: " + message + "\r\n");
}

void TerminalModel::writeToTerminal(const QByteArray& bytes, bool suppress) {
  if (viewReady_) return writeChunk(bytes, suppress);
  if (bytes.size() >= kMaxHeldOutput) {
    outputChunks_ = {utf8Tail(bytes, kMaxHeldOutput)};
    outputChunkSuppress_ = {suppress};
    bufferedOutputChars_ = outputChunks_.front().size();
    return;
  }
  outputChunks_.push_back(bytes);
  outputChunkSuppress_.push_back(suppress);
  bufferedOutputChars_ += bytes.size();
  while (bufferedOutputChars_ > kMaxHeldOutput && outputChunks_.size() > 1) {
    bufferedOutputChars_ -= outputChunks_.front().size();
    outputChunks_.erase(outputChunks_.begin());
    outputChunkSuppress_.erase(outputChunkSuppress_.begin());
  }
}

void TerminalModel::writeChunk(const QByteArray& bytes, bool suppress) {
  const std::string_view b(bytes.constData(), static_cast<size_t>(bytes.size()));
  if (!suppress) return terminal_->write(b);
  // Replayed output is drawn now, while the emulator's answers are dropped.
  terminal_->flushOutput();
  const bool was = std::exchange(muteEmulatorOutput_, true);
  terminal_->write(b);
  terminal_->flushOutput();
  muteEmulatorOutput_ = was;
}

void TerminalModel::handleResize(int cols, int rows, int w, int h) {
  const QString dims = QString("%1x%2 (pixel: %3x%4)").arg(cols).arg(rows).arg(w).arg(h);
  if (cols < 1 || rows < 1 || w < 1 || h < 1) {
    qWarning().noquote() << "[TerminalModel] Invalid terminal dimensions: " + dims;
    return;
  }
  qInfo().noquote() << "[TerminalModel] Terminal resized to " + dims;
  if (onResize) onResize(cols, rows, w, h);
  if (!viewReady_) scheduleMarkViewReady();
  if (opened_) {
    withLimit(
        0, {}, {}, [](const QString& err) { qWarning().noquote() << "[TerminalModel] Error resizing terminal: " + err; },
        [this, rows, cols](std::function<void()> done) {
          engine_.core().session_resize_terminal(sid(), id(), static_cast<quint32>(rows), static_cast<quint32>(cols),
                                                 std::move(done));
        });
  }
}

void TerminalModel::scheduleMarkViewReady() {
  if (disposed_ || viewReady_ || markViewReadyScheduled_) return;
  markViewReadyScheduled_ = true;
  // After the frame that gave the view its size.
  QTimer::singleShot(0, this, [this] {
    markViewReadyScheduled_ = false;
    if (disposed_ || viewReady_) return;
    if (terminal_->viewWidth() > 0 && terminal_->viewHeight() > 0) markViewReady();
  });
}

void TerminalModel::markViewReady() {
  if (viewReady_) return;
  viewReady_ = true;
  flushOutputBuffer();
}

void TerminalModel::flushOutputBuffer() {
  if (outputChunks_.empty()) return;
  qInfo().noquote() << QString("[TerminalModel] Flushing %1 buffered chars (%2 chunks)")
                           .arg(bufferedOutputChars_)
                           .arg(outputChunks_.size());
  auto chunks = std::move(outputChunks_);
  auto flags = std::move(outputChunkSuppress_);
  outputChunks_.clear();
  outputChunkSuppress_.clear();
  bufferedOutputChars_ = 0;
  for (size_t i = 0; i < chunks.size(); ++i) writeChunk(chunks[i], flags[i]);
}

void TerminalModel::dispose() {
  if (std::exchange(disposed_, true)) return;
  terminal_->onOutput = {};
  terminal_->onResize = {};
  onResize = {};
  onTerminalClosed = {};
  onClipboardWriteBlocked = {};
  onClipboardWriteSucceeded = {};
  inputBuffer_.clear();
  outputChunks_.clear();
  outputChunkSuppress_.clear();
  bufferedOutputChars_ = 0;
  markViewReadyScheduled_ = replayPending_ = false;
}

}  // namespace veltrano::ui
