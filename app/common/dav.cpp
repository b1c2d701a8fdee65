/*
 * Keeps a backup archive on a WebDAV server: a client offers ping, backup and restore on top of a
 * transport that speaks HTTP through Qt. Each transport call becomes one operation, which may take
 * several requests: send sets it up, attempt issues a request, and finished either settles the
 * promise or calls attempt again after a challenge or a redirect. The operations of a transport
 * share its Digest challenge and nonce count, so a challenge learnt by one serves the next.
 * Failures travel inside the returned futures, and only ping turns them into false. A replacement
 * network has to be set before the transport is built, because it is read at construction.
 */
#include "app/common/dav.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/common/ids.h"
#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/common/strings.h"
#include "app/enum/errors.h"

namespace app::common {

namespace {

constexpr int kConnectTimeoutMs = 8000;
// Qt has one inactivity limit for a whole transfer; it serves as both the send and the receive
// time-out.
constexpr int kTransferTimeoutMs = 60000;
constexpr int kMaxRedirectAttempt = 5;

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of UTF-8 text can be where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toStdString(); }

std::string Hex(std::string_view bytes) {
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toHex().toStdString();
}

int DefaultPort(const QUrl& url) { return url.port(url.scheme() == "https" ? 443 : 80); }

bool SameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && DefaultPort(a) == DefaultPort(b);
}

std::string Message(const std::string& method, const std::string& path, std::optional<int> code,
                    const std::optional<std::string>& reason) {
    std::string status;
    if (code) status = std::to_string(*code);
    std::string trimmed = reason ? trim(*reason) : std::string();
    // A blank reason is dropped after trimming, so the text ends in "404 Not Found", in "404"
    // alone, or in "no response" when there is neither code nor reason.
    if (!trimmed.empty()) status += (status.empty() ? "" : " ") + trimmed;
    return "WebDAV " + method + " " + path + " failed: " + (status.empty() ? "no response" : status);
}

}  // namespace

// The base class is initialised first, so the message is built from the arguments before the
// member initialisers move them away.
DAVException::DAVException(std::string method, std::string path, std::optional<int> statusCode,
                           std::optional<std::string> statusMessage)
    : std::runtime_error(Message(method, path, statusCode, statusMessage)),
      method_(std::move(method)),
      path_(std::move(path)),
      statusCode_(statusCode),
      statusMessage_(std::move(statusMessage)) {}

