#pragma once

// The base of the Sudoku layers: a connection over another whose closing, addresses, deadlines and
// half-close are the wrapped connection's own.

#include "core/engine/common/net/conn.h"

namespace core::sudoku::obfs {

class wrapConn : public net::Conn {
  public:
    explicit wrapConn(net::ConnPtr conn) : conn_(std::move(conn)) {}
    Error Close() override { return conn_ ? conn_->Close() : Error(); }
    net::AddrPtr LocalAddr() const override { return conn_ ? conn_->LocalAddr() : nullptr; }
    net::AddrPtr RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : nullptr; }
    Error SetDeadline(net::Deadline t) override { return conn_ ? conn_->SetDeadline(t) : Error(); }
    Error SetReadDeadline(net::Deadline t) override { return conn_ ? conn_->SetReadDeadline(t) : Error(); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_ ? conn_->SetWriteDeadline(t) : Error(); }
    Error CloseWrite() override { return conn_ ? conn_->CloseWrite() : Error(); }
    net::ConnPtr Upstream() const override { return conn_; }

  protected:
    net::ConnPtr conn_;
};

}  // namespace core::sudoku::obfs
