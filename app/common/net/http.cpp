#include "app/common/net/http.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrl>

#include <cctype>
#include <map>
#include <set>

#include "app/common/deferred.h"
#include "app/common/log.h"
#include "app/common/strings.h"

namespace app::common::net {

namespace {

RoutingReader* installedReader = nullptr;

std::string HostOf(std::string_view address) {
    return QUrl(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size()))).host().toStdString();
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string redactAddress(std::string_view address) {
    const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())));
    if (!url.isValid() || url.host().isEmpty()) return "<address>";
    std::string out = url.scheme().toStdString() + "://" + url.host(QUrl::FullyEncoded).toStdString();
    if (url.port() >= 0) out += ":" + std::to_string(url.port());
    return out;
}

std::string findProxyForReader(const RoutingReader* reader, std::string_view address) {
    if (HostOf(address) == "127.0.0.1") return "DIRECT";
    if (reader == nullptr || !*reader) return "DIRECT";
    const RoutingSettings s = (*reader)();
    commonPrint.log("find " + redactAddress(address) + " proxy: " + (s.started ? "true" : "false"));
    if (!s.started || s.suspended) return "DIRECT";
    const std::string credentials = s.authentication && !s.user.empty() ? s.user + ":" + s.password + "@" : "";
    return "PROXY " + credentials + "localhost:" + std::to_string(s.mixedPort);
}

bool allowBadCertificateForReader(const RoutingReader* reader, std::string_view issuer, std::string_view host,
                                  int port) {
    const bool check = reader == nullptr || !*reader || (*reader)().checkCertificate;
    commonPrint.log("untrusted certificate for " + std::string(host) + ":" + std::to_string(port) + " issued by " +
                        std::string(issuer) + ", check: " + (check ? "true" : "false"),
                    enums::LogLevel::warning);
    return !check;
}

std::string RouteStep::text() const {
    if (direct) return "DIRECT";
    return "PROXY " + (user.empty() && password.empty() ? "" : user + ":" + password + "@") + host + ":" +
           std::to_string(port);
}

std::vector<RouteStep> parseRoute(std::string_view route) {
    std::vector<RouteStep> steps;
    std::size_t from = 0;
    while (from <= route.size()) {
        auto end = route.find(';', from);
        if (end == std::string_view::npos) end = route.size();
        const std::string part = trim(route.substr(from, end - from));
        from = end + 1;
        if (part == "DIRECT") {
            steps.push_back(RouteStep{});
            continue;
        }
        if (!part.starts_with("PROXY ")) continue;
        std::string rest = trim(std::string_view(part).substr(6));
        RouteStep step;
        step.direct = false;
        // Credentials end at the last "@": a password may hold one.
        if (const auto at = rest.rfind('@'); at != std::string::npos) {
            const std::string credentials = rest.substr(0, at);
            rest = rest.substr(at + 1);
            const auto colon = credentials.find(':');
            step.user = credentials.substr(0, colon);
            step.password = colon == std::string::npos ? "" : credentials.substr(colon + 1);
        }
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) continue;
        step.host = rest.substr(0, colon);
        bool ok = false;
        step.port = QString::fromStdString(rest.substr(colon + 1)).toInt(&ok);
        if (!ok || step.port <= 0 || step.port > 65535 || step.host.empty()) continue;
        steps.push_back(std::move(step));
    }
    if (steps.empty()) steps.push_back(RouteStep{});
    return steps;
}

// The same text as the state's `PackageUa`, which the profile documents and downloads send.
std::string packageUserAgent(std::string_view version) {
    return "zelk-varnel/v" + std::string(version) + " compatible-client/1.0 Platform/windows";
}

