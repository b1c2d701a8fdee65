/*
 * Runs the userspace network stack for TUN traffic in two forms. One attaches a stack to each
 * device queue's descriptor, and the other is fed with packets by a foreign thread and writes its
 * output to the device. Both pass terminated streams and datagrams to the TUN handler through the
 * same adapter, which starts a task for each. A stack is created, used and closed on its own loop,
 * and calls from other threads are carried there by onLoop or a post.
 */
#include <cstring>
#include <future>
#include <vector>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/sing_tun/ping.h"
#include "core/engine/listener/sing_tun/userspace.h"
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

// The arguments are taken by value because the task outlives the callback that spawns it. The
// handler's error is dropped.
Task<void> serveUserspaceConn(StackHandlerPtr h, net::ConnPtr conn, netip::AddrPort src,
                              netip::AddrPort dst) {
    Task<Error> handled = h->NewConnection(std::move(conn), src, dst);
    (void)co_await std::move(handled);
}

// Each datagram of the flow goes to the handler as a packet of its own, with the flow as its writer.
Task<void> serveUserspaceFlow(StackHandlerPtr h, net::PacketConnPtr flow, netip::AddrPort src) {
    // Shared by all packets of the flow; it also keeps the flow object alive while a handler still
    // holds a packet's writer.
    auto writer = std::make_shared<flowWriter>(flow);
    for (;;) {
        // A fresh buffer for each datagram, since the handler takes the previous one away.
        buf::Buffer b = buf::NewPacket();
        net::ReadFromResult r = co_await flow->ReadFrom(b.FreeBytes());
        if (r.err) break;
        std::optional<netip::AddrPort> dst = r.addr ? r.addr->AddrPort() : std::nullopt;
        if (!dst) continue;
        // ReadFrom filled the free space without changing the buffer's length; this makes the r.n
        // bytes count as content.
        b.Extend(r.n);
        h->NewPacket(std::move(b), src, *dst, writer);
    }
    (void)flow->Close();
}

// Adapter from the netstack's callbacks to the TUN handler. The callbacks only spawn, so the
// stack's loop does not wait for a connection to be handled.
class userspaceHandler final : public platform::netstack::Handler {
  public:
    userspaceHandler(StackHandlerPtr h, std::shared_ptr<PingForwarder> pings)
        : h_(std::move(h)), pings_(std::move(pings)) {}
    void NewConnection(net::ConnPtr conn, netip::AddrPort source, netip::AddrPort destination) override {
        runtime::Spawn(serveUserspaceConn(h_, std::move(conn), source, destination));
    }
    // The flow's destination is ignored, because each datagram read from it brings its own.
    void NewPacketConnection(net::PacketConnPtr flow, netip::AddrPort source, netip::AddrPort) override {
        runtime::Spawn(serveUserspaceFlow(h_, std::move(flow), source));
    }
    bool AnswerPing(const netip::Addr& source, const netip::Addr& destination,
                    std::span<const uint8_t> message) override {
        // True tells the stack to answer the echo itself, which is also the result when there is
        // no forwarder.
        return !pings_ || pings_->Input(source, destination, message);
    }

  private:
    StackHandlerPtr h_;
    std::shared_ptr<PingForwarder> pings_;
};

// Runs fn on loop and gives its result, waiting when called from elsewhere.
template <class F>
Error onLoop(runtime::Loop& loop, F fn) {
    // Posting to the loop we are on and then waiting would block it forever, so fn runs directly.
    if (runtime::OnLoop(loop)) return fn();
    std::promise<Error> done;
    auto result = done.get_future();
    // Capturing by reference works because get() below keeps this frame alive until the posted
    // function has set its result. The loop must therefore be running.
    boost::asio::post(runtime::LoopExecutor(loop), [&] { done.set_value(fn()); });
    return result.get();
}

platform::netstack::Options netstackOptions(const StackOptions& o) {
    platform::netstack::Options no;
    no.mtu = o.MTU;
    no.udpTimeout = std::chrono::seconds(o.UDPTimeout);
    no.icmpTimeout = std::chrono::seconds(o.ICMPTimeout);
    no.endpointIndependentNat = o.EndpointIndependentNat;
    return no;
}

// The userspace stack on the device: one per device queue, each on a loop of its own, where it is
// made and closed, so that it lets go of its descriptor before the device closes it. The kernel
// keeps a flow on one queue, so the stacks share nothing but the ping forwarder.
class userspaceStack final : public Stack {
  public:
    explicit userspaceStack(StackOptions o) : o_(std::move(o)) {}
    ~userspaceStack() override { (void)Close(); }

    Error Start() override {
        // Made before the stacks, as each one's handler takes a share of it.
        pings_ = std::make_shared<PingForwarder>(o_.Device, o_.Handler, std::chrono::seconds(o_.ICMPTimeout));
        // When called on a loop, the first queue stays there; the other queues get theirs from
        // NextLoop.
        runtime::Loop* first = runtime::CurrentLoop();
        for (size_t i = 0; i < o_.Device->QueueCount(); ++i) {
            runtime::Loop* loop = i == 0 && first ? first : &runtime::NextLoop();
            queues_.push_back({loop, nullptr});
            // The next push_back may move the elements, but onLoop has returned by then and
            // nothing keeps this reference.
            queue& q = queues_.back();
            const int fd = o_.Device->QueueFd(i);
            if (Error err = onLoop(*loop, [this, &q, fd] { return start(q, fd); })) return err;
        }
        return Error();
    }

