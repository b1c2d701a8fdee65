#include "runner/handover.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runner/log.h"

namespace runner {

namespace {
// Senders served at once; more are dropped, so a flood cannot hold much memory.
constexpr int kMaxPendingSenders = 8;

void drop(QLocalSocket* socket) {
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
}
}  // namespace

HandoverReader::State HandoverReader::feed(std::string_view bytes) {
    if (state_ != State::reading) return state_;
    const auto end = bytes.find('\n');
    const std::string_view part = end == std::string_view::npos ? bytes : bytes.substr(0, end);
    if (buffer_.size() + part.size() >= kMaxHandoverMessage) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        return state_ = State::tooLong;
    }
    buffer_.append(part);
    if (end == std::string_view::npos) return state_;

    QJsonParseError error{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromRawData(buffer_.data(), qsizetype(buffer_.size())), &error);
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (error.error != QJsonParseError::NoError || !doc.isArray()) return state_ = State::malformed;
    std::vector<std::string> arguments;
    for (const auto& v : doc.array()) {
        if (!v.isString()) return state_ = State::malformed;
        arguments.push_back(v.toString().toStdString());
    }
    arguments_ = std::move(arguments);
    return state_ = State::done;
}

std::string EncodeHandover(const std::vector<std::string>& arguments) {
    QJsonArray array;
    for (const auto& a : arguments) array.append(QString::fromStdString(a));
    std::string out = QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
    out.push_back('\n');
    return out;
}

std::string HandoverDirectory() {
    std::string dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') {
        dir = std::string(runtime) + "/zelk-varnel";
    } else {
        dir = "/tmp/zelk-varnel-" + std::to_string(::getuid());
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        Log("cannot make the hand-over directory " + dir + ": " + std::strerror(errno));
        return {};
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        Log("hand-over directory " + dir + " is not a directory of this user");
        return {};
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        Log("cannot close the hand-over directory " + dir + ": " + std::strerror(errno));
        return {};
    }
    return dir;
}

std::string HandoverSocketPath() {
    const std::string dir = HandoverDirectory();
    return dir.empty() ? std::string() : dir + "/handover.sock";
}

bool SendToRunningInstance(const std::string& socketPath, const std::vector<std::string>& arguments) {
    sockaddr_un addr{};
    if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return false;
    }
    const std::string message = EncodeHandover(arguments);
    std::size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    ::close(fd);
    // A listener that took the connection is the running instance, even when it went away early.
    return true;
}

HandoverServer::HandoverServer(std::string socketPath, Handler onArguments, QObject* parent)
    : path_(std::move(socketPath)), handler_(std::move(onArguments)) {
    if (path_.empty()) return;
    server_ = new QLocalServer(parent);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->setMaxPendingConnections(kMaxPendingSenders);
    const QString path = QString::fromStdString(path_);
    // Nobody answered at the socket, so a file left there is stale.
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) {
        Log("cannot listen for hand-overs at " + path_ + ": " + server_->errorString().toStdString());
        return;
    }
    QObject::connect(server_, &QLocalServer::newConnection, server_, [this] { accept(); });
}

HandoverServer::~HandoverServer() {
    if (server_) {
        server_->close();
        delete server_;
    }
}

bool HandoverServer::listening() const { return server_ && server_->isListening(); }

void HandoverServer::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        const int open =
            int(server_->findChildren<QLocalSocket*>(QString(), Qt::FindDirectChildrenOnly).size());
        if (open > kMaxPendingSenders) {
            Log("hand-over message dropped: too many senders at once");
            drop(socket);
            continue;
        }
        auto reader = std::make_shared<HandoverReader>();
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, socket, [socket] {
            Log("hand-over message dropped: incomplete");
            drop(socket);
        });
        timer->start(kHandoverReadBudgetMs);
        auto onData = [this, socket, reader, timer] {
            if (reader->state() != HandoverReader::State::reading) return;
            const QByteArray bytes = socket->readAll();
            switch (reader->feed(std::string_view(bytes.constData(), std::size_t(bytes.size())))) {
                case HandoverReader::State::reading:
                    return;
                case HandoverReader::State::malformed:
                    Log("hand-over message dropped: malformed");
                    break;
                case HandoverReader::State::tooLong:
                    Log("hand-over message dropped: longer than 1 MiB");
                    break;
                case HandoverReader::State::done:
                    timer->stop();
                    handler_(reader->arguments());
                    break;
            }
            drop(socket);
        };
        QObject::connect(socket, &QLocalSocket::readyRead, socket, onData);
        QObject::connect(socket, &QLocalSocket::disconnected, socket, [socket, reader, onData] {
            onData();
            if (reader->state() == HandoverReader::State::reading) {
                Log("hand-over message dropped: incomplete");
                drop(socket);
            }
        });
        if (socket->bytesAvailable() > 0) onData();
    }
}

}  // namespace runner