std::optional<std::string> getFileNameForDisposition(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    // value; name=token; name="quoted \" text"
    std::map<std::string, std::string> params;
    const std::string& h = *header;
    std::size_t i = h.find(';');
    while (i != std::string::npos && i < h.size()) {
        ++i;
        const auto eq = h.find_first_of("=;", i);
        if (eq == std::string::npos) break;
        if (h[eq] == ';') {
            i = eq;
            continue;
        }
        const std::string name = Lower(trim(std::string_view(h).substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < h.size() && (h[j] == ' ' || h[j] == '\t')) ++j;
        std::string value;
        if (j < h.size() && h[j] == '"') {
            ++j;
            while (j < h.size() && h[j] != '"') {
                if (h[j] == '\\' && j + 1 < h.size()) ++j;
                value += h[j++];
            }
            i = h.find(';', j);
        } else {
            const auto end = h.find(';', j);
            value = trim(std::string_view(h).substr(j, end == std::string::npos ? std::string::npos : end - j));
            i = end;
        }
        if (!name.empty() && !params.contains(name)) params.emplace(name, std::move(value));
    }
    if (auto star = params.find("filename*"); star != params.end()) {
        const auto sep = star->second.find("''");
        if (sep != std::string::npos) {
            std::string second = star->second.substr(sep + 2);
            if (const auto more = second.find("''"); more != std::string::npos) second.resize(more);
            // A value that does not decode is kept as it came.
            std::string decoded;
            bool ok = true;
            for (std::size_t k = 0; k < second.size() && ok; ++k) {
                if (second[k] != '%') {
                    decoded += second[k];
                    continue;
                }
                const auto hex = [&](std::size_t at) { return at < second.size() && std::isxdigit(static_cast<unsigned char>(second[at])); };
                ok = hex(k + 1) && hex(k + 2);
                if (ok) decoded += static_cast<char>(std::stoi(second.substr(k + 1, 2), nullptr, 16));
                k += 2;
            }
            return ok && isValidUtf8(decoded) ? decoded : second;
        }
    }
    if (auto plain = params.find("filename"); plain != params.end()) return plain->second;
    return std::nullopt;
}

// ---- Cancellation ----

struct CancelToken::State {
    bool cancelled = false;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::function<void()>> listeners;
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    if (s_->cancelled) return;
    s_->cancelled = true;
    auto listeners = std::move(s_->listeners);
    s_->listeners.clear();
    for (auto& [id, f] : listeners) f();
}

bool CancelToken::cancelled() const { return s_->cancelled; }

std::uint64_t CancelToken::onCancel(std::function<void()> f) const {
    if (s_->cancelled) {
        f();
        return 0;
    }
    const auto id = s_->next++;
    s_->listeners.emplace(id, std::move(f));
    return id;
}

void CancelToken::forget(std::uint64_t id) const { s_->listeners.erase(id); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string want = Lower(std::string(name));
    for (const auto& [k, v] : headers)
        if (k == want) return v;
    return std::nullopt;
}

// ---- The client ----

namespace {

constexpr qint64 kReadBuffer = 1 << 20;

QNetworkProxy ProxyOf(const RouteStep& step) {
    QNetworkProxy proxy(QNetworkProxy::HttpProxy, QString::fromStdString(step.host), static_cast<quint16>(step.port),
                        QString::fromStdString(step.user), QString::fromStdString(step.password));
    // Sent with the first CONNECT: the core's inbounds close a tunnel request that arrives
    // without credentials, and Qt would not ask again on a new connection.
    if (!step.user.empty() || !step.password.empty())
        proxy.setRawHeader("Proxy-Authorization",
                           "Basic " + QByteArray::fromStdString(step.user + ":" + step.password).toBase64());
    return proxy;
}

// Managers retired while `closeAll` runs, which deletes them once its aborts are over; else null.
// Touched on the loop's thread only, as every client is.
std::vector<QPointer<QNetworkAccessManager>>* retiring = nullptr;

// Through the loop: the last owner may go inside a reply's signal.
void Retire(QNetworkAccessManager*& nam) {
    if (nam == nullptr) return;
    if (retiring != nullptr) {
        retiring->emplace_back(nam);
    } else {
        nam->deleteLater();
    }
    nam = nullptr;
}

// One access manager: the connections of one route step.
struct Pool {
    QNetworkAccessManager* nam = nullptr;
    int inFlight = 0;
    Clock::TimerId idle = 0;
    bool retired = false;
    ~Pool() { Retire(nam); }
};

HttpError::Kind KindOf(QNetworkReply::NetworkError e) {
    switch (e) {
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
        case QNetworkReply::UnknownProxyError:
            return HttpError::Kind::proxy;
        case QNetworkReply::SslHandshakeFailedError:
            return HttpError::Kind::tls;
        case QNetworkReply::TimeoutError:
            return HttpError::Kind::timeout;
        case QNetworkReply::OperationCanceledError:
            return HttpError::Kind::cancelled;
        default:
            return HttpError::Kind::network;
    }
}

// Qt's error texts name the whole address; keep its origin only.
std::string RedactedError(QNetworkReply* reply, const std::string& address) {
    QString text = reply->errorString();
    const QUrl url = reply->url();
    const QString origin = QString::fromStdString(redactAddress(address));
    for (const QString& form : {url.toString(QUrl::FullyEncoded), url.toString(), url.toDisplayString(),
                                QString::fromStdString(address)})
        if (!form.isEmpty()) text.replace(form, origin);
    // Anything still holding the path or query goes whole.
    const QString path = url.path(QUrl::FullyEncoded), query = url.query(QUrl::FullyEncoded);
    if ((path.size() > 1 && text.contains(path)) || (!query.isEmpty() && text.contains(query)))
        return "request to " + origin.toStdString() + " failed";
    return text.toStdString();
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
    HttpClientOptions options;
    Clock* clock = nullptr;
    QList<QSslCertificate> roots;
    std::map<std::string, std::shared_ptr<Pool>> pools;
    std::set<QNetworkReply*> live;

    // Every client of the process, touched on the loop's thread only, for `closeAll`.
    static std::set<Impl*>& all() {
        static auto* clients = new std::set<Impl*>();
        return *clients;
    }

    // Statics and suspended coroutines keep clients past the application object, and with them
    // their managers' threads, which would then start host lookups that Qt can no longer serve.
    // The clients end while the loop's end is announced instead, in every host.
    static void closeAllOnQuit() {
        static auto* watched = new QPointer<QCoreApplication>();
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr || *watched == app) return;
        *watched = app;
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { DorvaneHttpOverrides::closeAll(); });
    }

    Impl() { all().insert(this); }
    ~Impl() { all().erase(this); }

    std::shared_ptr<Pool> slotFor(const RouteStep& step) {
        const std::string key = step.text();
        auto& pool = pools[key];
        if (!pool) {
            closeAllOnQuit();
            pool = std::make_shared<Pool>();
            pool->nam = new QNetworkAccessManager();
            pool->nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
            pool->nam->setProxy(step.direct ? QNetworkProxy(QNetworkProxy::NoProxy) : ProxyOf(step));
        }
        if (pool->idle != 0) {
            clock->cancel(pool->idle);
            pool->idle = 0;
        }
        return pool;
    }

    void released(const std::shared_ptr<Pool>& pool) {
        if (--pool->inFlight > 0) return;
        if (pool->retired) {
            Retire(pool->nam);
            return;
        }
        std::weak_ptr<Pool> weak = pool;
        pool->idle = clock->schedule(options.idleTimeout, [weak] {
            if (auto s = weak.lock(); s && s->nam != nullptr) {
                s->idle = 0;
                s->nam->clearConnectionCache();
            }
        });
    }

    void abortLive() {
        const auto replies = live;
        for (QNetworkReply* r : replies)
            if (live.contains(r)) r->abort();
    }

    void reset() {
        // Under `closeAll` no exchange keeps its manager.
        if (retiring != nullptr) abortLive();
        for (auto& [key, pool] : pools) {
            if (pool->idle != 0) clock->cancel(pool->idle);
            pool->idle = 0;
            pool->retired = true;
            // A reply that its abort left running goes with its manager.
            if (pool->inFlight == 0 || retiring != nullptr) Retire(pool->nam);
        }
        pools.clear();
        if (retiring != nullptr) live.clear();
    }

    void close() {
        abortLive();
        reset();
    }

    // Shared, so that the caller moves the body out instead of copying it from the Deferred.
    Deferred<std::shared_ptr<HttpResponse>> exchange(const RouteStep& step, const HttpRequest& r, Duration limit);
};

