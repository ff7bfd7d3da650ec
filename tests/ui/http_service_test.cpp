// The HTTP layer: the route choice, the core route's polling, time-out and
// one-at-a-time per URL, the size limit on both routes, the authorisation
// header and the API-server warning; the own route against the web API fake.
#include <QBuffer>
#include <QElapsedTimer>
#include <QLabel>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "tests/ui/gui_wait.hpp"
#include "ui/common/avatar.hpp"
#include "ui/common/http_service.hpp"
#include "tests/ui/kmrs_http_route.hpp"

namespace veltrano::ui::testing {
namespace {

class RecordingRoute final : public OwnHttpRoute {
 public:
  QStringList urls;
  QByteArray answerBody = "own";
  void send(const HttpRequest& r, HttpDone done, std::size_t) override {
    urls << r.url;
    HttpResponse resp;
    resp.statusCode = 200;
    resp.body = answerBody;
    done(resp);
  }
};

class HttpTest : public UiFixture {
 protected:
  // Answers main_get_http_status from `statuses` (the last one repeats).
  void coreAnswers(QStringList statuses, bool proxy = false) {
    core.answer = [this, statuses, proxy](const QString& name, const QVariantList&) -> QVariant {
      if (name == "main_get_proxy_status") return proxy;
      if (name != "main_get_http_status") return {};
      const qsizetype i = std::min<qsizetype>(polls++, statuses.size() - 1);
      return statuses[i];
    };
  }
  // Runs queued answers and moves the clock in poll steps until done.
  bool pump(const std::optional<HttpResult>& result, int maxSteps = 400) {
    for (int i = 0; i < maxSteps && !result; ++i) {
      QCoreApplication::processEvents();
      clock.advance(kHttpPollMs);
    }
    return result.has_value();
  }
  static QString answerText(int status, const QString& body) {
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"status_code", status}, {"headers", QJsonObject{{"x", "1"}}},
                                                       {"body", body}})
                                 .toJson(QJsonDocument::Compact));
  }
  RecordingRoute own;
  int polls = 0;
};

TEST_F(HttpTest, TheOptionAndTheProxyChooseTheRoute) {
  struct Case {
    const char* option;
    bool proxy, onCore;
  };
  for (const Case& c : {Case{"", false, true}, Case{"Y", false, true}, Case{"N", false, false}, Case{"N", true, true}}) {
    core.calls.clear();
    own.urls.clear();
    polls = 0;
    core.localOptions["enable-ux-http-on-core"] = c.option;
    coreAnswers({answerText(200, "core")}, c.proxy);
    HttpService http(engine, &own);
    std::optional<HttpResult> got;
    http.sendRequest({.url = "http://h/api/x", .method = HttpMethod::get, .headers = {}, .body = {}},
                     [&](HttpResult r) { got = std::move(r); });
    ASSERT_TRUE(pump(got)) << c.option;
    ASSERT_TRUE(got->ok()) << got->error();
    EXPECT_EQ((*got)->body, c.onCore ? "core" : "own") << c.option << c.proxy;
    EXPECT_EQ(core.argsOf("main_http_request").size(), c.onCore ? 1u : 0u);
  }
}

TEST_F(HttpTest, TheCoreRoutePollsUntilTheAnswerAndSendsTheRequestAsTheCoreWantsIt) {
  coreAnswers({" ", " ", answerText(201, "done")});
  HttpService http(engine, &own);
  std::optional<HttpResult> got;
  http.sendRequest({.url = "https://api/x", .method = HttpMethod::put, .headers = HttpHeaders{{"A", "b"}},
                    .body = QString("{}")},
                   [&](HttpResult r) { got = std::move(r); });
  // No poll before the core has answered the request call: until it holds the request, it knows no such URL.
  EXPECT_TRUE(core.argsOf("main_get_http_status").empty());
  ASSERT_TRUE(pump(got));
  ASSERT_TRUE(got->ok()) << got->error();
  EXPECT_EQ((*got)->statusCode, 201);
  EXPECT_EQ((*got)->headers.value("x"), "1");
  EXPECT_EQ(polls, 3);
  const auto sent = core.argsOf("main_http_request");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (QVariantList{"https://api/x", "put", "{}", R"({"A":"b"})"}));

  // Without headers exactly the JSON content type goes; a GET, no body at all.
  http.sendRequest({.url = "https://api/y", .method = HttpMethod::get, .headers = {}, .body = QString("{}")},
                   [](HttpResult) {});
  EXPECT_EQ(core.argsOf("main_http_request").back().value(3), R"({"Content-Type":"application/json"})");
  EXPECT_TRUE(core.argsOf("main_http_request").back().value(2).isNull());
}

