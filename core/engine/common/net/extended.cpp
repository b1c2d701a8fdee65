#include "core/engine/common/net/extended.h"

#include "core/engine/common/runtime/await.h"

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
    // A reader of the wrapper waits without a buffer wherever the connection below can.
    Task<Error> WaitReadable() override { return conn_->WaitReadable(); }
    IoResult TryRead(std::span<uint8_t> p) override { return conn_->TryRead(p); }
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

buf::Buffer NewReadWaitBuffer(const ReadWaitOptions& options, size_t size) {
    size_t room = options.mtu ? options.mtu : size;
    buf::Buffer b = buf::Buffer::NewSize(options.frontHeadroom + room + options.rearHeadroom);
    b.Reserve(options.frontHeadroom);
    // The rear headroom stays free behind the data.
    b.Resize(options.frontHeadroom, options.frontHeadroom);
    return b;
}

AddrPtr PacketDestination(const AddrPtr& destination) {
    if (!destination) return nullptr;
    if (auto fqdn = destination->AddrString(); fqdn && !fqdn->empty()) {
        auto ap = destination->AddrPort();
        return std::make_shared<SocksAddr>(*fqdn, ap ? ap->Port() : 0);
    }
    if (auto ap = destination->AddrPort()) return UDPAddr(*ap);
    return destination;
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