Deferred<std::shared_ptr<HttpResponse>> HttpClient::Impl::exchange(const RouteStep& step, const HttpRequest& r,
                                                                  Duration limit) {
    Deferred<std::shared_ptr<HttpResponse>> out;
    const QUrl url(QString::fromStdString(r.address));
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != "http" && url.scheme() != "https")) {
        out.fail(std::make_exception_ptr(HttpError(HttpError::Kind::network, "invalid address " + redactAddress(r.address))));
        return out;
    }
    if (retiring != nullptr || (r.cancel && r.cancel->cancelled())) {
        out.fail(std::make_exception_ptr(HttpError(HttpError::Kind::cancelled, "cancelled")));
        return out;
    }
    auto pool = slotFor(step);
    QNetworkRequest q(url);
    q.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // HTTP/2 over a proxy tunnel never gets its request out in this Qt; HTTP/1.1 serves these
    // small exchanges as well.
    q.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    bool hasAgent = false;
    for (const auto& [k, v] : r.headers) {
        hasAgent = hasAgent || Lower(k) == "user-agent";
        q.setRawHeader(QByteArray::fromStdString(k), QByteArray::fromStdString(v));
    }
    if (!hasAgent && options.userAgent) q.setRawHeader("User-Agent", QByteArray::fromStdString(options.userAgent()));
    if (r.closeConnection) q.setRawHeader("Connection", "close");
    if (!roots.isEmpty()) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setCaCertificates(roots);
        q.setSslConfiguration(conf);
    }
    ++pool->inFlight;
    QNetworkReply* reply =
        pool->nam->sendCustomRequest(q, QByteArray::fromStdString(r.method), QByteArray::fromStdString(r.body));
    live.insert(reply);
    // Qt would otherwise hold a whole answer that arrives faster than it is read, beside the body.
    reply->setReadBufferSize(kReadBuffer);

    struct Ctx {
        std::string body;
        std::optional<HttpError> failure;
        Clock::TimerId total = 0, connect = 0;
        std::uint64_t cancelId = 0;
        bool done = false;
    };
    auto ctx = std::make_shared<Ctx>();
    const std::string origin = redactAddress(r.address);
    const std::int64_t cap = r.maxBody;
    // A timer or a token may outlive a reply that went with its manager (`closeAll`).
    auto abortWith = [reply = QPointer<QNetworkReply>(reply), ctx](HttpError::Kind kind,
                                                                   std::string message) {
        if (ctx->done || reply.isNull()) return;
        if (!ctx->failure) ctx->failure.emplace(kind, message);
        reply->abort();
    };
    if (limit > Duration::zero())
        ctx->total = clock->schedule(limit, [abortWith, origin] {
            abortWith(HttpError::Kind::timeout, "request to " + origin + " timed out");
        });
    if (r.connectTimeout > Duration::zero()) {
        const Duration connectLimit = r.connectTimeout;
        Clock* c = clock;
        QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply, [=] {
            if (ctx->done || ctx->connect != 0) return;
            ctx->connect = c->schedule(connectLimit, [abortWith, origin] {
                abortWith(HttpError::Kind::connectTimeout, "connecting to " + origin + " timed out");
            });
        });
        // This Qt does not always emit requestSent; a finished handshake or the first answer
        // bytes show the connection is up as well.
        auto connected = [=] {
            if (ctx->connect != 0) c->cancel(ctx->connect);
            ctx->connect = 0;
        };
        QObject::connect(reply, &QNetworkReply::requestSent, reply, connected);
        QObject::connect(reply, &QNetworkReply::encrypted, reply, connected);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, connected);
    }
    DorvaneHttpOverrides::watch(reply);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, ctx, abortWith, cap, origin] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > cap) {
            abortWith(HttpError::Kind::tooLarge, "answer of " + origin + " exceeds " + std::to_string(cap) + " bytes");
        } else if (length.isValid() && length.toLongLong() > 0) {
            // A known length is read into one buffer, without growing it on the way.
            ctx->body.reserve(static_cast<std::size_t>(length.toLongLong()));
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, ctx, abortWith, cap, origin] {
        // Straight into the body, without a buffer of its own for each chunk.
        const qint64 available = reply->bytesAvailable();
        if (available <= 0) return;
        if (static_cast<std::int64_t>(ctx->body.size()) + available > cap) {
            abortWith(HttpError::Kind::tooLarge, "answer of " + origin + " exceeds " + std::to_string(cap) + " bytes");
            return;
        }
        const std::size_t at = ctx->body.size();
        ctx->body.resize(at + static_cast<std::size_t>(available));
        const qint64 got = reply->read(ctx->body.data() + at, available);
        ctx->body.resize(at + static_cast<std::size_t>(got > 0 ? got : 0));
    });
    std::weak_ptr<Impl> weak = weak_from_this();
    Clock* c = clock;
    std::optional<CancelToken> token = r.cancel;
    const std::string address = r.address;
    QObject::connect(reply, &QNetworkReply::finished, reply, [=]() mutable {
        if (ctx->done) return;
        if (ctx->total != 0) c->cancel(ctx->total);
        if (ctx->connect != 0) c->cancel(ctx->connect);
        if (token && ctx->cancelId != 0) token->forget(ctx->cancelId);
        if (auto self = weak.lock()) {
            self->live.erase(reply);
            self->released(pool);
        }
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!ctx->failure && status.isValid()) {
            const QByteArray rest = reply->readAll();
            if (static_cast<std::int64_t>(ctx->body.size() + rest.size()) > cap)
                ctx->failure.emplace(HttpError::Kind::tooLarge,
                                     "answer of " + origin + " exceeds " + std::to_string(cap) + " bytes");
            ctx->body.append(rest.constData(), static_cast<std::size_t>(rest.size()));
        }
        ctx->done = true;
        if (ctx->failure) {
            out.fail(std::make_exception_ptr(*ctx->failure));
            return;
        }
        if (!status.isValid()) {
            out.fail(std::make_exception_ptr(HttpError(KindOf(reply->error()), RedactedError(reply, address))));
            return;
        }
        HttpResponse response;
        response.status = status.toInt();
        response.body = std::move(ctx->body);
        for (const auto& [k, v] : reply->rawHeaderPairs())
            response.headers.emplace_back(Lower(k.toStdString()), v.toStdString());
        out.complete(std::make_shared<HttpResponse>(std::move(response)));
    });
    if (token) ctx->cancelId = token->onCancel([abortWith] { abortWith(HttpError::Kind::cancelled, "cancelled"); });
    return out;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->clock = impl_->options.clock != nullptr ? impl_->options.clock : &systemClock();
    if (!impl_->options.trustedRootsPem.empty())
        impl_->roots = QSslCertificate::fromData(QByteArray::fromStdString(impl_->options.trustedRootsPem));
}