TEST_F(HttpTest, TheCoreRouteGivesUpAfter30SecondsAndRefusesHugeOrUnknownAnswers) {
  coreAnswers({" "});
  HttpService http(engine, &own);
  std::optional<HttpResult> got;
  const qint64 start = clock.nowMs();
  http.sendRequest({.url = "https://api/slow", .method = HttpMethod::get, .headers = {}, .body = {}},
                   [&](HttpResult r) { got = std::move(r); });
  ASSERT_TRUE(pump(got, 1000));
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), "The HTTP request timed out");
  EXPECT_GE(clock.nowMs() - start, kHttpTimeoutMs);
  EXPECT_LE(clock.nowMs() - start, kHttpTimeoutMs + 2 * kHttpPollMs);

  for (const QVariant& answer : {QVariant(), QVariant(QString("not json: connection refused")),
                                 QVariant(answerText(200, QString(kMaxHttpBodyBytes + 1, 'a')))}) {
    core.answer = [answer](const QString& name, const QVariantList&) {
      return name == "main_get_http_status" ? answer : QVariant();
    };
    got.reset();
    http.sendRequest({.url = "https://api/z", .method = HttpMethod::get, .headers = {}, .body = {}},
                     [&](HttpResult r) { got = std::move(r); });
    ASSERT_TRUE(pump(got));
    EXPECT_FALSE(got->ok());
  }
}

TEST_F(HttpTest, RequestsToOneUrlRunOneAtATime) {
  coreAnswers({" ", answerText(200, "1"), answerText(200, "2")});
  HttpService http(engine, &own);
  QStringList bodies;
  for (int i = 0; i < 2; ++i) {
    http.sendRequest({.url = "https://api/same", .method = HttpMethod::post, .headers = {}, .body = {}},
                     [&](HttpResult r) { bodies << QString::fromUtf8(r.ok() ? r->body : "error"); });
  }
  EXPECT_EQ(core.argsOf("main_http_request").size(), 1u);  // the second waits
  for (int i = 0; i < 20 && bodies.size() < 2; ++i) {
    QCoreApplication::processEvents();
    clock.advance(kHttpPollMs);
    if (bodies.size() == 1) {
      EXPECT_EQ(core.argsOf("main_http_request").size(), 2u);
    }
  }
  EXPECT_EQ(bodies, (QStringList{"1", "2"}));
}

TEST_F(HttpTest, AuthorisationHeaderAndApiServerWarning) {
  EXPECT_EQ(getHttpHeaders(engine), (HttpHeaders{{"Authorization", "Bearer "}}));
  core.localOptions["access_token"] = "t0k";
  EXPECT_EQ(getHttpHeaders(engine).value("Authorization"), "Bearer t0k");

  for (auto [url, warns] : {std::pair{"http://192.168.1.5:21114", true}, {" http://api.example ", true},
                            {"http://localhost:21114", false}, {"http://127.0.0.1", false}, {"http://[::1]:8080", false},
                            {"https://192.168.1.5", false}, {"", false}, {"not a url", false}}) {
    EXPECT_EQ(shouldWarnApiServer(url), warns) << url;
  }
  core.translations["api_server_empty_tip"] = "EMPTY";
  core.translations["api_server_connection_tip"] = "FILLED";
  QString resolved = R"({"url":"http://10.0.0.2:21114"})";
  core.answer = [&resolved](const QString& name, const QVariantList& args) -> QVariant {
    if (name != "main_get_common_sync") return {};
    EXPECT_EQ(args.value(0).toString(), R"(resolve-api-server:["","10.0.0.2"])");
    return resolved;
  };
  EXPECT_EQ(apiServerWarning(engine, " ", "10.0.0.2 "), "EMPTY");
  resolved = R"({"error":"bad"})";
  EXPECT_EQ(apiServerWarning(engine, "", "10.0.0.2"), "");
}

TEST_F(HttpTest, TheOwnRouteUsesTheWebApiClientOnAWorker) {
  auto server = marivolte::testing::FakeWebApiServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  core.localOptions["enable-ux-http-on-core"] = "N";
  coreAnswers({""}, false);
  core.localOptions["access_token"] = "tok";
  KmrsHttpRoute route;
  HttpService http(engine, &route);
  HttpHeaders headers = getHttpHeaders(engine);
  headers.insert("Content-Type", "application/json");
  std::optional<HttpResult> got;
  http.sendRequest({.url = QString::fromStdString((*server)->base_url()) + "/api/audit", .method = HttpMethod::put,
                    .headers = headers, .body = QString(R"({"guid":"g","note":"n"})")},
                   [&](HttpResult r) { got = std::move(r); });
  EXPECT_FALSE(got.has_value());  // never inside the call
  ASSERT_TRUE(guiUntil([&] { return got.has_value(); }));
  ASSERT_TRUE(got->ok()) << got->error();
  EXPECT_EQ((*got)->statusCode, 200);
  const auto seen = (*server)->requests("/api/audit");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].body, R"({"guid":"g","note":"n"})");

  (*server)->script("/api/big", {std::string(kMaxHttpBodyBytes + 1, 'x')});
  got.reset();
  http.sendRequest({.url = QString::fromStdString((*server)->base_url()) + "/api/big", .method = HttpMethod::get,
                    .headers = {}, .body = {}},
                   [&](HttpResult r) { got = std::move(r); });
  ASSERT_TRUE(guiUntil([&] { return got.has_value(); }, 60000));
  EXPECT_FALSE(got->ok());
}

