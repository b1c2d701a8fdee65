#include <future>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/sing_tun/stack.h"
#include "platform/netstack/netstack.h"
#include "platform/tun/tun.h"

namespace core::sing_tun {

namespace {

// Replies of one userspace flow, written from the address the client sent to.
class flowWriter final : public sing::PacketWriter {
  public:
    explicit flowWriter(net::PacketConnPtr flow) : flow_(std::move(flow)) {}
    Task<net::IoResult> WritePacket(std::span<const uint8_t> payload, const net::AddrPtr& from) override {
        co_return co_await flow_->WriteTo(payload, from);
    }

  private:
    net::PacketConnPtr flow_;
};

Task<void> serveUserspaceConn(StackHandlerPtr h, net::ConnPtr conn, netip::AddrPort src,
                              netip::AddrPort dst) {
    Task<Error> handled = h->NewConnection(std::move(conn), src, dst);
    (void)co_await std::move(handled);
}

// Each datagram of the flow goes to the handler as a packet of its own, with the flow as its writer.
Task<void> serveUserspaceFlow(StackHandlerPtr h, net::PacketConnPtr flow, netip::AddrPort src) {
    auto writer = std::make_shared<flowWriter>(flow);
    for (;;) {
        buf::Buffer b = buf::NewPacket();
        net::ReadFromResult r = co_await flow->ReadFrom(b.FreeBytes());
        if (r.err) break;
        std::optional<netip::AddrPort> dst = r.addr ? r.addr->AddrPort() : std::nullopt;
        if (!dst) continue;
        b.Extend(r.n);
        h->NewPacket(std::move(b), src, *dst, writer);
    }
    (void)flow->Close();
}

class userspaceHandler final : public platform::netstack::Handler {
  public:
    explicit userspaceHandler(StackHandlerPtr h) : h_(std::move(h)) {}
    void NewConnection(net::ConnPtr conn, netip::AddrPort source, netip::AddrPort destination) override {
        runtime::Spawn(serveUserspaceConn(h_, std::move(conn), source, destination));
    }
    void NewPacketConnection(net::PacketConnPtr flow, netip::AddrPort source, netip::AddrPort) override {
        runtime::Spawn(serveUserspaceFlow(h_, std::move(flow), source));
    }
    bool AnswerPing(const netip::Addr& source, const netip::Addr& destination) override {
        return h_->AnswerPing(source, destination);
    }

  private:
    StackHandlerPtr h_;
};

// The userspace stack on the device. It lives on one loop, where it is made and closed, so that it
// lets go of the descriptor before the device closes it.
class userspaceStack final : public Stack {
  public:
    explicit userspaceStack(StackOptions o) : o_(std::move(o)) {}
    ~userspaceStack() override { (void)Close(); }

    Error Start() override {
        loop_ = runtime::CurrentLoop();
        if (!loop_) loop_ = &runtime::NextLoop();
        return onLoop([this] { return start(); });
    }

    Error Close() override {
        if (!stack_) return Error();
        return onLoop([this] {
            stack_->Close();
            stack_.reset();
            return Error();
        });
    }

  private:
    Error start() {
        platform::netstack::Options no;
        no.mtu = o_.MTU;
        no.udpTimeout = std::chrono::seconds(o_.UDPTimeout);
        auto s = platform::netstack::NewStack(std::move(no), std::make_shared<userspaceHandler>(o_.Handler));
        if (!s) return s.Err();
        if (Error err = (*s)->AttachDevice(o_.Device->Fd())) {
            (*s)->Close();
            return err;
        }
        stack_ = *s;
        return Error();
    }

    template <class F>
    Error onLoop(F fn) {
        if (runtime::OnLoop(*loop_)) return fn();
        std::promise<Error> done;
        auto result = done.get_future();
        boost::asio::post(runtime::LoopExecutor(*loop_), [&] { done.set_value(fn()); });
        return result.get();
    }

    StackOptions o_;
    runtime::Loop* loop_ = nullptr;
    platform::netstack::StackPtr stack_;  // touched on loop_ only
};

}  // namespace

Result<std::unique_ptr<Stack>> newUserspaceStack(StackOptions options) {
    return std::unique_ptr<Stack>(new userspaceStack(std::move(options)));
}

}  // namespace core::sing_tun
