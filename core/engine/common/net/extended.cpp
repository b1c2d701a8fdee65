#include "core/engine/common/net/extended.h"

namespace core::net {

namespace {

class ExtendedWrapper final : public ExtendedConn {
  public:
    explicit ExtendedWrapper(ConnPtr conn) : conn_(std::move(conn)) {}

    Task<IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Task<Error> ReadBuffer(buf::Buffer& buffer) override {
        IoResult r = co_await conn_->Read(buffer.FreeBytes());
        buffer.Extend(std::min(r.n, buffer.FreeLen()));
        co_return r.err;
    }
    Task<Error> WriteBuffer(buf::Buffer& buffer) override {
        IoResult r = co_await conn_->Write(buffer.Bytes());
        co_return r.err;
    }
    Error Close() override { return conn_->Close(); }
    AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
    ConnPtr Upstream() const override { return conn_; }
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return true; }

  private:
    ConnPtr conn_;
};

}  // namespace

ExtendedConnPtr NewExtendedConn(ConnPtr conn) {
    if (!conn) return nullptr;
    if (auto ext = std::dynamic_pointer_cast<ExtendedConn>(conn)) return ext;
    return std::make_shared<ExtendedWrapper>(std::move(conn));
}

// A chain longer than this is taken to loop.
constexpr int kMaxChain = 64;

ConnPtr UnwrapReader(ConnPtr conn) {
    for (int i = 0; conn && i < kMaxChain && conn->ReaderReplaceable(); ++i) {
        ConnPtr up = conn->Upstream();
        if (!up) break;
        conn = std::move(up);
    }
    return conn;
}

ConnPtr UnwrapWriter(ConnPtr conn) {
    for (int i = 0; conn && i < kMaxChain && conn->WriterReplaceable(); ++i) {
        ConnPtr up = conn->Upstream();
        if (!up) break;
        conn = std::move(up);
    }
    return conn;
}

void HalfClose(const ConnPtr& conn) {
    ConnPtr c = conn;
    for (int i = 0; c && i < kMaxChain; ++i) {
        if (!errors::Is(c->CloseWrite(), ErrUnsupported)) return;
        c = c->Upstream();
    }
    if (conn) (void)conn->Close();
}

}  // namespace core::net
