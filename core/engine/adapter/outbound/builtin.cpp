#include "core/engine/adapter/outbound/builtin.h"

#include <chrono>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/timer.h"

namespace core::adapter::outbound {

namespace {

using net::AddrPtr;
using net::Deadline;
using net::IoResult;

// A peer that has already gone: reads end, writes fail.
class nopConn : public net::ExtendedConn {
  public:
    Task<IoResult> Read(std::span<uint8_t>) override { co_return IoResult{0, errors::ErrEOF}; }
    Task<IoResult> Write(std::span<const uint8_t>) override { co_return IoResult{0, errors::ErrEOF}; }
    Task<Error> ReadBuffer(buf::Buffer&) override { co_return errors::ErrEOF; }
    Task<Error> WriteBuffer(buf::Buffer&) override { co_return errors::ErrEOF; }
    Error Close() override { return {}; }
    AddrPtr LocalAddr() const override { return nullptr; }
    AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetReadDeadline(Deadline) override { return {}; }
    Error SetWriteDeadline(Deadline) override { return {}; }
    Task<Error> WaitReadable() override { co_return Error(); }
    IoResult TryRead(std::span<uint8_t>) override { return IoResult{0, errors::ErrEOF}; }
};

// As nopConn, but a buffered reader (the relay) is kept waiting before the end.
class dropConn final : public nopConn {
  public:
    Task<Error> ReadBuffer(buf::Buffer&) override {
        co_await runtime::Sleep(std::chrono::seconds(60));
        co_return errors::ErrEOF;
    }
};

// Accepts every datagram and discards it; nothing ever arrives.
class nopPacketConn final : public net::EnhancePacketConn {
  public:
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t>) override {
        co_return net::ReadFromResult{0, nullptr, errors::ErrEOF};
    }
    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr&) override {
        co_return IoResult{p.size(), Error()};
    }
    Task<net::WaitReadFromResult> WaitReadFrom() override {
        co_return net::WaitReadFromResult{buf::Buffer(), nullptr, errors::ErrEOF};
    }
    Error Close() override { return {}; }
    AddrPtr LocalAddr() const override {
        return net::UDPAddr(netip::AddrPort(netip::Addr::IPv4Unspecified(), 0));
    }
    Error SetReadDeadline(Deadline) override { return {}; }
    Error SetWriteDeadline(Deadline) override { return {}; }
};

}  // namespace

// ---- Direct ------------------------------------------------------------------------------------

Task<Result<constant::ConnPtr>> Direct::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (Error err = loopBack_.CheckConn(*metadata)) co_return err;
    std::vector<dialer::Option> opts = DialOptions();
    opts.push_back(dialer::WithResolver(resolver::DirectHostResolver()));
    Result<net::ConnPtr> c =
        co_await dialer::DialContext(std::move(ctx), "tcp", metadata->RemoteAddress(), std::move(opts));
    if (!c) co_return c.Err();
    co_return loopBack_.NewConn(NewConn(std::move(*c), *this));
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (Error err = loopBack_.CheckPacketConn(*metadata)) co_return err;
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    netip::AddrPort remote(metadata->DstIP.Unmap(), metadata->DstPort);
    Result<net::PacketConnPtr> pc =
        co_await dialer::ListenPacket(std::move(ctx), "udp", "", remote, DialOptions());
    if (!pc) co_return pc.Err();
    co_return loopBack_.NewPacketConn(NewPacketConn(std::move(*pc), shared_from_this()));
}

Task<Error> Direct::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
    if (metadata->Host.empty()) co_return Error();
    resolver::ResolverPtr direct = resolver::DirectHostResolver();
    if (metadata->DstIP.IsValid() && direct == resolver::DefaultResolver()) co_return Error();
    Result<netip::Addr> ip =
        co_await resolveIPWithResolver(std::move(ctx), metadata->Host, Settings().Prefer, direct);
    if (!ip) co_return gofmt::Errorf("can't resolve ip: %w", ip.Err());
    netip::Addr addr = *ip;
    metadata->Update([&](constant::MetadataFields& f) { f.DstIP = addr; });
    co_return Error();
}

