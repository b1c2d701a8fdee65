#pragma once

// The client's stream connection: one CONNECT request whose answer comes in the background. Writes
// wait until the request has its HTTP connection, reads until its answer; a refused or failed request
// fails both with its error. Passing a deadline closes the whole connection.

#include <atomic>
#include <mutex>
#include <optional>

#include "core/engine/common/runtime/signal.h"
#include "core/engine/transport/trusttunnel/trusttunnel.h"

namespace core::xhttp {
class Exchange;
}

namespace core::trusttunnel {

class httpConn : public std::enable_shared_from_this<httpConn> {
  public:
    explicit httpConn(std::shared_ptr<Client> client);
    ~httpConn();

    // The request has its connection; writes may go.
    void opened(std::shared_ptr<xhttp::Exchange> x);
    // The answer: its body on status 200, else the error. Only the first call counts; a body that
    // comes after Close is released.
    void setup(std::shared_ptr<xhttp::Exchange> body, Error err);
    void setCancel(runtime::CancelFunc cancel);
    // Nil once the answer is there with a body; else the request's error.
    Task<Error> waitCreated();

    Task<net::IoResult> Read(std::span<uint8_t> p);
    Task<net::IoResult> ReadFull(std::span<uint8_t> p);
    Task<net::IoResult> Write(std::span<const uint8_t> p);
    Error CloseWrite();
    Error Close();
    Error SetDeadline(net::Deadline t);
    net::AddrPtr LocalAddr() const;
    net::AddrPtr RemoteAddr() const;

  private:
    void stopTimer();

    std::shared_ptr<Client> client_;
    mutable std::mutex mu_;  // guards the fields below; never held across a wait
    std::shared_ptr<xhttp::Exchange> x_;
    bool created_ = false;
    bool hasBody_ = false;
    bool closed_ = false;
    Error err_;
    runtime::CancelFunc cancel_;
    net::AddrPtr local_, remote_;
    std::optional<runtime::Signal> timerStop_;
    runtime::Signal openedSig_, createdSig_;
    std::atomic<bool> closeWrite_{false};
};

}  // namespace core::trusttunnel