// Searches a lower-cased copy but cuts the parameters from the original text, because nonce, realm
// and opaque must go back with their case unchanged. Yields nothing without the word "digest",
// without a nonce, or for a named algorithm other than MD5. The caller then tries the next header
// value.
std::optional<DigestChallenge> DigestChallenge::parse(std::string_view headerValue) {
    const std::string lower = Lower(headerValue);
    const auto at = lower.find("digest");
    if (at == std::string::npos) return std::nullopt;
    const std::string rest(headerValue.substr(at + 6));
    // Group 2 is a quoted value, which may contain commas; group 3 is a bare one, which ends at a
    // comma or blank. From qop="auth,auth-int", algorithm=MD5 come the values "auth,auth-int" and
    // "MD5". A name given twice keeps its last value.
    static const std::regex param(R"re((\w+)\s*=\s*(?:"([^"]*)"|([^\s,]*)))re");
    std::map<std::string, std::string> params;
    for (std::sregex_iterator it(rest.begin(), rest.end(), param), end; it != end; ++it) {
        const auto& m = *it;
        params[Lower(m[1].str())] = m[2].matched ? m[2].str() : m[3].str();
    }
    auto take = [&params](const char* name) -> std::optional<std::string> {
        auto it = params.find(name);
        if (it == params.end()) return std::nullopt;
        return it->second;
    };
    DigestChallenge c;
    auto nonce = take("nonce");
    if (!nonce) return std::nullopt;
    c.nonce = *nonce;
    c.algorithm = take("algorithm");
    if (c.algorithm && Lower(*c.algorithm) != "md5") return std::nullopt;
    if (auto qop = take("qop")) {
        std::stringstream items(*qop);
        for (std::string item; std::getline(items, item, ',');) {
            // The server may offer a list such as "auth-int,auth"; "auth" is the one kind
            // authorize computes with the nonce count.
            if (Lower(trim(item)) == "auth") c.qop = "auth";
        }
    }
    c.realm = take("realm").value_or("");
    c.opaque = take("opaque");
    return c;
}

// Builds the Authorization value from two hashes, one over user, realm and password and one over
// method and target, joined with the nonce. The server repeats the calculation, so method and
// address must be those of the request really sent. A caller that passes its own cnonce gets the
// same header for the same input.
std::string DigestChallenge::authorize(std::string_view method, std::uint32_t nonceCount,
                                       std::string_view password, std::string_view address,
                                       std::string_view user, std::optional<std::string> cnonce) const {
    // Path and query stay percent-encoded, because the hashed target has to match the one on the
    // request line character for character.
    const QUrl url = QUrl::fromEncoded(QByteArray(address.data(), static_cast<qsizetype>(address.size())));
    std::string target = S(url.path(QUrl::FullyEncoded));
    if (url.hasQuery()) target += "?" + S(url.query(QUrl::FullyEncoded));
    const std::string ha1 = toMd5(std::string(user) + ":" + realm + ":" + std::string(password));
    const std::string ha2 = toMd5(std::string(method) + ":" + target);
    char nc[9];
    // Eight hexadecimal digits and the closing zero fill the buffer exactly: count 1 becomes
    // "00000001". The same text goes into the hash and the nc field, which must agree.
    std::snprintf(nc, sizeof nc, "%08x", nonceCount);
    if (!cnonce) cnonce = Hex(secureRandomBytes(8));
    const std::string response =
        qop ? toMd5(ha1 + ":" + nonce + ":" + nc + ":" + *cnonce + ":" + *qop + ":" + ha2)
            : toMd5(ha1 + ":" + nonce + ":" + ha2);
    auto quoted = [](const char* name, const std::string& value) {
        return std::string(name) + "=\"" + value + "\"";
    };
    std::vector<std::string> parts = {quoted("username", std::string(user)), quoted("realm", realm),
                                      quoted("nonce", nonce), quoted("uri", target),
                                      quoted("response", response)};
    if (algorithm) parts.push_back("algorithm=" + *algorithm);
    if (opaque) parts.push_back(quoted("opaque", *opaque));
    if (qop) {
        parts.push_back("qop=" + *qop);
        parts.push_back(std::string("nc=") + nc);
        parts.push_back(quoted("cnonce", *cnonce));
    }
    std::string header = "Digest ";
    for (std::size_t i = 0; i < parts.size(); ++i) header += (i ? ", " : "") + parts[i];
    return header;
}

namespace {

struct Response {
    int status = 0;
    QByteArray body;
};

// One operation: its requests, redirects and the retry after a challenge.
struct Operation {
    QByteArray method;
    std::string path;
    std::vector<int> accepted;
    QByteArray body;
    QByteArray contentType;
    // origin stays at the first address and decides whether credentials may be sent; current moves
    // along with each redirect.
    QUrl origin, current;
    // Counts redirects and the retry after a challenge together, so an operation that was
    // challenged first has four redirects left instead of five.
    int attempt = 0;
    bool retried = false;
    std::shared_ptr<QPromise<Response>> promise = std::make_shared<QPromise<Response>>();
};

}  // namespace

namespace {
DAVNetwork& Network() {
    // Created on first use and never deleted, so it still exists for code that runs while static
    // objects are being destroyed.
    static auto* network = new DAVNetwork();
    return *network;
}
}  // namespace

void setDAVNetwork(DAVNetwork network) { Network() = std::move(network); }

// Must be owned by a shared_ptr, because attempt calls shared_from_this. Each reply's handler
// holds such a reference, so a request under way completes even when the DAVTransport that started
// it is gone.
struct DAVTransport::Impl : std::enable_shared_from_this<Impl> {
    std::string user, password;
    QUrl base;
    // Deleted through the event loop: the last owner of the transport may go inside a reply's
    // signal, while the manager is still emitting it. Null once the application ended its loop.
    QPointer<QNetworkAccessManager> nam =
        Network().manager ? Network().manager() : new QNetworkAccessManager();
    std::function<void(QNetworkReply*)> watch = Network().watch;
    // The challenge and the count are touched on the transport's thread only.
    std::optional<DigestChallenge> challenge;
    // Number of Digest headers made with the current nonce. It goes up before each use, so the
    // first one carries 1.
    std::uint32_t nonceCount = 0;
    // The context of the end-of-loop handler, which goes with the transport.
    QObject context;

    // An operation left waiting keeps its transport past the application object, and the
    // manager's thread must not outlive it: when the loop ends the replies are aborted (their
    // operations fail) and the manager goes at once; later requests fail without it.
    Impl() {
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, &context, [this] {
                QPointer<QNetworkAccessManager> ending = nam;
                // Cleared before the replies are aborted: their handlers may run inside abort()
                // and start a new request, which then fails in attempt instead of using a manager
                // about to be deleted.
                nam = nullptr;
                if (!ending) return;
                for (QNetworkReply* r : ending->findChildren<QNetworkReply*>()) r->abort();
                delete ending.data();
            });
    }
    ~Impl() {
        if (nam) nam->deleteLater();
    }

    std::string resolve(std::string_view path, bool asCollection) const {
        QStringList segments;
        for (const QString& s : base.path(QUrl::FullyDecoded).split('/', Qt::SkipEmptyParts)) segments << s;
        for (const QString& s : Q(path).split('/', Qt::SkipEmptyParts)) segments << s;
        if (asCollection) segments << QString();
        QByteArray encoded;
        for (const QString& s : segments) encoded += "/" + QUrl::toPercentEncoding(s, "!$&'()*+,;=:@");
        QUrl url;
        url.setScheme(base.scheme());
        url.setHost(base.host());
        if (base.port() != -1) url.setPort(base.port());
        url.setPath(QString::fromLatin1(encoded), QUrl::TolerantMode);
        return url.toEncoded().toStdString();
    }

    std::optional<QByteArray> authorization(const QByteArray& method, const QUrl& current,
                                            const QUrl& origin) {
        // Checked before anything else, so a redirect to another host, port or scheme is followed
        // without the user's credentials.
        if (!SameOrigin(current, origin)) return std::nullopt;
        if (user.empty() && password.empty()) return std::nullopt;
        // Until a Digest challenge has been adopted, requests carry Basic credentials from the
        // start, without waiting for a 401.
        if (!challenge) return "Basic " + Q(user + ":" + password).toUtf8().toBase64();
        ++nonceCount;
        const std::string header = challenge->authorize(method.toStdString(), nonceCount, password,
                                                        current.toEncoded().toStdString(), user);
        return QByteArray::fromStdString(header);
    }

    bool adoptChallenge(QNetworkReply* reply) {
        for (const auto& [name, value] : reply->rawHeaderPairs()) {
            if (name.toLower() != "www-authenticate") continue;
            // Several values of the header may arrive joined into one.
            for (const QByteArray& one : value.split('\n')) {
                if (auto c = DigestChallenge::parse(one.toStdString())) {
                    challenge = std::move(*c);
                    // The count belongs to the nonce, so a new nonce starts it again.
                    nonceCount = 0;
                    return true;
                }
            }
        }
        return false;
    }

    QFuture<Response> send(QByteArray method, std::string path, std::vector<int> accepted,
                           QByteArray body = {}, bool asCollection = false, QByteArray contentType = {}) {
        auto op = std::make_shared<Operation>();
        op->method = std::move(method);
        op->path = std::move(path);
        op->accepted = std::move(accepted);
        op->body = std::move(body);
        op->contentType = std::move(contentType);
        op->origin = QUrl::fromEncoded(QByteArray::fromStdString(resolve(op->path, asCollection)));
        op->current = op->origin;
        op->promise->start();
        // The future is taken before the first attempt, which may settle the operation at once
        // when the manager is gone.
        QFuture<Response> result = op->promise->future();
        attempt(op);
        return result;
    }

    void fail(const std::shared_ptr<Operation>& op, std::exception_ptr error) {
        // The exception has to be stored before finish(), since a finished promise takes no more
        // outcomes.
        op->promise->setException(error);
        op->promise->finish();
    }

    // Sends one request for the operation's current address. It also serves repeats, with the same
    // method and body but a freshly computed Authorization header, since address, nonce or count
    // may have changed.
    void attempt(const std::shared_ptr<Operation>& op) {
        if (!nam) return fail(op, std::make_exception_ptr(HttpClientError("the application has ended")));
        QNetworkRequest request(op->current);
        // Redirects come back to finished, where they are counted and the new address is checked
        // against the origin. Qt would otherwise follow them by itself.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(kTransferTimeoutMs);
        if (!op->contentType.isEmpty()) request.setRawHeader("content-type", op->contentType);
        if (auto auth = authorization(op->method, op->current, op->origin))
            request.setRawHeader("authorization", *auth);
        // A PUT passes its body even when that is empty, so an empty file is still uploaded as
        // zero bytes.
        QNetworkReply* reply = op->body.isEmpty() && op->method != "PUT"
                                   ? nam->sendCustomRequest(request, op->method)
                                   : nam->sendCustomRequest(request, op->method, op->body);
        if (watch) watch(reply);

        // Qt has no connect time-out of its own: until the request is on its way, 8 s at most.
        auto* connectTimer = new QTimer(reply);
        connectTimer->setSingleShot(true);
        // Shared by the timer and the finished handler, both of which run after this function has
        // returned. It tells a connection time-out from other aborts, whose text comes from the
        // reply.
        auto connectTimedOut = std::make_shared<bool>(false);
        QObject::connect(connectTimer, &QTimer::timeout, reply, [reply, connectTimedOut] {
            *connectTimedOut = true;
            reply->abort();
        });
        // Whichever of the three signals comes first stops the timer; from then on only the
        // transfer time-out applies.
        auto connected = [connectTimer] { connectTimer->stop(); };
        QObject::connect(reply, &QNetworkReply::requestSent, connectTimer, connected);
        QObject::connect(reply, &QNetworkReply::uploadProgress, connectTimer, connected);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, connectTimer, connected);
        connectTimer->start(kConnectTimeoutMs);

        QObject::connect(reply, &QNetworkReply::finished, reply,
                         [self = shared_from_this(), op, reply, connectTimedOut] {
                             // Deletion waits for the event loop, because the reply is still
                             // emitting its signal and is read in the next call. The timer is its
                             // child and goes with it.
                             reply->deleteLater();
                             self->finished(op, reply, *connectTimedOut);
                         });
    }

    // The order of the checks matters: an accepted status wins, then comes one retry for a
    // challenge, then a redirect, and what is left becomes a DAVException.
    void finished(const std::shared_ptr<Operation>& op, QNetworkReply* reply, bool connectTimedOut) {
        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Without a status no HTTP answer came, so the failure is an HttpClientError and not a
        // DAVException with a code.
        if (!statusAttribute.isValid()) {
            const std::string text = connectTimedOut ? "connection timed out" : S(reply->errorString());
            return fail(op, std::make_exception_ptr(HttpClientError(text)));
        }
        const int status = statusAttribute.toInt();
        if (std::find(op->accepted.begin(), op->accepted.end(), status) != op->accepted.end()) {
            op->promise->addResult(Response{status, reply->readAll()});
            op->promise->finish();
            return;
        }
        // One retry only: a wrong password would be answered with 401 again and again. A 401
        // without a usable Digest challenge falls through to the exception below.
        if (status == 401 && !op->retried && adoptChallenge(reply)) {
            op->retried = true;
            ++op->attempt;
            return attempt(op);
        }
        static constexpr int kRedirects[] = {301, 302, 303, 307, 308};
        if (std::find(std::begin(kRedirects), std::end(kRedirects), status) != std::end(kRedirects) &&
            op->attempt < kMaxRedirectAttempt) {
            const QByteArray location = reply->rawHeader("location");
            const QUrl reference(QString::fromUtf8(location), QUrl::StrictMode);
            if (!location.isEmpty() && reference.isValid()) {
                op->current = op->current.resolved(reference);
                ++op->attempt;
                return attempt(op);
            }
        }
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        std::optional<std::string> message;
        if (!reason.isNull()) message = S(reason);
        fail(op, std::make_exception_ptr(DAVException(op->method.toStdString(), op->path, status, message)));
    }
};

