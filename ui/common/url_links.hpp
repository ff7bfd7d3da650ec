// Links of the application's scheme and launch argument lists, turned into
// one session request; and the redaction of passwords in what is logged.
// Pure functions; the opening itself goes through the multi-window manager.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace veltrano::ui {

// Longer links are not handled: nothing of ours writes one, and a bigger one
// only costs parsing.
inline constexpr qsizetype kMaxLinkLength = 4096;

enum class UriLinkType { remoteDesktop, fileTransfer, viewCamera, portForward, rdp, terminal };

struct LinkRequest {
  UriLinkType kind = UriLinkType::remoteDesktop;
  QString peerId;
  QString password;
  QString switchUuid;
  QString loginMethod;
  bool forceRelay = false;
  bool terminalAdmin = false;  // "--terminal-admin": IS_TERMINAL_ADMIN is set first
  friend bool operator==(const LinkRequest&, const LinkRequest&) = default;
};

// The connection arguments of a link, the empty list for a bare link (the
// main window comes to the front), none when the link is not for this UI or
// longer than kMaxLinkLength.
std::optional<QStringList> linkTextToCmdArgs(const QString& link);
// The request of a connection argument list; none without a kind or peer id.
std::optional<LinkRequest> scanCmdArgs(const QStringList& args);
// What is logged, with the value of every secret's key made "***": the
// value after "--password" and "--switch_uuid", members of JSON texts (also
// JSON texts inside strings) and query items of links whose key names a
// password, a token or a side-switch id; maps and lists by their keys.
bool isSecretKey(const QString& key);
QStringList redactArgs(const QStringList& args);
QString redactText(const QString& text);
QVariant redactValue(const QVariant& value);
// A peer id without blanks.
QString withoutBlanks(const QString& id);

}  // namespace veltrano::ui
