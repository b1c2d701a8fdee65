/*
 * Talks to a helper service over loopback HTTP and turns each raw answer into a typed result. A
 * request goes through _send, which opens one socket per exchange and feeds the arriving bytes to
 * a HelperAnswerReader; the finished HelperAnswer then goes to the ping, start or stop parser.
 * Transport failures travel inside the answer as status 0 with an error text, and the parsers turn
 * them into a readiness value or a HelperException. A ping needs the digest from the manifest
 * first, which the client keeps once it has read it. Results are handed over through Deferred
 * handlers on the Qt event loop.
 */
#include "app/core/desktop/helper_client.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <charconv>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/common/strings.h"

namespace app::core::desktop {

using common::commonPrint;
using common::Json;
using enums::LogLevel;

std::string_view NameOf(HelperReadiness r) {
    switch (r) {
        case HelperReadiness::ready:
            return "ready";
        case HelperReadiness::notReady:
            return "notReady";
        case HelperReadiness::manifestMissing:
            return "manifestMissing";
    }
    // Reached only by a value outside the enumerators. Without a default label, a compiler that
    // checks switches can point at a new enumerator that has no name here.
    return "";
}

namespace {

// Checks both the 64-digit digest and the 32-digit session id. Upper case is refused because these
// values are compared and sent as plain text.
bool IsLowerHex(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The body as a JSON object, or none.
std::optional<Json> _mapFrom(const std::string& body) {
    try {
        Json j = common::ParseJson(body);
        // Valid JSON of another kind, such as [1], ends like a parse error, so callers need only
        // test for a value.
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The helper's own error of a refused request, or "transportError".
HelperException MappedHttpError(const HelperAnswer& a, const std::string& operation) {
    // Status 0 means that no usable response was read, so there is no body to search and the text
    // comes from the transport's error.
    if (a.status != 0) {
        if (auto m = _mapFrom(a.body)) {
            auto code = m->find("code");
            auto message = m->find("message");
            // Both members must be strings. With code coreStopFailed and message m, the exception
            // carries exactly those; with one of them missing, the answer falls through to
            // transportError.
            if (code != m->end() && code->is_string() && message != m->end() && message->is_string()) {
                auto details = m->find("details");
                return HelperException(code->get<std::string>(), message->get<std::string>(),
                                       details != m->end() ? nlohmann::json(*details) : nlohmann::json());
            }
        }
    }
    const std::string text = a.status != 0 ? "HTTP " + std::to_string(a.status) : a.error;
    return HelperException("transportError", "Helper " + operation + " request failed", text);
}

// A 200 answer's object; fails for any other answer.
Json _responseMap(const HelperAnswer& a, const std::string& operation) {
    // Only 200 can carry a result. A 204 becomes unexpectedStatus, while 0, 409 or 500 go to
    // MappedHttpError, which prefers the code that the helper gave.
    if (a.status == 200) {
        if (auto m = _mapFrom(a.body)) return *m;
        throw HelperException("invalidResponse", "Helper returned an invalid " + operation + " response",
                              nlohmann::json(a.body));
    }
    if (a.status >= 200 && a.status < 300) {
        throw HelperException("unexpectedStatus",
                              "Helper " + operation + " returned HTTP " + std::to_string(a.status),
                              nlohmann::json(a.body));
    }
    throw MappedHttpError(a, operation);
}

std::string Header(const std::optional<std::string>& h) { return h ? *h : "null"; }

void Report(bool logFailure, const std::string& text) {
    if (logFailure) commonPrint.log(text, LogLevel::warning);
}

}  // namespace

std::filesystem::path CoreManifest::_defaultPath() {
    return common::appPath().bundleDirPath() / "manifest.json";
}

std::optional<std::string> CoreManifest::parseCoreSha256(std::string_view text) {
    try {
        const Json j = common::ParseJson(text);
        if (!j.is_object()) return std::nullopt;
        auto it = j.find("coreSha256");
        if (it == j.end() || !it->is_string()) return std::nullopt;
        std::string digest = it->get<std::string>();
        if (!IsLowerHex(digest, 64)) return std::nullopt;
        return digest;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> CoreManifest::readCoreSha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Room for one byte beyond the limit tells a file of exactly 65536 bytes, which is accepted,
    // from a larger one without asking for the file's size.
    std::string text(kMaxSize + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer leaves the stream in a failed state, so the count of bytes
    // read decides here and not the stream's state.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kMaxSize) return std::nullopt;
    text.resize(got);
    return parseCoreSha256(text);
}

HelperStartResponse _parseStartResponse(const HelperAnswer& answer, const std::string& sessionId) {
    const Json m = _responseMap(answer, "start");
    auto sid = m.find("sessionId");
    auto pid = m.find("pid");
    // Each type is checked before its value is read, as a get of the wrong type throws. The
    // unsigned test comes before the signed read because a value above the signed 64-bit range
    // would wrap. The pid 2147483647 passes; 2147483648, 0, -5 and 1.5 do not.
    const bool ok = sid != m.end() && sid->is_string() && sid->get<std::string>() == sessionId &&
                    pid != m.end() && pid->is_number_integer() &&
                    !(pid->is_number_unsigned() && pid->get<std::uint64_t>() > INT32_MAX) &&
                    pid->get<std::int64_t>() > 0 && pid->get<std::int64_t>() <= INT32_MAX;
    if (!ok)
        throw HelperException("invalidResponse", "Helper returned an invalid start response",
                              nlohmann::json(answer.body));
    return HelperStartResponse{sessionId, pid->get<std::int64_t>()};
}

HelperStopResponse _parseStopResponse(const HelperAnswer& answer, const std::string& sessionId) {
    // Declared outside the try because the iterators found after it point into this object.
    Json m;
    try {
        m = _responseMap(answer, "stop");
    } catch (const HelperException& e) {
        // A refusal names its reason: the helper runs another session, for instance.
        if (answer.status == 409) {
            if (auto body = _mapFrom(answer.body)) {
                auto reason = body->find("reason");
                if (reason != body->end() && reason->is_string()) {
                    // The reason takes the place of the code: a 409 with reason sessionMismatch is
                    // thrown as sessionMismatch, with the whole body as details.
                    throw HelperException(reason->get<std::string>(),
                                          "Helper refused to stop the requested Core session",
                                          nlohmann::json(*body));
                }
            }
        }
        // Without a string reason the first exception goes on unchanged, for instance
        // coreStopFailed from a 409 that has a code and a message.
        throw;
    }
    auto sid = m.find("sessionId");
    auto stopped = m.find("stopped");
    auto reason = m.find("reason");
    bool ok = sid != m.end() && sid->is_string() && sid->get<std::string>() == sessionId &&
              stopped != m.end() && stopped->is_boolean();
    // The two outcomes exclude each other: stopped true allows no reason or a null one, and
    // stopped false needs the reason notRunning. Anything else contradicts itself and is refused.
    if (ok && stopped->get<bool>()) ok = reason == m.end() || reason->is_null();
    if (ok && !stopped->get<bool>()) ok = reason != m.end() && reason->is_string() && *reason == "notRunning";
    if (!ok)
        throw HelperException("invalidResponse", "Helper returned an invalid stop response",
                              nlohmann::json(answer.body));
    return HelperStopResponse{stopped->get<bool>()};
}

// The head is parsed once, when its blank line arrives; bodyAt_ then marks where the body starts
// in the same buffer. Bytes fed after the end are ignored.
bool HelperAnswerReader::feed(std::string_view bytes) {
    if (done_) return true;
    buffer_.append(bytes);
    if (!bodyAt_) {
        const auto end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            // Tested while the blank line has not been found, so a peer that sends no end of the
            // head cannot make the buffer grow without limit.
            if (buffer_.size() > kMaxHead) fail("helper answer head is too large");
            return done_;
        }
        // A refused head has already called fail, which empties the buffer, so nothing may be
        // taken from the buffer after this.
        if (!head(std::string_view(buffer_).substr(0, end))) return true;
        bodyAt_ = end + 4;
    }
    const std::size_t have = buffer_.size() - *bodyAt_;
    // Counts all bytes after the head, so a body without a Content-Length is limited too: 1048576
    // bytes pass, one more fails.
    if (have > static_cast<std::size_t>(HelperClient::kMaxAnswer)) {
        fail("helper answer exceeds " + std::to_string(HelperClient::kMaxAnswer) + " bytes");
    } else if (length_ && have >= *length_) {
        // Bytes beyond the announced length are dropped: with a length of 5 and 7 bytes present,
        // the body is the first 5. A length of 0 completes as soon as the head is read.
        answer_.body = buffer_.substr(*bodyAt_, *length_);
        done_ = true;
    }
    return done_;
}

void HelperAnswerReader::close() {
    if (done_) return;
    // Without a Content-Length the end of the connection is what completes the body. With one,
    // reaching this point means that bytes are missing, and the answer is broken.
    if (bodyAt_ && !length_) {
        answer_.body = buffer_.substr(*bodyAt_);
        done_ = true;
    } else {
        fail("helper closed the connection before its answer was complete");
    }
}

// Replaces the whole answer, so the status returns to 0 even if a good head was read. Callers rely
// on this to tell a broken exchange from an HTTP status.
void HelperAnswerReader::fail(std::string error) {
    done_ = true;
    answer_ = HelperAnswer{};
    answer_.error = std::move(error);
    buffer_.clear();
}

bool HelperAnswerReader::head(std::string_view h) {
    const auto lineEnd = h.find("\r\n");
    const std::string_view status = h.substr(0, lineEnd);
    int code = 0;
    // In "HTTP/1.1 200" the minor version is at index 7, the space at 8 and the code at 9 to 11,
    // hence at least 12 characters, tested before any index is used. Fewer than three digits give
    // a number below 100, which the range refuses.
    if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ' ||
        std::from_chars(status.data() + 9, status.data() + 12, code).ec != std::errc() || code < 100 ||
        code > 599) {
        fail("helper answer is not HTTP");
        return false;
    }
    answer_.status = code;
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : h.substr(lineEnd + 2);
    while (!rest.empty()) {
        const auto e = rest.find("\r\n");
        const std::string_view line = rest.substr(0, e);
        // The head comes without its final blank line, so the last header has no line end and the
        // rest becomes empty.
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        // Header names do not depend on letter case. The cast to unsigned char is needed because
        // tolower is undefined for negative values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string value = common::trim(line.substr(colon + 1));
        if (name == "x-zelkvarnel-helper-protocol") answer_.protocol = value;
        // A chunked body mixes chunk sizes with the data, and this reader does not take them
        // apart, so the header is refused whatever its value.
        if (name == "transfer-encoding") {
            fail("helper answer uses an unsupported transfer encoding");
            return false;
        }
        if (name == "content-length") {
            std::size_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The number must fill the whole value: "12abc", "-1" and a number too large for the
            // type are all refused.
            if (value.empty() || ec != std::errc() || p != value.data() + value.size()) {
                fail("helper answer has an invalid length");
                return false;
            }
            // Refuses by the announced length, before the body has to arrive.
            if (n > static_cast<std::size_t>(HelperClient::kMaxAnswer)) {
                fail("helper answer exceeds " + std::to_string(HelperClient::kMaxAnswer) + " bytes");
                return false;
            }
            length_ = n;
        }
    }
    return true;
}

HelperReadiness _pingReadiness(const HelperAnswer& a, const std::filesystem::path& helperPath,
                               bool logFailure) {
    if (a.status == 0) {
        Report(logFailure, "helper ping failed: " + a.error);
        return HelperReadiness::notReady;
    }
    if (a.status == 200) {
        // The protocol is compared before the body is read as a path, since the body's meaning
        // depends on the protocol.
        if (a.protocol && *a.protocol == HelperClient::kProtocol) {
            const std::string reported(common::trim(a.body));
            // Compared exactly: another file of the same name in other letters is another helper here.
            if (!reported.empty() &&
                std::filesystem::path(reported).lexically_normal() == helperPath.lexically_normal())
                return HelperReadiness::ready;
            Report(logFailure, "helper executable path mismatch");
            return HelperReadiness::notReady;
        }
        Report(logFailure, "helper protocol mismatch: " + Header(a.protocol));
        return HelperReadiness::notReady;
    }
    // None of the answers from here on is ready; the branches choose only the logged text.
    if (a.status == 409) {
        const auto m = _mapFrom(a.body);
        // The test for the key comes first because operator[] on a const JSON object must not be
        // used with a missing key.
        if (m && m->contains("code") && (*m)["code"] == "coreSha256Mismatch") {
            Report(logFailure, "Helper Core SHA256 mismatch");
        } else if (a.protocol && *a.protocol == HelperClient::kProtocol) {
            Report(logFailure, "helper could not access the Core executable");
        } else {
            Report(logFailure,
                   "helper returned an unrecognized conflict (protocol " + Header(a.protocol) + ")");
        }
    } else {
        Report(logFailure, "helper ping returned HTTP " + std::to_string(a.status) + " (protocol " +
                               Header(a.protocol) + ")");
    }
    return HelperReadiness::notReady;
}

std::uint16_t HelperClient::defaultPort() {
    if (const char* v = std::getenv("ZELKVARNEL_HELPER_PORT")) {
        unsigned port = 0;
        const std::string_view s(v);
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
        // The whole text must be a number from 1 to 65535. The wider unsigned type lets 65536 be
        // seen and refused before the cast could turn it into 0.
        if (ec == std::errc() && p == s.data() + s.size() && port > 0 && port <= 65535)
            return static_cast<std::uint16_t>(port);
    }
    return kDefaultPort;
}

std::filesystem::path HelperClient::_defaultHelperPath() { return common::appPath().helperPath(); }

std::string HelperClient::_readBundledCoreSha256() { return CoreManifest::readCoreSha256().value_or(""); }

HelperClient::HelperClient() : HelperClient(Options{}) {}

HelperClient::HelperClient(Options options) : options_(std::move(options)) {}

HelperClient::~HelperClient() = default;

std::string HelperClient::_readCoreSha256Once() {
    if (!cachedDigest_.empty()) return cachedDigest_;
    std::string digest;
    // The reader comes from the options and may throw. An exception counts as no digest, so that
    // readiness can keep its promise not to fail.
    try {
        digest = options_.readCoreSha256();
    } catch (...) {
    }
    // Only a digest that was found is kept. A manifest that appears later is therefore picked up
    // by the next ping, while a change after the first success goes unnoticed.
    if (!digest.empty()) cachedDigest_ = digest;
    return digest;
}

namespace {

// One HTTP/1.1 exchange over a socket of its own: written once, read until the answer is whole.
// Written here rather than with QNetworkAccessManager, which sends a request again when an answer
// is broken: a start sent twice would start the core twice.
struct Exchange {
    QTcpSocket socket;
    HelperAnswerReader reader;
    Deferred<HelperAnswer> out;

    void finish(std::string error) {
        // An answer that is already whole is kept; the error text matters only when the exchange
        // ends early.
        if (!reader.done()) reader.fail(std::move(error));
        socket.abort();
        out.complete(reader.answer());
    }
    void read() {
        if (out.done()) return;
        const QByteArray bytes = socket.readAll();
        if (reader.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
            finish({});
    }
    void closed() {
        if (out.done()) return;
        // After close the reader is done either way, with a whole body or with its own error, so
        // finish needs no text.
        reader.close();
        finish({});
    }
};

}  // namespace

Deferred<HelperAnswer> HelperClient::_send(const std::string& method, const std::string& target,
                                           std::string body, std::chrono::milliseconds receiveTimeout,
                                           std::optional<std::chrono::milliseconds> deadline) {
    auto x = std::make_shared<Exchange>();
    Deferred<HelperAnswer> out = x->out;
    std::string request = method + " " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(options_.port) +
                          "\r\nConnection: close\r\n";
    if (method == "POST") {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    // Without this the socket would follow the application's proxy setting, and a loopback request
    // has to go direct.
    x->socket.setProxy(QNetworkProxy::NoProxy);
    // The timers and handlers belong to the socket, so they end with the exchange; the exchange
    // lives until its answer is handed over, and one turn more, as it may finish from a handler.
    Exchange* raw = x.get();
    // The handlers capture the raw pointer. A shared one, held by a handler of the socket that the
    // exchange itself owns, would keep both alive for good.
    auto timer = [raw](std::chrono::milliseconds after, std::string why) {
        auto* t = new QTimer(&raw->socket);
        t->setSingleShot(true);
        QObject::connect(t, &QTimer::timeout, [raw, why] { raw->finish(why); });
        t->start(after);
        return t;
    };
    QTimer* connecting = timer(options_.timeouts.connect, "helper connect timed out");
    // The deadline counts from the call and so includes connecting, unlike the receive time-out,
    // which starts once the socket is connected.
    if (deadline) timer(*deadline, "helper ping deadline exceeded");
    QObject::connect(&x->socket, &QTcpSocket::connected, [raw, connecting, request, receiveTimeout, timer] {
        // Left running, the short connect timer would end an exchange that has connected and is
        // only waiting for its answer.
        connecting->stop();
        raw->socket.write(QByteArray::fromStdString(request));
        // Arriving bytes do not restart this timer; it limits the whole answer, so a slow trickle
        // ends too.
        timer(receiveTimeout, "helper receive timed out");
    });
    QObject::connect(&x->socket, &QTcpSocket::readyRead, [raw] { raw->read(); });
    QObject::connect(&x->socket, &QTcpSocket::disconnected, [raw] { raw->closed(); });
    QObject::connect(&x->socket, &QTcpSocket::errorOccurred, [raw](QAbstractSocket::SocketError e) {
        // A peer that closes is the normal end after "Connection: close". The last bytes are read
        // first, as they may complete the body.
        if (e == QAbstractSocket::RemoteHostClosedError) {
            raw->read();
            raw->closed();
        } else {
            raw->finish(raw->socket.errorString().toStdString());
        }
    });
    out.onDone([x]() mutable { QTimer::singleShot(0, [x] {}); });
    x->socket.connectToHost(QHostAddress(QHostAddress::LocalHost), options_.port);
    return out;
}

Deferred<HelperReadiness> HelperClient::readiness(std::optional<std::chrono::milliseconds> timeout,
                                                  bool logFailure) {
    // A caller whose time is used up gets its answer at once, with no request and no log line.
    if (timeout && *timeout < std::chrono::milliseconds(1))
        return Deferred<HelperReadiness>::ready(HelperReadiness::notReady);
    const std::string digest = _readCoreSha256Once();
    if (digest.empty()) {
        Report(logFailure, "Core manifest is missing or invalid");
        return Deferred<HelperReadiness>::ready(HelperReadiness::manifestMissing);
    }
    Deferred<HelperReadiness> out;
    auto answer = _send("GET", "/ping?coreSha256=" + digest, {}, options_.timeouts.ping, timeout);
    // The handler copies the helper path and the log flag, so it does not touch the client when
    // the answer arrives.
    answer.onDone([answer, out, logFailure, helperPath = options_.helperPath]() mutable {
        out.complete(_pingReadiness(answer.get(), helperPath, logFailure));
    });
    return out;
}

namespace {
void ValidateSessionId(const std::string& sessionId) {
    // 32 hexadecimal digits of 4 bits each make the 128 bits.
    if (!IsLowerHex(sessionId, 32))
        throw HelperException("invalidSessionId", "Core session ID must be 128-bit lowercase hexadecimal");
}
}  // namespace

template <class T, class Parse>
Deferred<T> HelperClient::_request(const std::string& path, const Json& body,
                                   std::chrono::milliseconds timeout, const std::string& sessionId,
                                   const char* operation, Parse parse) {
    // A bad id comes back as a failed Deferred, like every other failure of a request, and nothing
    // is sent.
    try {
        ValidateSessionId(sessionId);
    } catch (...) {
        return Deferred<T>::failed(std::current_exception());
    }
    Deferred<T> out;
    auto answer = _send("POST", path, body.dump(), timeout, std::nullopt);
    answer.onDone([answer, out, sessionId, operation, parse]() mutable {
        try {
            out.complete(parse(answer.get(), sessionId));
        } catch (const HelperException&) {
            // Passed on with its own code; other standard exceptions become transportError below.
            out.fail(std::current_exception());
        } catch (const std::exception& e) {
            out.fail(std::make_exception_ptr(HelperException(
                "transportError", std::string("Unable to ") + operation + " Core through Helper",
                nlohmann::json(e.what()))));
        }
    });
    return out;
}

Deferred<HelperStartResponse> HelperClient::start(const std::string& address, const std::string& sessionId) {
    Json body = Json::object();
    // A pipe address holds backslashes; dumping the JSON in _request escapes them.
    body["address"] = address;
    body["sessionId"] = sessionId;
    return _request<HelperStartResponse>("/start", body, options_.timeouts.start, sessionId, "start",
                                         _parseStartResponse);
}

Deferred<HelperStopResponse> HelperClient::stop(const std::string& sessionId) {
    Json body = Json::object();
    body["sessionId"] = sessionId;
    return _request<HelperStopResponse>("/stop", body, options_.timeouts.stop, sessionId, "stop", _parseStopResponse);
}

HelperClient& helperClient() {
    // Created at the first call and not deleted, so no destructor runs at exit. The port variable
    // is read at that moment, and later changes to it have no effect here.
    static HelperClient* client = new HelperClient;
    return *client;
}

}  // namespace app::core::desktop
