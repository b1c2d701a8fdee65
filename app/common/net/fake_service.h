/*
 * Listens on a free loopback port and turns each connection's bytes into a recorded request, which
 * the handler answers. A request is complete at the blank line after its headers; the answer is
 * then sent at once, sent slowly, dropped, or queued until release is called. Everything runs in
 * signal handlers on the thread of the event loop, so a test has to keep that loop running for
 * anything to happen and can read the counters without a lock.
 */
#pragma once

// For tests: a small HTTP/1.1 service on the Qt event loop, over TLS with a test PKI or plain,
// one request per connection. Each request is recorded and answered by the handler, which may
// also keep the connection silent or hold the answer until released.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace app::common::net {

// Request bodies are not kept. A header sent twice keeps its last value.
struct FakeRequest {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
};

// `silent` wins over the other flags, though the request is still recorded. `hold` and `trickle`
// combine: the slow sending then starts at the release.
struct FakeAnswer {
    int status = 200;
    std::string body{};
    std::string contentType = "application/json";
    bool silent = false;  // never answer
    bool hold = false;    // answer once `release` is called
    bool trickle = false; // the headers at once, then the body a byte a second
    std::vector<std::pair<std::string, std::string>> headers{};
};

class FakeService {
  public:
    using Handler = std::function<FakeAnswer(const FakeRequest&)>;

    // TLS with the leaf and key when given, else plain HTTP.
    FakeService(Handler handler, const std::string& certPem = {}, const std::string& keyPem = {})
        : handler_(std::move(handler)) {
        if (!certPem.empty()) {
            auto ssl = std::make_unique<QSslServer>();
            QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
            conf.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(certPem)));
            // The key must be RSA in PEM form, as the algorithm is fixed here.
            conf.setPrivateKey(QSslKey(QByteArray::fromStdString(keyPem), QSsl::Rsa));
            // The service asks the client for no certificate; whether the client checks the
            // service's own one is not affected.
            conf.setPeerVerifyMode(QSslSocket::VerifyNone);
            ssl->setSslConfiguration(conf);
            server_ = std::move(ssl);
        } else {
            server_ = std::make_unique<QTcpServer>();
        }
        // Port 0 lets the system choose a free port, so tests can run side by side; read the
        // choice from port().
        server_->listen(QHostAddress::LocalHost, 0);
        // The loop empties the queue of pending connections, as several may be waiting when the
        // signal comes.
        QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* s = server_->nextPendingConnection()) accept(s);
        });
    }
    ~FakeService() {
        // The sockets are children of the server and go with it, after this body has run. Cutting
        // their connections first keeps a late `disconnected` signal from touching members that
        // are already destroyed.
        for (auto* s : open_) QObject::disconnect(s, nullptr, nullptr, nullptr);
    }

    quint16 port() const { return server_->serverPort(); }
    const std::vector<FakeRequest>& requests() const { return requests_; }
    void release() {
        // The list is moved out before anything is called, so an answer queued meanwhile lands in
        // the fresh list and waits for the next release.
        auto held = std::move(held_);
        held_.clear();
        for (auto& h : held) h();
    }
    std::size_t heldCount() const { return held_.size(); }
    // Connections the client closed or that ended.
    int closedCount() const { return closed_; }

  private:
    void accept(QTcpSocket* s) {
        open_.push_back(s);
        QObject::connect(s, &QTcpSocket::disconnected, s, [this] { ++closed_; });
        // Shared with the read handler so that a request arriving in pieces adds up across its
        // calls; the buffer lives as long as that connection.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
            buffer->append(s->readAll());
            const auto end = buffer->indexOf("\r\n\r\n");
            if (end < 0) return;
            FakeRequest r;
            const auto lines = buffer->left(end).split('\n');
            buffer->clear();
            // value() gives an empty text for a missing part, so a malformed request line leaves
            // the method or target empty.
            const auto first = lines.value(0).trimmed().split(' ');
            r.method = first.value(0).toStdString();
            r.target = first.value(1).toStdString();
            for (int i = 1; i < lines.size(); ++i) {
                // Splits at the first colon only, so "Host: a:80" gives "host" with "a:80". Lines
                // without a colon or without a name are dropped.
                const auto colon = lines[i].indexOf(':');
                if (colon > 0)
                    r.headers[lines[i].left(colon).trimmed().toLower().toStdString()] =
                        lines[i].mid(colon + 1).trimmed().toStdString();
            }
            // Recorded before the handler runs, so the handler can count the current request
            // through requests().
            requests_.push_back(r);
            const FakeAnswer a = handler_(r);
            if (a.silent) return;
            // Captures the answer by value, since a held one is sent long after this handler has
            // returned.
            auto answer = [s, a] {
                QByteArray out = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: " +
                                 QByteArray::fromStdString(a.contentType) +
                                 "\r\nContent-Length: " + QByteArray::number(qsizetype(a.body.size())) +
                                 "\r\nConnection: close\r\n";
                for (const auto& [k, v] : a.headers)
                    out += QByteArray::fromStdString(k) + ": " + QByteArray::fromStdString(v) + "\r\n";
                out += "\r\n";
                // Content-Length above already announces the whole body, so the client knows that
                // more is to come. A 3-byte body arrives at about 1, 2 and 3 seconds, and the
                // service does not close the connection afterwards.
                if (a.trickle) {
                    s->write(out);
                    // A child of the socket, so the ticking ends when the socket is destroyed.
                    auto* timer = new QTimer(s);
                    // Position of the next byte, shared so that it carries over from one tick to
                    // the next.
                    auto sent = std::make_shared<std::size_t>(0);
                    QObject::connect(timer, &QTimer::timeout, s, [s, a, sent] {
                        if (*sent < a.body.size()) s->write(&a.body[(*sent)++], 1);
                    });
                    timer->start(1000);
                    return;
                }
                s->write(out + QByteArray::fromStdString(a.body));
                // Qt closes the connection only after the pending bytes are written, so the answer
                // is not cut short.
                s->disconnectFromHost();
            };
            if (a.hold) {
                held_.push_back(answer);
            } else {
                answer();
            }
        });
    }

    Handler handler_;
    std::unique_ptr<QTcpServer> server_;
    // Not owned; kept so that the destructor can reach every accepted socket, closed ones
    // included.
    std::vector<QTcpSocket*> open_;
    std::vector<FakeRequest> requests_;
    std::vector<std::function<void()>> held_;
    int closed_ = 0;
};

}  // namespace app::common::net
