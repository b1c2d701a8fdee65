/*
 * Wraps the connections that adapters dial so that they carry their chain of names, a destination
 * to display and references to keep alive. The two functions at the end are the entry points: they
 * add deadlines where the connection is not a system socket, build the wrapper and record the
 * adapter as the first chain entry. Reads and writes then pass through unchanged. AddRef swaps the
 * wrapped connection without a lock, so it must come before any use by others.
 */
#include "core/engine/adapter/outbound/conn.h"

#include <mutex>

#include "core/engine/common/net/batch.h"
#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/await.h"

namespace core::adapter::outbound {

namespace {

using net::AddrPtr;
using net::Deadline;
using net::IoResult;

// Sockets of the operating system expose their descriptor and keep deadlines themselves.
template <class C>
bool isSystemSocket(const C* conn) {
    // Looks at the outermost object alone: a wrapper around a socket counts as a socket only if it
    // is a RawConn itself. A null pointer gives false.
    return dynamic_cast<const net::RawConn*>(conn) != nullptr;
}

// "example.test:443" gives "example.test"; text that does not split gives an empty string, as does
// the empty address of the built-in outbounds.
std::string hostPart(const std::string& hostport) {
    Result<netip::HostPort> hp = netip::SplitHostPort(hostport);
    return hp ? hp->host : std::string();
}

// The chains part of both wrappers: appended to by the dialing task, read by connection listings.
template <class C>
class chained : public C {
  public:
    void AppendToChains(const constant::ProxyAdapter& adapter) override {
        chains_.Append(adapter.Name(), adapter.ProxyInfo().ProviderName);
    }
    constant::Chain Chains() const override { return chains_.Chains(); }
    constant::Chain ProviderChains() const override { return chains_.ProviderChains(); }

  private:
    // Appending and listing can happen on different tasks, and no lock is taken here, so
    // ConnChains has to cope with that itself.
    constant::ConnChains chains_;
};

class proxiedConn final : public chained<constant::Conn>, public AddRefTarget {
  public:
    proxiedConn(net::ExtendedConnPtr conn, std::string adapterAddr)
        : conn_(std::move(conn)), adapterAddr_(std::move(adapterAddr)) {}

    // The forwarding calls are not coroutines: they return the inner task as it is, which saves a
    // frame per read or write.
    Task<IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Task<Error> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
    Task<Error> WriteBuffer(buf::Buffer& b) override { return conn_->WriteBuffer(b); }
    size_t FrontHeadroom() const override { return conn_->FrontHeadroom(); }
    size_t RearHeadroom() const override { return conn_->RearHeadroom(); }
    Error Close() override { return conn_->Close(); }
    // At the first layer below that can: some wrappers in between have no half-close of their own.
    Error CloseWrite() override {
        // Success and real failures both end the walk; only ErrUnsupported moves it one layer
        // down. If no layer can half-close, the caller gets ErrUnsupported.
        for (net::ConnPtr c = conn_; c; c = c->Upstream()) {
            Error err = c->CloseWrite();
            if (!errors::Is(err, net::ErrUnsupported)) return err;
        }
        return net::ErrUnsupported;
    }
    AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
    Task<Error> WaitReadable() override { return conn_->WaitReadable(); }
    IoResult TryRead(std::span<uint8_t> p) override { return conn_->TryRead(p); }
    net::ConnPtr Upstream() const override { return conn_; }
    // True only because reads and writes are forwarded unchanged. A wrapper that counted or
    // altered bytes here would be bypassed by a relay that goes straight to Upstream.
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return true; }

    std::string RemoteDestination() const override {
        if (AddrPtr remote = conn_->RemoteAddr()) {
            constant::Metadata m;
            if (!m.SetRemoteAddr(remote)) {
                if (!m.Host.empty()) return m.Host;
                if (m.DstIP.IsValid()) return m.DstIP.String();
            }
        }
        return hostPart(adapterAddr_);
    }

    // Each call adds a layer that holds ref, so several references can be attached, and they last
    // as long as the wrapped connection.
    void AddRef(std::shared_ptr<const void> ref) override {
        conn_ = net::NewExtendedConn(net::NewRefConn(conn_, std::move(ref)));
    }