    Error Close() override {
        // Queues whose start failed have no stack and are passed over. Clearing the list
        // afterwards makes a second Close find nothing to do.
        for (queue& q : queues_)
            if (q.stack)
                (void)onLoop(*q.loop, [&q] {
                    q.stack->Close();
                    q.stack.reset();
                    return Error();
                });
        queues_.clear();
        // After the stacks: the forwarder's thread writes into the device too.
        if (pings_) pings_->Close();
        return Error();
    }

  private:
    struct queue {
        runtime::Loop* loop;
        platform::netstack::StackPtr stack;  // touched on loop only
    };

    Error start(queue& q, int fd) {
        auto s = platform::netstack::NewStack(netstackOptions(o_), NewNetstackHandler(o_.Handler, pings_));
        if (!s) return s.Err();
        // q.stack is set only after the device is attached; a stack that fails here is closed on
        // the spot, so Close never meets it.
        if (Error err = (*s)->AttachDevice(fd, o_.Device->VnetHeaderSize())) {
            (*s)->Close();
            return err;
        }
        q.stack = *s;
        return Error();
    }

    StackOptions o_;
    std::vector<queue> queues_;
    std::shared_ptr<PingForwarder> pings_;
};

// Includes the two length bytes before each packet, so the largest packet that fits is 65534
// bytes.
constexpr size_t kFeedBuffer = 64 * 1024;

}  // namespace

std::shared_ptr<platform::netstack::Handler> NewNetstackHandler(StackHandlerPtr handler,
                                                                std::shared_ptr<PingForwarder> pings) {
    return std::make_shared<userspaceHandler>(std::move(handler), std::move(pings));
}

Result<std::unique_ptr<FedStack>> FedStack::Start(const StackOptions& options) {
    std::unique_ptr<FedStack> f(new FedStack());
    f->loop_ = runtime::CurrentLoop();
    if (!f->loop_) f->loop_ = &runtime::NextLoop();
    platform::tun::Device* dev = options.Device;
    FedStack* self = f.get();
    Error err = onLoop(*f->loop_, [&] {
        platform::netstack::Options no = netstackOptions(options);
        // Captures the device pointer and not the FedStack, so output does not depend on that
        // object.
        no.output = [dev](std::span<const uint8_t> packet) {
            (void)dev->Write(packet.data(), packet.size());
        };
        // No forwarder is passed, since this stack is fed only UDP and the device thread handles
        // echo requests itself.
        auto s = platform::netstack::NewStack(std::move(no), NewNetstackHandler(options.Handler, nullptr));
        if (!s) return s.Err();
        self->stack_ = *s;
        return Error();
    });
    if (err) return err;
    return f;
}

FedStack::~FedStack() { Close(); }

void FedStack::Push(std::span<uint8_t> packet) {
    if (packet.size() > kFeedBuffer - 2) return;
    // The current buffer cannot take this packet, so it is sent off early and a new one is begun.
    // Order is kept, because posts to one loop run in turn.
    if (pending_.Cap() != 0 && pending_.FreeLen() < packet.size() + 2) Commit();
    if (pending_.Cap() == 0) pending_ = buf::Buffer::NewSize(kFeedBuffer);
    std::span<uint8_t> at = pending_.Extend(packet.size() + 2);
    // Big-endian length: a packet of 300 bytes is preceded by 1 and 44, which Commit reads back as
    // 1 * 256 + 44.
    at[0] = uint8_t(packet.size() >> 8);
    at[1] = uint8_t(packet.size());
    std::memcpy(at.data() + 2, packet.data(), packet.size());
}

// With nothing gathered no post is made, so a batch without UDP costs nothing.
void FedStack::Commit() {
    if (pending_.Len() == 0 || !stack_) return;
    // The post owns its copy of the stack, which may be closed by the time it runs.
    boost::asio::post(runtime::LoopExecutor(*loop_), [stack = stack_, b = std::move(pending_)]() mutable {
        std::span<const uint8_t> rest = b.Bytes();
        while (rest.size() >= 2) {
            const size_t n = size_t(rest[0]) << 8 | rest[1];
            stack->Input(rest.subspan(2, n));
            rest = rest.subspan(2 + n);
        }
        // Once after the whole batch, not for each packet.
        stack->Flush();
        b.Release();
    });
    // Back to a buffer without capacity, which is how Push knows that it must allocate.
    pending_ = buf::Buffer();
}

// Call it only once the feeding thread has stopped, since that thread reads stack_ in Commit.
// Posts still queued hold their own reference to the stack.
void FedStack::Close() {
    if (!stack_) return;
    (void)onLoop(*loop_, [this] {
        stack_->Close();
        stack_.reset();
        return Error();
    });
}

Result<std::unique_ptr<Stack>> newUserspaceStack(StackOptions options) {
    return std::unique_ptr<Stack>(new userspaceStack(std::move(options)));
}

}  // namespace core::sing_tun