HttpClient::~HttpClient() { impl_->close(); }

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
    auto impl = impl_;
    const std::string route = impl->options.findProxy ? impl->options.findProxy(request.address)
                                                      : findProxyForReader(DorvaneHttpOverrides::reader(), request.address);
    const auto steps = parseRoute(route);
    const TimePoint start = impl->clock->now();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Duration limit{};
        if (request.timeout > Duration::zero()) {
            limit = request.timeout - (impl->clock->now() - start);
            if (limit <= Duration::zero())
                throw HttpError(HttpError::Kind::timeout, "request to " + redactAddress(request.address) + " timed out");
        }
        bool fallBack = false;
        try {
            const std::shared_ptr<HttpResponse> answer = co_await impl->exchange(steps[i], request, limit);
            co_return std::move(*answer);
        } catch (const HttpError& e) {
            // A proxy that cannot be reached, or that holds the connection without ever letting
            // the request through, gives way to the next step of the route.
            const bool proxyFailed = e.kind() == HttpError::Kind::proxy ||
                                     (e.kind() == HttpError::Kind::connectTimeout && !steps[i].direct);
            if (!proxyFailed || i + 1 == steps.size()) throw;
            fallBack = true;
        }
        if (!fallBack) break;
    }
    throw HttpError(HttpError::Kind::network, "no route");
}