DAVTransport::DAVTransport(std::string user, std::string password, std::string_view address)
    : impl_(std::make_shared<Impl>()) {
    impl_->user = std::move(user);
    impl_->password = std::move(password);
    // Strict parsing refuses a malformed address instead of repairing it, and an empty one counts
    // as invalid too. The constructor then throws, so no request is made with such a base.
    impl_->base = QUrl(Q(trim(address)), QUrl::StrictMode);
    if (!impl_->base.isValid()) throw enums::FormatError(S(impl_->base.errorString()));
}

DAVTransport::~DAVTransport() = default;

std::string DAVTransport::resolve(std::string_view path, bool asCollection) const {
    return impl_->resolve(path, asCollection);
}

namespace {

QFuture<void> Done(QFuture<Response> f) {
    // Drops the response but not a failure: the continuation is skipped and the exception passes
    // to the returned future.
    return f.then([](Response) {});
}

}  // namespace

QFuture<void> DAVTransport::options() { return Done(impl_->send("OPTIONS", "/", {200, 204}, {}, true)); }

QFuture<void> DAVTransport::mkcol() {
    // 405 is the usual answer to MKCOL when the folder already exists, so accepting it lets each
    // backup make this call first.
    return Done(impl_->send("MKCOL", std::string(kRemoteFolder), {200, 201, 204, 405}, {}, true));
}

