// Listens on 127.0.0.1:<listen-port> and relays every accepted connection to 127.0.0.1:<target-port>
// with the core's relay, until killed. The connections spread over the loops as the core's
// listeners spread them; each relay and its dial stay on their loop.
//
//   relay_bench_server LISTEN-PORT TARGET-PORT [splice|copy]
//
// splice (the default): plain TCP pairs, which the relay moves with splice(2). copy: each accepted
// connection behind a layer the copier cannot skip, so the bytes go through its pooled buffers.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"

using namespace core;

namespace {

// Passes everything through, readiness included, but is not replaceable.
class Layer final : public net::Conn {
  public:
    explicit Layer(net::ConnPtr c) : c_(std::move(c)) {}
    runtime::Task<net::IoResult> Read(std::span<uint8_t> p) override { return c_->Read(p); }
    runtime::Task<net::IoResult> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
    runtime::Task<Error> WaitReadable() override { return c_->WaitReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override { return c_->TryRead(p); }
    Error Close() override { return c_->Close(); }
    Error CloseWrite() override { return c_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return c_; }

  private:
    net::ConnPtr c_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LISTEN-PORT TARGET-PORT [splice|copy]\n", argv[0]);
        return 2;
    }
    const bool copy = argc > 3 && std::string(argv[3]) == "copy";
    auto lo = *netip::ParseAddr("127.0.0.1");
    auto ln = net::ListenTCP(netip::AddrPort(lo, static_cast<uint16_t>(std::atoi(argv[1]))));
    if (!ln) {
        std::fprintf(stderr, "%s\n", ln.Err().Message().c_str());
        return 1;
    }
    netip::AddrPort target(lo, static_cast<uint16_t>(std::atoi(argv[2])));
    runtime::RunSync([&]() -> runtime::Task<void> {
        Error err = co_await net::Serve(*ln, [target, copy](net::ConnPtr left) -> runtime::Task<void> {
            auto right = co_await net::DialTCP(runtime::Context::Background(), target);
            if (!right) {
                (void)left->Close();
                co_return;
            }
            if (copy) left = std::make_shared<Layer>(std::move(left));
            co_await net::Relay(std::move(left), std::move(*right));
        });
        std::fprintf(stderr, "%s\n", err.Message().c_str());
    });
    return 0;
}
