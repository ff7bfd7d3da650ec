#include "ui/common/url_links.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>
#include <QVariant>

namespace veltrano::ui {
namespace {

const QStringList kActions = {"connect", "play", "file-transfer", "view-camera",
                              "port-forward", "rdp", "terminal", "terminal-admin"};

}  // namespace

// The parts of a link as RFC 3986 splits them, kept as written: a parser
// that reads the authority as a host would turn the peer id "123" into an
// address.
struct LinkParts {
  QString authority, path, query;
};

std::optional<LinkParts> splitLink(const QString& link) {
  const qsizetype sep = link.indexOf(QLatin1String("://"));
  if (sep <= 0) return std::nullopt;
  for (qsizetype i = 0; i < sep; ++i) {
    const QChar c = link[i];
    if (!(c.isLetterOrNumber() || c == '+' || c == '-' || c == '.') || c.unicode() > 127) return std::nullopt;
  }
  QString rest = link.mid(sep + 3);
  if (const qsizetype hash = rest.indexOf('#'); hash >= 0) rest.truncate(hash);
  LinkParts p;
  if (const qsizetype q = rest.indexOf('?'); q >= 0) {
    p.query = rest.mid(q + 1);
    rest.truncate(q);
  }
  const qsizetype slash = rest.indexOf('/');
  p.authority = slash < 0 ? rest : rest.left(slash);
  p.path = slash < 0 ? QString() : rest.mid(slash);
  return p;
}

std::optional<QStringList> toCmdArgs(const LinkParts& parts) {
  const QString& a = parts.authority;
  const QString& p = parts.path;
  if (a.isEmpty() && QRegularExpression(QStringLiteral("^/*$")).match(p).hasMatch()) return QStringList{};
  QString action;
  std::optional<QString> id;
  if (a == QLatin1String("connection") && p.startsWith(QLatin1String("/new/"))) {
    action = QStringLiteral("--connect");
    id = p.mid(5);
  } else if (a == QLatin1String("config") || a == QLatin1String("password")) {
    return std::nullopt;  // not handled in this system
  } else if (kActions.contains(a)) {
    action = "--" + a;
    if (p.size() >= 2) id = p.mid(1);
  } else if (a.size() < 3) {
    return std::nullopt;
  } else if (p.size() < 2 || p == QLatin1String("/r") || p.startsWith(QLatin1String("/r@"))) {
    action = QStringLiteral("--connect");
    id = p.size() < 2 ? a : a + p;
  } else {
    return std::nullopt;
  }
  std::optional<QString> password, switchUuid, key;
  bool approval = false, relay = false;
  for (const QString& item : parts.query.split('&', Qt::SkipEmptyParts)) {
    const qsizetype eq = item.indexOf('=');
    const QString lk = QUrl::fromPercentEncoding((eq < 0 ? item : item.left(eq)).toUtf8()).toLower();
    const QString v = eq < 0 ? QString() : QUrl::fromPercentEncoding(item.mid(eq + 1).replace('+', ' ').toUtf8());
    if (lk == QLatin1String("password")) password = v;
    else if (lk == QLatin1String("request-approval")) approval = v == QLatin1String("true");
    else if (lk == QLatin1String("key")) key = v;
    else if (lk == QLatin1String("switch_uuid")) switchUuid = v;
    else if (lk == QLatin1String("relay")) relay = true;
  }
  if (approval) password.reset();
  if (key && id) *id += "?key=" + *key;
  if (action.isEmpty() || !id || id->isEmpty()) return std::nullopt;
  QStringList out{action, *id};
  if (password) out << QStringLiteral("--password") << *password;
  if (approval) out << QStringLiteral("--request-approval");
  if (switchUuid) out << QStringLiteral("--switch_uuid") << *switchUuid;
  if (relay) out << QStringLiteral("--relay");
  return out;
}

std::optional<QStringList> linkTextToCmdArgs(const QString& link) {
  if (link.size() > kMaxLinkLength) return std::nullopt;
  const auto parts = splitLink(link);
  if (!parts) return std::nullopt;
  return toCmdArgs(*parts);
}

std::optional<LinkRequest> scanCmdArgs(const QStringList& args) {
  LinkRequest r;
  bool haveKind = false;
  QString id;
  const auto kinds = std::initializer_list<std::pair<const char*, UriLinkType>>{
      {"--connect", UriLinkType::remoteDesktop}, {"--play", UriLinkType::remoteDesktop},
      {"--file-transfer", UriLinkType::fileTransfer}, {"--view-camera", UriLinkType::viewCamera},
      {"--port-forward", UriLinkType::portForward}, {"--rdp", UriLinkType::rdp},
      {"--terminal", UriLinkType::terminal}, {"--terminal-admin", UriLinkType::terminal}};
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    const bool hasNext = i + 1 < args.size();  // a value flag that stands last takes nothing
    bool matched = false;
    for (const auto& [flag, kind] : kinds) {
      if (a != QLatin1String(flag)) continue;
      matched = true;
      if (a == QLatin1String("--terminal-admin")) r.terminalAdmin = true;
      if (hasNext) {
        r.kind = kind;
        haveKind = true;
        id = args[++i];
      }
      break;
    }
    if (matched) continue;
    if (a == QLatin1String("--password") && hasNext) r.password = args[++i];
    else if (a == QLatin1String("--switch_uuid") && hasNext) r.switchUuid = args[++i];
    else if (a == QLatin1String("--request-approval")) r.loginMethod = QStringLiteral("request-approval");
    else if (a == QLatin1String("--relay")) r.forceRelay = true;
  }
  if (r.loginMethod == QLatin1String("request-approval")) r.password.clear();
  if (!haveKind || id.isEmpty()) return std::nullopt;
  r.peerId = id;
  return r;
}

