// Feeds arbitrary bytes to the frame readers as the peer's side of a session connection. The first
// byte picks the framing and the side: the server side starts at the session request (or, with bit
// 0x40, is a Mux.Cool server), the client side opens a stream and reads what the peer "answers". Reads come a
// few bytes at a time so that every partial read is exercised; writes are dropped.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/mux/mux.h"

namespace {

using namespace core;

class InputConn final : public net::Conn {
  public:
    explicit InputConn(std::span<const uint8_t> in) : in_(in) {}
    runtime::Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (in_.empty() || closed_) co_return net::IoResult{0, errors::ErrEOF};
        size_t n = std::min({p.size(), in_.size(), size_t{5}});
        std::memcpy(p.data(), in_.data(), n);
        in_ = in_.subspan(n);
        co_return net::IoResult{n, {}};
    }
    runtime::Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        co_return net::IoResult{p.size(), {}};
    }
    Error Close() override {
        closed_ = true;
        return {};
    }
    net::AddrPtr LocalAddr() const override {
        return net::TCPAddr(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 1080));
    }
    net::AddrPtr RemoteAddr() const override { return LocalAddr(); }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }
    runtime::Loop* Home() const override { return &runtime::LoopAt(0); }

  private:
    std::span<const uint8_t> in_;
    bool closed_ = false;
};

runtime::Task<void> Drain(net::ConnPtr c) {
    uint8_t b[1024];
    for (;;) {
        const net::IoResult r = co_await c->Read(b);
        if (r.err) break;
    }
    c->Close();
}

runtime::Task<void> Serve(mux::ServerStream s) {
    if (s.stream) co_await Drain(s.stream);
    if (s.packets) {
        uint8_t b[2048];
        for (;;) {
            const net::ReadFromResult r = co_await s.packets->ReadFrom(b);
            if (r.err) break;
        }
        s.packets->Close();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto protocol = mux::Protocol(data[0] % 3);
    bool client = data[0] & 0x80;
    auto conn = std::make_shared<InputConn>(std::span(data + 1, size - 1));
    runtime::RunSync([&]() -> runtime::Task<void> {
        if (!client && (data[0] & 0x40)) {
            // The Mux.Cool server's frame reader.
            Error err = co_await mux::ServeMuxCool(conn, Serve);
            (void)err;
            co_return;
        }
        if (!client) {
            Error err = co_await mux::ServeConn(conn, Serve);
            (void)err;
            co_return;
        }
        mux::SessionPtr session = mux::NewSession(conn, protocol, true);
        Result<net::ConnPtr> stream = co_await session->Open();
        if (stream) co_await Drain(*stream);
        session->Close();
        co_await session->Wait();
    });
    return 0;
}