  private:
    net::ExtendedConnPtr conn_;  // replaced only by AddRef, before the connection is handed on
    std::string adapterAddr_;
};

class proxiedPacketConn final : public chained<constant::PacketConn>,
                                public AddRefTarget,
                                public net::BatchWriter {
  public:
    // Members are initialised in the order of their declaration. The adapter's name and address
    // are read before the pointer is moved into adapter_, and local_ comes last because it uses
    // three earlier members. Reordering the declarations would break this.
    proxiedPacketConn(net::EnhancePacketConnPtr pc, ProxyAdapterPtr adapter)
        : pc_(std::move(pc)),
          adapterName_(adapter->Name()),
          connID_(utils::NewUUIDV4().String()),
          adapterAddr_(adapter->Addr()),
          adapter_(std::move(adapter)),
          local_(net::NewCustomAddr(adapterName_, connID_, pc_->LocalAddr())) {}

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }
    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) override {
        return pc_->WriteTo(p, addr);
    }
    Task<IoResult> WriteToBatch(std::span<const net::Datagram> batch) override {
        return net::WriteToBatch(*pc_, batch);
    }
    Error Close() override { return pc_->Close(); }
    AddrPtr LocalAddr() const override { return local_; }
    Error SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
    net::PacketConnPtr Upstream() const override { return pc_; }
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return true; }

    // A packet connection has no single peer to ask, so this is the adapter's server, or empty if
    // it has none.
    std::string RemoteDestination() const override { return hostPart(adapterAddr_); }

    Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override {
        return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
    }

    // The datagram stays in the wrapped connection's buffer until released. The release function
    // names its read, so a late one cannot free a later datagram; it must run while the connection
    // exists.
    Task<constant::WaitReadResult> WaitReadFrom() override {
        net::WaitReadFromResult r = co_await pc_->WaitReadFrom();
        // On failure there is no release function to call, and a datagram lent earlier stays held.
        if (r.err) co_return constant::WaitReadResult{{}, {}, r.addr, r.err};
        // Taken after the await, so the mutex is never held while the task is suspended.
        std::lock_guard lock(mu_);
        held_ = std::move(r.buffer);
        // After two reads the generation is 2. A late release from the first read still carries 1,
        // does not match, and leaves the second datagram alone.
        const uint64_t gen = ++generation_;
        std::span<const uint8_t> payload = held_.IsNull() ? std::span<const uint8_t>() : held_.Bytes();
        co_return constant::WaitReadResult{payload, [this, gen] { release(gen); }, r.addr, Error()};
    }

    void AddRef(std::shared_ptr<const void> ref) override {
        // local_ was built in the constructor and is not touched, so the connection keeps its
        // identity.
        pc_ = net::NewRefPacketConn(pc_, std::move(ref));
    }

  private:
    void release(uint64_t gen) {
        std::lock_guard lock(mu_);
        if (gen == generation_) held_.Release();
    }

    net::EnhancePacketConnPtr pc_;  // replaced only by AddRef, before the connection is handed on
    std::string adapterName_, connID_, adapterAddr_;
    // Shared ownership keeps the adapter alive for ResolveUDP; the stream wrapper needs just a
    // copy of its address.
    ProxyAdapterPtr adapter_;
    AddrPtr local_;
    std::mutex mu_;  // guards held_ and generation_ against a release from another task
    buf::Buffer held_;
    uint64_t generation_ = 0;
};

}  // namespace

constant::ConnPtr NewConn(net::ConnPtr conn, const constant::ProxyAdapter& adapter) {
    // The condition is evaluated before either branch moves conn away.
    net::ExtendedConnPtr ext = isSystemSocket(conn.get()) ? net::NewExtendedConn(std::move(conn))
                                                          : net::NewDeadlineConn(std::move(conn));
    auto c = std::make_shared<proxiedConn>(std::move(ext), adapter.Addr());
    c->AppendToChains(adapter);
    return c;
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, ProxyAdapterPtr adapter) {
    // Has to be read before the move below: a moved-from pointer is null and would make every
    // socket look like a non-system one.
    const bool system = isSystemSocket(pc.get());
    net::EnhancePacketConnPtr epc = net::NewEnhancePacketConn(std::move(pc));
    // Connections such as the in-process DNS one accept deadlines without acting on them, so this
    // layer enforces them.
    if (!system) epc = deadline::NewEnhancePacketConn(std::move(epc));
    // The adapter is copied, not moved, because the next line still uses it.
    auto c = std::make_shared<proxiedPacketConn>(std::move(epc), adapter);
    c->AppendToChains(*adapter);
    return c;
}

}  // namespace core::adapter::outbound
