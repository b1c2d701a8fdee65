/*
 * Downloads one file over FTP by joining a socket-free dialogue to two Qt sockets. Reply lines
 * from the control connection go into FtpDialogue, whose answer tells FtpFetch to send a command,
 * open the data connection, fail or note the end of the transfer. The result is given once the
 * server has confirmed the transfer and the data connection has closed, in whichever order these
 * come. All of it runs in signal handlers on one thread, and done_ ensures that a single outcome
 * is delivered.
 */
#include "app/common/ftp.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

#include "app/common/log.h"

namespace app::common {
namespace {

// NUL is refused together with the two line-end characters.
bool hasLineBreak(const QString& s) {
    return s.contains(QChar('\r')) || s.contains(QChar('\n')) || s.contains(QChar(u'\0'));
}

// Whole multiples of 1 MiB are shortened: 67108864 gives "64 MiB", while 1572864 stays "1572864
// bytes".
std::string sizeText(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// One download; deletes itself once the result is given.
class FtpFetch : public QObject {
  public:
    FtpFetch(QUrl url, FtpLimits limits, Deferred<std::string> out)
        : url_(std::move(url)), limits_(limits), out_(std::move(out)) {
        idle_.setSingleShot(true);
        idle_.setInterval(limits_.idleMs);
        connect(&idle_, &QTimer::timeout, this, [this] {
            // A stalled event loop can run the timer before the reads that came in meanwhile.
            if (control_.bytesAvailable() > 0 || data_.bytesAvailable() > 0) {
                if (data_.bytesAvailable() > 0) readData();
                if (!done_ && control_.bytesAvailable() > 0) readControl();
                // The reads above have restarted the timer, so the download gets a full new
                // interval.
                return;
            }
            finish("The FTP server did not answer in time");
        });
        connect(&control_, &QTcpSocket::readyRead, this, [this] { readControl(); });
        // The server closing the control connection is an error too, unless the outcome is already
        // settled.
        connect(&control_, &QTcpSocket::errorOccurred, this, [this] {
            if (!done_) finish("FTP: " + control_.errorString().toStdString());
        });
        // RETR is sent from here and not by the dialogue, since it has to wait until the data
        // connection stands.
        connect(&data_, &QTcpSocket::connected, this, [this] { send("RETR " + path_); });
        connect(&data_, &QTcpSocket::readyRead, this, [this] { readData(); });
        // Bytes may still be buffered when the connection closes; they are taken in before the
        // file can count as complete.
        connect(&data_, &QTcpSocket::disconnected, this, [this] {
            readData();
            dataClosed_ = true;
            completeIfDone();
        });
        connect(&data_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            // In this mode the server ends the file by closing the connection, so this is the
            // normal end, handled by the disconnected signal.
            if (e == QAbstractSocket::RemoteHostClosedError) return;
            if (!done_) finish("FTP data connection: " + data_.errorString().toStdString());
        });
    }

    // Leading slashes are dropped, so "/pub/a.txt" is requested as "pub/a.txt", relative to the
    // directory the login starts in.
    void start() {
        path_ = url_.path(QUrl::FullyDecoded);
        while (path_.startsWith(QChar('/'))) path_.remove(0, 1);
        if (path_.isEmpty()) return finish("The FTP address names no file");
        idle_.start();
        control_.connectToHost(url_.host(), quint16(url_.port(21)));
    }

  private:
    void send(const QString& line) {
        idle_.start();
        control_.write((line + QStringLiteral("\r\n")).toUtf8());
    }

    void readControl() {
        idle_.start();
        // Only whole lines are taken; a partial one stays in the socket's buffer until the rest
        // arrives.
        while (control_.canReadLine()) {
            const QByteArray raw = control_.readLine();
            const FtpDialogue::Next next =
                dialogue_->line(std::string_view(raw.constData(), std::size_t(raw.size())));
            using Kind = FtpDialogue::Next::Kind;
            switch (next.kind) {
                case Kind::none:
                    break;
                case Kind::send:
                    send(QString::fromStdString(next.line));
                    break;
                case Kind::openData:
                    openData(next.port);
                    break;
                case Kind::refuse:
                    finish(next.error);
                    break;
                case Kind::transferDone:
                    transferDone_ = true;
                    completeIfDone();
                    break;
            }
            // The outcome may have been settled by this line, and any further replies no longer
            // matter.
            if (done_) return;
        }
        // A server that sends an endless line is not followed.
        if (control_.bytesAvailable() > 64 * 1024) finish("The FTP server's reply is too long");
    }

    void openData(unsigned port) {
        // The dialogue passes the port on unchecked. PASV numbers can add up to more than 65535,
        // and digits too large for toUInt give 0.
        if (port == 0 || port > 65535) return finish("FTP: the server named no data port");
        data_.connectToHost(control_.peerAddress(), quint16(port));
    }

    void readData() {
        if (done_) return;
        idle_.start();
        const QByteArray chunk = data_.readAll();
        // Tested before appending, so bytes_ never grows past the limit; a file of exactly
        // maxBytes is accepted.
        if (bytes_.size() + std::size_t(chunk.size()) > limits_.maxBytes) {
            return finish("The download is larger than " + sizeText(limits_.maxBytes));
        }
        bytes_.append(chunk.constData(), std::size_t(chunk.size()));
    }

    // The confirmation can overtake the last data bytes on the other connection, so neither event
    // alone proves that the file is whole.
    void completeIfDone() {
        if (done_ || !dataClosed_ || !transferDone_) return;
        // Set before the control connection is closed, so that its closing is not reported as a
        // failure.
        done_ = true;
        send(QStringLiteral("QUIT"));
        control_.disconnectFromHost();
        out_.complete(std::move(bytes_));
        deleteLater();
    }

    // The first error wins and later calls do nothing.
    void finish(const std::string& error) {
        if (done_) return;
        // Must come before the aborts: they can emit disconnected at once, and its handler then
        // has to find the download settled.
        done_ = true;
        idle_.stop();
        data_.abort();
        control_.abort();
        out_.fail(std::make_exception_ptr(MessageException(error)));
        // Deferred because this often runs inside a signal from one of the object's own sockets,
        // which must outlive the call.
        deleteLater();
    }

  public:
    // Has to be set before start(), as readControl uses it without a check.
    std::unique_ptr<FtpDialogue> dialogue_;

  private:
    QUrl url_;
    FtpLimits limits_;
    Deferred<std::string> out_;
    QTcpSocket control_, data_;
    QTimer idle_;
    QString path_;
    std::string bytes_;
    bool dataClosed_ = false, transferDone_ = false, done_ = false;
};

}  // namespace

FtpDialogue::Next FtpDialogue::line(std::string_view raw) {
    const QString line = QString::fromUtf8(raw.data(), qsizetype(raw.size())).trimmed();
    // A reply ends with the line "ddd text"; "ddd-" lines before it continue it.
    if (line.size() < 3 || !line[0].isDigit() || !line[1].isDigit() || !line[2].isDigit()) return {};
    if (line.size() > 3 && line[3] == QChar('-')) return {};
    return reply(line.left(3).toInt(), line.toStdString());
}

// step_ names the command whose reply is awaited, so it moves on together with each command
// returned. A code that does not fit the step ends the download with the server's own text.
FtpDialogue::Next FtpDialogue::reply(int code, const std::string& text) {
    using Kind = Next::Kind;
    const auto send = [](std::string line) { return Next{Kind::send, std::move(line), 0, {}}; };
    const Next refuse{Kind::refuse, {}, 0, "FTP: " + text};
    switch (step_) {
        case Step::greeting:
            if (code != 220) return refuse;
            step_ = Step::user;
            return send("USER " + (user_.empty() ? std::string("anonymous") : user_));
        case Step::user:
            // 230 here means that the server wants no password, so the PASS step is skipped.
            if (code == 230) {
                step_ = Step::type;
                return send("TYPE I");
            }
            if (code != 331) return refuse;
            step_ = Step::pass;
            return send("PASS " + (user_.empty() ? std::string("anonymous@") : password_));
        case Step::pass:
            if (code != 230 && code != 202) return refuse;
            step_ = Step::type;
            return send("TYPE I");
        case Step::type:
            if (code != 200) return refuse;
            step_ = Step::epsv;
            return send("EPSV");
        case Step::epsv: {
            // "229 Extended Passive Mode (|||6446|)" yields port 6446.
            static const QRegularExpression port(QStringLiteral("\\(\\|\\|\\|(\\d+)\\|\\)"));
            const auto m = port.match(QString::fromStdString(text));
            if (code == 229 && m.hasMatch()) {
                step_ = Step::retr;
                return Next{Kind::openData, {}, m.captured(1).toUInt(), {}};
            }
            // A server without EPSV is not refused; any unusable answer falls back to PASV.
            step_ = Step::pasv;
            return send("PASV");
        }
        case Step::pasv: {
            static const QRegularExpression hostPort(
                QStringLiteral("(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)"));
            const auto m = hostPort.match(QString::fromStdString(text));
            if (code != 227 || !m.hasMatch()) return refuse;
            // The named host is ignored: the data goes to the server the user named only.
            step_ = Step::retr;
            // The last two numbers are the port's high and low byte: "195,80" gives 195 * 256 + 80
            // = 50000.
            return Next{Kind::openData, {}, m.captured(5).toUInt() * 256 + m.captured(6).toUInt(), {}};
        }
        case Step::retr:
            // These only announce the transfer; the step stays the same until the closing reply.
            if (code == 125 || code == 150) return {};
            if (code != 226 && code != 250) return refuse;
            return Next{Kind::transferDone, {}, 0, {}};
    }
    return {};
}

Deferred<std::string> ftpGet(const std::string& address, FtpLimits limits) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("ftp") || url.host().isEmpty()) {
        return Deferred<std::string>::failed(std::make_exception_ptr(MessageException("Not an FTP address")));
    }
    // Decoded before the check below, since an escaped break such as "%0D%0A" shows up only after
    // decoding.
    const QString path = url.path(QUrl::FullyDecoded), user = url.userName(QUrl::FullyDecoded),
                  password = url.password(QUrl::FullyDecoded);
    // A line break would start a command of its own on the control connection.
    if (hasLineBreak(path) || hasLineBreak(user) || hasLineBreak(password)) {
        return Deferred<std::string>::failed(
            std::make_exception_ptr(MessageException("The FTP address holds a line break")));
    }
    Deferred<std::string> out;
    // Has no parent or other owner; it frees itself after success or failure, so the thread's
    // event loop must keep running.
    auto* fetch = new FtpFetch(url, limits, out);
    fetch->dialogue_ = std::make_unique<FtpDialogue>(user.toStdString(), password.toStdString());
    fetch->start();
    return out;
}

}  // namespace app::common