QByteArray png(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A tiny PNG whose header claims width × height (the CRC kept valid).
QByteArray pngBomb(quint32 width, quint32 height) {
  QByteArray b = png({1, 1});
  auto put = [&b](int at, quint32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put(16, width);
  put(20, height);
  quint32 crc = 0xFFFFFFFF;  // over "IHDR" and its 13 data bytes
  for (int i = 12; i < 12 + 17; ++i) {
    crc ^= static_cast<quint8>(b[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put(29, ~crc);
  return b;
}

TEST(Avatar, DecodesOnlyWithinTheCaps) {
  const QByteArray ok = png({64, 64});
  EXPECT_TRUE(decodeAvatarBytes(ok).has_value());
  EXPECT_TRUE(decodeDataAvatar(" data:image/png;base64," + ok.toBase64() + " ").has_value());
  EXPECT_FALSE(decodeAvatarBytes(png({kMaxAvatarSide + 1, 1})).has_value());
  EXPECT_FALSE(decodeAvatarBytes(pngBomb(100000, 100000)).has_value());
  EXPECT_TRUE(decodeAvatarBytes(pngBomb(1, 1)).has_value());  // the patched header itself reads
  QByteArray big = ok;
  big.append(QByteArray(kMaxAvatarBytes, '\0'));  // trailing bytes past the cap
  EXPECT_FALSE(decodeAvatarBytes(big).has_value());
  for (const QString& text : {QString("data:image/png;base64,%%%"), QString("data:image/png;base64"),
                              QString("file:///etc/passwd"),
                              "data:image/png;base64," + QString(kMaxAvatarBytes / 3 * 4 + 257, 'A')}) {
    EXPECT_FALSE(decodeDataAvatar(text).has_value()) << text.left(40).toStdString();
  }
}

// An avatar on the API server that the server sends on: a hop on the API
// server is followed, a hop to another server is not, and that server sees
// no request.
TEST_F(HttpTest, AnAvatarFollowsARedirectOnlyOnTheApiServer) {
  auto api = marivolte::testing::FakeWebApiServer::start();
  auto other = marivolte::testing::FakeWebApiServer::start();
  ASSERT_TRUE(api.ok() && other.ok());
  // A picture of text: the answer reaches the UI as JSON text.
  const std::string bytes = "P3\n2 1\n255\n255 0 0 0 0 255\n";
  const std::string base = (*api)->base_url();
  core.answers["main_get_api_server"] = QString::fromStdString(base);
  KmrsHttpRoute route;
  struct Case {
    const char* why;
    std::string location;
    bool shown;
  };
  for (const Case& c : {Case{"a hop on the API server", base + "/real.png", true},
                        Case{"a hop to another server", (*other)->base_url() + "/elsewhere.png", false}}) {
    (*api)->script_replies("/real.png", {{200, bytes, {}}});
    (*other)->script_replies("/elsewhere.png", {{200, bytes, {}}});
    (*api)->script_replies("/avatar.png", {{302, "", c.location}});
    AvatarFetch fetch(engine, QString::fromStdString(base) + "/avatar.png", &route);
    ASSERT_TRUE(guiUntil([&] { return fetch.finished(); })) << c.why;
    EXPECT_EQ(fetch.image().has_value(), c.shown) << c.why;
  }
  EXPECT_EQ((*other)->requests().size(), 0u);
}

TEST_F(HttpTest, AnHttpAvatarOverTheCapShowsTheFallback) {
  core.localOptions["enable-ux-http-on-core"] = "N";
  coreAnswers({""}, false);
  for (bool tooBig : {false, true}) {
    own.answerBody = png({32, 32});
    if (tooBig) own.answerBody.append(QByteArray(kMaxAvatarBytes, '\0'));
    auto* fallback = new QLabel("fallback");
    AvatarView view(engine, " https://example.com/a.png ", 40, fallback, &own);
    std::optional<bool> loaded;
    QObject::connect(&view, &AvatarView::loaded, [&](bool has) { loaded = has; });
    ASSERT_TRUE(guiUntil([&] { return loaded.has_value(); }));
    EXPECT_EQ(*loaded, !tooBig);
    EXPECT_EQ(fallback->isHidden(), !tooBig);
    EXPECT_EQ(own.urls.back(), "https://example.com/a.png");
  }
}

}  // namespace
}  // namespace veltrano::ui::testing