bool isSecretKey(const QString& key) {
  QString k = key.toLower();
  k.remove(QLatin1Char('_')).remove(QLatin1Char('-'));
  if (k.startsWith(QLatin1String("is"))) return false;  // a flag about a secret, not one
  return k.contains(QLatin1String("password")) || k.contains(QLatin1String("token")) ||
         k == QLatin1String("switchuuid");
}

namespace {

const QString kHidden = QStringLiteral("***");

// The end of the JSON string that opens at `i` (one past its closing quote).
qsizetype stringEnd(const QString& t, qsizetype i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == QLatin1Char('\\')) ++i;
    else if (t[i] == QLatin1Char('"')) return i + 1;
  }
  return t.size();
}

// The end of the JSON value that starts at `i`: a string, a bracketed
// value, or a bare word up to the next separator.
qsizetype valueEnd(const QString& t, qsizetype i) {
  if (i >= t.size()) return i;
  if (t[i] == QLatin1Char('"')) return stringEnd(t, i);
  if (t[i] == QLatin1Char('{') || t[i] == QLatin1Char('[')) {
    int depth = 0;
    while (i < t.size()) {
      const QChar c = t[i];
      if (c == QLatin1Char('"')) {
        i = stringEnd(t, i);
        continue;
      }
      if (c == QLatin1Char('{') || c == QLatin1Char('[')) ++depth;
      if ((c == QLatin1Char('}') || c == QLatin1Char(']')) && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != QLatin1Char(',') && t[i] != QLatin1Char('}') && t[i] != QLatin1Char(']')) ++i;
  return i;
}

QString redactJsonText(const QString& t, int depth);

// A string token whose text is JSON itself is redacted inside.
QString redactStringToken(const QString& token, int depth) {
  const QJsonDocument doc = QJsonDocument::fromJson(("[" + token + "]").toUtf8());
  const QString inner = doc.isArray() ? doc.array().first().toString() : QString();
  const QString trimmed = inner.trimmed();
  if (!trimmed.startsWith(QLatin1Char('{')) && !trimmed.startsWith(QLatin1Char('['))) return token;
  const QString redacted = redactJsonText(inner, depth + 1);
  if (redacted == inner) return token;
  const QByteArray dumped = QJsonDocument(QJsonArray{redacted}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(dumped.mid(1, dumped.size() - 2));
}

// Every member whose name is a secret's gets "***" for its value, whatever
// the value is; the order and the rest of the text stay as written.
QString redactJsonText(const QString& t, int depth) {
  if (depth > 4) return t;
  QString out;
  out.reserve(t.size());
  qsizetype i = 0;
  while (i < t.size()) {
    if (t[i] != QLatin1Char('"')) {
      out += t[i++];
      continue;
    }
    const qsizetype end = stringEnd(t, i);
    const QString token = t.mid(i, end - i);
    qsizetype j = end;
    while (j < t.size() && t[j].isSpace()) ++j;
    if (j < t.size() && t[j] == QLatin1Char(':')) {
      out += token;
      out += t.mid(end, j + 1 - end);
      qsizetype v = j + 1;
      while (v < t.size() && t[v].isSpace()) out += t[v++];
      const QString name = token.mid(1, token.size() - 2);
      if (isSecretKey(name) && v < t.size()) {
        out += QStringLiteral("\"***\"");
        i = valueEnd(t, v);
      } else {
        i = v;
      }
      continue;
    }
    out += redactStringToken(token, depth);
    i = end;
  }
  return out;
}

}  // namespace

QString redactText(const QString& text) {
  // Query items of a link: the value of a secret's key.
  static const QRegularExpression item(QStringLiteral("([?&])([^=&#\\s?]*)=([^&#\\s]*)"));
  QString out;
  qsizetype last = 0;
  for (auto it = item.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    if (!isSecretKey(QUrl::fromPercentEncoding(m.captured(2).toUtf8()))) continue;
    out += text.mid(last, m.capturedStart(3) - last) + kHidden;
    last = m.capturedEnd(3);
  }
  out += text.mid(last);
  return out.contains(QLatin1Char('"')) ? redactJsonText(out, 0) : out;
}

QVariant redactValue(const QVariant& value) {
  if (value.typeId() == QMetaType::QVariantMap) {
    QVariantMap m = value.toMap();
    for (auto it = m.begin(); it != m.end(); ++it) *it = isSecretKey(it.key()) ? QVariant(kHidden) : redactValue(*it);
    return m;
  }
  if (value.typeId() == QMetaType::QVariantList) {
    QVariantList l = value.toList();
    for (auto& v : l) v = redactValue(v);
    return l;
  }
  if (value.typeId() == QMetaType::QString) return redactText(value.toString());
  return value;
}

QStringList redactArgs(const QStringList& args) {
  QStringList out;
  for (qsizetype i = 0; i < args.size(); ++i) {
    out << redactText(args[i]);
    if ((args[i] == QLatin1String("--password") || args[i] == QLatin1String("--switch_uuid")) && i + 1 < args.size()) {
      out << kHidden;
      ++i;
    }
  }
  return out;
}

QString withoutBlanks(const QString& id) {
  QString s = id;
  s.remove(QLatin1Char(' '));
  return s;
}

}  // namespace veltrano::ui
