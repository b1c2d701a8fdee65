#pragma once

// For tests: a server on 127.0.0.1 that takes connections and never answers, which holds a
// client's request in flight until the client gives up on it.

#include <QTcpServer>
#include <QTcpSocket>

#include <string>

namespace app::common {

class SilentServer {
  public:
    SilentServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                ++clients_;
                QObject::connect(s, &QTcpSocket::disconnected, s, [this] { ++closed_; });
            }
        });
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
    }
    // Connections taken, and how many of them the client closed.
    int clients() const { return clients_; }
    int closed() const { return closed_; }

  private:
    QTcpServer server_;
    int clients_ = 0, closed_ = 0;
};

}  // namespace app::common