std::shared_ptr<Direct> NewDirect() {
    return std::make_shared<Direct>(NewBase({.Name = "DIRECT", .Type = AdapterType::Direct, .UDP = true}),
                                    loopback::NewDetector());
}

std::shared_ptr<Direct> NewCompatible() {
    return std::make_shared<Direct>(
        NewBase({.Name = "COMPATIBLE", .Type = AdapterType::Compatible, .UDP = true}),
        loopback::NewDetector());
}

std::shared_ptr<Direct> NewDirectWithOption(DirectOption option) {
    BaseSettings s = basicSettings(option.Name, AdapterType::Direct, option);
    return std::make_shared<Direct>(NewBase(std::move(s)), loopback::NewDetector());
}

// ---- Reject ------------------------------------------------------------------------------------

Task<Result<constant::ConnPtr>> Reject::DialContext(ContextPtr, MetadataPtr) {
    net::ConnPtr c = drop_ ? net::ConnPtr(std::make_shared<dropConn>()) : std::make_shared<nopConn>();
    co_return NewConn(std::move(c), *this);
}

Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    (void)co_await ResolveUDP(std::move(ctx), metadata);
    co_return NewPacketConn(std::make_shared<nopPacketConn>(), shared_from_this());
}

Task<Error> Reject::ResolveUDP(ContextPtr, MetadataPtr metadata) {
    if (!metadata->DstIP.IsValid()) {
        metadata->Update([](constant::MetadataFields& f) { f.DstIP = netip::Addr::IPv4Unspecified(); });
    }
    co_return Error();
}

std::shared_ptr<Reject> NewReject() {
    return std::make_shared<Reject>(NewBase({.Name = "REJECT", .Type = AdapterType::Reject, .UDP = true}),
                                    false);
}

std::shared_ptr<Reject> NewRejectDrop() {
    return std::make_shared<Reject>(
        NewBase({.Name = "REJECT-DROP", .Type = AdapterType::RejectDrop, .UDP = true}), true);
}

std::shared_ptr<Reject> NewPass() {
    return std::make_shared<Reject>(Base({.Name = "PASS", .Type = AdapterType::Pass, .UDP = true}), false);
}

std::shared_ptr<Reject> NewPassRule() {
    return std::make_shared<Reject>(Base({.Name = "PASS-RULE", .Type = AdapterType::PassRule, .UDP = true}),
                                    false);
}

// ---- Rematch -----------------------------------------------------------------------------------

void Rematch::update(constant::Metadata& metadata) const {
    metadata.Update([this](constant::MetadataFields& f) {
        if (targetRematchName_) f.RematchName = *targetRematchName_;
        if (targetSubRule_) f.SpecialRules = *targetSubRule_;
    });
}

Task<Result<constant::ConnPtr>> Rematch::DialContext(ContextPtr, MetadataPtr metadata) {
    update(*metadata);
    co_return NewConn(std::make_shared<nopConn>(), *this);
}

Task<Result<constant::PacketConnPtr>> Rematch::ListenPacketContext(ContextPtr, MetadataPtr metadata) {
    update(*metadata);
    co_return NewPacketConn(std::make_shared<nopPacketConn>(), shared_from_this());
}

Result<std::shared_ptr<Rematch>> NewRematch(RematchOption option) {
    if (!option.TargetRematchName && !option.TargetSubRule) {
        return gofmt::Errorf("rematch %s requires at least one of target-rematch-name or target-sub-rule",
                             option.Name);
    }
    Base base = NewBase({.Name = option.Name,
                         .Type = AdapterType::Rematch,
                         .ProviderName = option.ProviderName,
                         .UDP = true});
    return std::make_shared<Rematch>(std::move(base), std::move(option.TargetRematchName),
                                     std::move(option.TargetSubRule));
}

}  // namespace core::adapter::outbound