void HttpClient::reset() { impl_->reset(); }
void HttpClient::close() { impl_->close(); }
std::size_t HttpClient::managerCount() const { return impl_->pools.size(); }

void DorvaneHttpOverrides::install(RoutingReader reader) {
    delete installedReader;
    installedReader = new RoutingReader(std::move(reader));
}

void DorvaneHttpOverrides::uninstall() {
    delete installedReader;
    installedReader = nullptr;
}

const RoutingReader* DorvaneHttpOverrides::reader() { return installedReader; }

void DorvaneHttpOverrides::closeAll() {
    if (retiring != nullptr) return;
    // Callers that an abort resumes may drop clients (their managers are retired here too) or
    // start exchanges, which fail at once.
    std::vector<QPointer<QNetworkAccessManager>> retired;
    retiring = &retired;
    std::vector<std::shared_ptr<HttpClient::Impl>> clients;
    for (HttpClient::Impl* c : HttpClient::Impl::all()) clients.push_back(c->shared_from_this());
    for (const auto& c : clients) c->close();
    clients.clear();
    retiring = nullptr;
    // Not through the loop, which has ended: deleting a manager ends its thread now.
    for (const auto& nam : retired) delete nam.data();
}

std::unique_ptr<HttpClient> DorvaneHttpOverrides::createHttpClient(HttpClientOptions options) {
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(options)));
}

namespace {

// The first step of the app's rule for each request's address.
class RuleProxyFactory : public QNetworkProxyFactory {
  public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        const auto steps = parseRoute(findProxyForReader(DorvaneHttpOverrides::reader(), query.url().toString().toStdString()));
        if (steps.empty() || steps[0].direct) return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return {ProxyOf(steps[0])};
    }
};

}  // namespace

QNetworkAccessManager* DorvaneHttpOverrides::createNetworkAccessManager() {
    auto* nam = new QNetworkAccessManager();
    nam->setProxyFactory(new RuleProxyFactory());
    return nam;
}

void DorvaneHttpOverrides::watch(QNetworkReply* reply) {
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        const QUrl url = reply->url();
        QString issuer;
        for (const QSslError& e : errors)
            if (!e.certificate().isNull()) {
                issuer = e.certificate().issuerDisplayName();
                break;
            }
        if (allowBadCertificateForReader(DorvaneHttpOverrides::reader(), issuer.toStdString(), url.host().toStdString(),
                                         url.port(url.scheme() == "https" ? 443 : 80)))
            reply->ignoreSslErrors();
    });
}

}  // namespace app::common::net