QFuture<void> DAVTransport::put(const std::string& path, std::string bytes) {
    return Done(impl_->send("PUT", path, {200, 201, 204}, QByteArray::fromStdString(bytes), false,
                            "application/octet-stream"));
}

QFuture<std::string> DAVTransport::get(const std::string& path) {
    return impl_->send("GET", path, {200}).then([](Response r) { return r.body.toStdString(); });
}

// Throws for an invalid address, as the transport does. The paths object is not owned and must
// outlive the client and a restore still under way.
DAVClient::DAVClient(const std::string& uri, const std::string& user, const std::string& password,
                     std::string fileName, AppPath* paths)
    : transport_(std::make_shared<DAVTransport>(user, password, uri)),
      remotePath_(std::string(DAVTransport::kRemoteFolder) + "/" + fileName),
      paths_(paths ? paths : &appPath()) {}

QFuture<bool> DAVClient::ping() {
    // Taking the finished future instead of its value makes this run after a failure too;
    // waitForFinished then rethrows the stored exception without blocking. Holding the transport
    // keeps it alive until then.
    return transport_->options().then(QCoreApplication::instance(), [t = transport_](QFuture<void> done) {
        try {
            done.waitForFinished();
            return true;
        } catch (const std::exception& e) {
            commonPrint.log("dav ping error " + compactError(e), enums::LogLevel::warning);
            return false;
        }
    });
}

// The archive is read, whole into memory, only after the remote folder is known to exist. A file
// that can't be opened makes the future fail instead of giving false.
QFuture<bool> DAVClient::backup(const std::filesystem::path& archive) {
    return transport_->mkcol()
        .then(QCoreApplication::instance(),
              [t = transport_, archive, remote = remotePath_] {
                  std::ifstream in(archive, std::ios::binary);
                  if (!in)
                      throw std::filesystem::filesystem_error(
                          "open", archive, std::make_error_code(std::errc::no_such_file_or_directory));
                  std::stringstream bytes;
                  bytes << in.rdbuf();
                  return t->put(remote, bytes.str());
              })
        .unwrap()
        .then([t = transport_] { return true; });
}

// The local backup file is written only after a complete answer with status 200, so a failed
// download leaves it untouched and its exception reaches the caller.
QFuture<bool> DAVClient::restore() {
    return transport_->get(remotePath_)
        .then(QCoreApplication::instance(), [t = transport_, paths = paths_](const std::string& bytes) {
            safeWriteAsBytes(paths->backupFilePath(), bytes);
            return true;
        });
}

}  // namespace app::common
