#include "core/engine/transport/tuic/v5/server.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/tuic/v5/protocol.h"
#include "core/engine/transport/tuic/v5/relay.h"

namespace core::tuic_v5 {

using runtime::Task;

namespace {

struct serverUDPInput {
    std::shared_ptr<std::atomic<bool>> writeClosed = std::make_shared<std::atomic<bool>>(false);
    deFragger defrag;
};

// One reassembled packet handed to the inbound; replies go back on the association it came by.
class serverUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
  public:
    serverUDPPacket(quic::ConnectionPtr conn, Packet packet, tuic_types::UdpRelayMode mode, size_t maxSize,
                    std::shared_ptr<std::atomic<bool>> writeClosed, net::AddrPtr rAddr)
        : conn_(std::move(conn)),
          packet_(std::move(packet)),
          mode_(mode),
          maxSize_(maxSize),
          writeClosed_(std::move(writeClosed)),
          rAddr_(std::move(rAddr)) {}

    std::span<const uint8_t> Data() const override { return packet_.DATA; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        if (*writeClosed_ || !addr) co_return net::IoResult{0, net::ErrClosed};
        if (b.size() > 65535) co_return net::IoResult{0, errors::Make<quic::DatagramTooLargeError>(65535)};
        co_return co_await WritePacket(conn_, packet_.ASSOC_ID, mode_, maxSize_, b, *addr);
    }
    void Drop() override {
        packet_.DATA.clear();
        packet_.DATA.shrink_to_fit();
    }
    net::AddrPtr LocalAddr() const override { return rAddr_; }
    net::AddrPtr InAddr() const override { return conn_->LocalAddr(); }

  private:
    quic::ConnectionPtr conn_;
    Packet packet_;
    tuic_types::UdpRelayMode mode_;
    size_t maxSize_;
    std::shared_ptr<std::atomic<bool>> writeClosed_;
    net::AddrPtr rAddr_;
};

// Reads a Connect's address from a stream: the type, then as many bytes as it announces.
Task<Result<Address>> readStreamAddress(net::Conn& c) {
    uint8_t typ = 0;
    auto r = co_await net::ReadFull(c, std::span<uint8_t>(&typ, 1));
    if (r.err) co_return tuic_types::BodyErr(r.err);
    std::vector<uint8_t> wire{typ};
    size_t more = 0;
    switch (typ) {
        case tuic_types::AtypNone:
            more = 0;
            break;
        case tuic_types::AtypIPv4:
            more = 4 + 2;
            break;
        case tuic_types::AtypIPv6:
            more = 16 + 2;
            break;
        case tuic_types::AtypDomainName: {
            uint8_t len = 0;
            r = co_await net::ReadFull(c, std::span<uint8_t>(&len, 1));
            if (r.err) co_return tuic_types::BodyErr(r.err);
            wire.push_back(len);
            more = size_t(len) + 2;
            break;
        }
        default:
            break;  // the codec names the bad type
    }
    size_t at = wire.size();
    wire.resize(at + more);
    if (more) {
        r = co_await net::ReadFull(c, std::span<uint8_t>(wire.data() + at, more));
        if (r.err) co_return tuic_types::BodyErr(r.err);
    }
    ByteReader br(wire);
    co_return tuic_types::ReadAddress(br, true);
}

class serverHandler final : public tuic_types::ServerHandler,
                            public std::enable_shared_from_this<serverHandler> {
  public:
    serverHandler(const ServerOption& option, quic::ConnectionPtr conn, utils::UUID connId)
        : option_(option), conn_(std::move(conn)), connId_(connId) {}

    bool AuthOk() const override { return authOk_.load(); }

    void HandleTimeout() override {
        std::call_once(authOnce_, [this] {
            (void)conn_->CloseWithError(0xfffffff2, "AuthenticationTimeout");
            authOk_ = false;
            authCh_.Fire();
        });
    }

    Task<Error> HandleUniStream(std::span<const uint8_t> content) override {
        ByteReader r(content);
        auto head = ReadCommandHead(r);
        if (!head) co_return head.Err();
        switch (head->TYPE) {
            case AuthenticateType: {
                auto a = ReadAuthenticateWithHead(*head, r);
                if (!a) co_return a.Err();
                bool ok = false;
                auto it = option_.Users.find(a->UUID);
                if (it != option_.Users.end()) {
                    auto token = GenToken(*conn_, a->UUID, it->second);
                    if (!token) co_return token.Err();
                    ok = *token == a->TOKEN;
                }
                utils::UUID who;
                if (ok) who.bytes = a->UUID;
                judge(ok, who);
                co_return Error{};
            }
            case PacketType: {
                auto p = ReadPacketWithHead(*head, r);
                if (!p) co_return p.Err();
                co_return co_await parsePacket(std::move(*p), tuic_types::QUIC);
            }
            case DissociateType: {
                auto d = ReadDissociateWithHead(*head, r);
                if (!d) co_return d.Err();
                std::lock_guard g(mu_);
                auto it = udpInputs_.find(d->ASSOC_ID);
                if (it != udpInputs_.end()) {
                    *it->second->writeClosed = true;
                    udpInputs_.erase(it);
                }
                co_return Error{};
            }
            default:
                co_return Error{};
        }
    }

    Task<Error> HandleMessage(std::span<const uint8_t> datagram) override {
        ByteReader r(datagram);
        auto head = ReadCommandHead(r);
        if (!head) co_return head.Err();
        if (head->TYPE == PacketType) {
            auto p = ReadPacketWithHead(*head, r);
            if (!p) co_return p.Err();
            co_return co_await parsePacket(std::move(*p), tuic_types::NATIVE);
        }
        co_return Error{};
    }

    Task<Error> HandleStream(net::BufferedConnPtr conn) override {
        uint8_t hb[2];
        auto hr = co_await net::ReadFull(*conn, hb);
        if (hr.err) {
            (void)conn->Close();
            co_return tuic_types::BodyErr(hr.err);
        }
        CommandHead head{hb[0], hb[1]};
        if (Error err = tuic_types::CheckType(head.TYPE, ConnectType, CommandTypeString)) {
            (void)conn->Close();
            co_return err;
        }
        auto addr = co_await readStreamAddress(*conn);
        if (!addr) {
            (void)conn->Close();
            co_return addr.Err();
        }
        co_await authCh_.Wait();
        if (!authOk_) co_return conn->Close();
        std::vector<inbound::Addition> additions{inbound::WithInUser(authUUID())};
        auto sa = addr->SocksAddr();
        Error err = co_await option_.HandleTcpFn(conn, socks5::Addr(sa), std::move(additions));
        if (err) (void)conn->Close();
        co_return err;
    }

  private:
    void judge(bool ok, const utils::UUID& who) {
        std::call_once(authOnce_, [&] {
            if (!ok) (void)conn_->CloseWithError(0xfffffff1, "AuthenticationFailed");
            {
                std::lock_guard g(mu_);
                authUUID_ = who.String();
            }
            authOk_ = ok;
            authCh_.Fire();
        });
    }

    std::string authUUID() {
        std::lock_guard g(mu_);
        return authUUID_;
    }

    Task<Error> parsePacket(Packet packet, tuic_types::UdpRelayMode mode) {
        co_await authCh_.Wait();
        if (!authOk_) co_return Error{};
        std::shared_ptr<serverUDPInput> input;
        {
            std::lock_guard g(mu_);
            auto& slot = udpInputs_[packet.ASSOC_ID];
            if (!slot) slot = std::make_shared<serverUDPInput>();
            input = slot;
        }
        if (*input->writeClosed) co_return Error{};
        auto whole = input->defrag.Feed(std::move(packet));
        if (!whole) co_return Error{};
        uint16_t assocId = whole->ASSOC_ID;
        auto rAddr = net::NewCustomAddr("tuic", gofmt::Sprintf("tuic-%s-%d", connId_.String(), int(assocId)),
                                        conn_->RemoteAddr());
        auto sa = whole->ADDR.SocksAddr();
        size_t maxSize = static_cast<size_t>(std::min(option_.MaxUdpRelayPacketSize, int(MaxFragSize)));
        auto pkt = std::make_shared<serverUDPPacket>(conn_, std::move(*whole), mode, maxSize,
                                                     input->writeClosed, std::move(rAddr));
        std::vector<inbound::Addition> additions{inbound::WithInUser(authUUID())};
        co_return co_await option_.HandleUdpFn(socks5::Addr(sa), std::move(pkt), std::move(additions));
    }

    ServerOption option_;
    quic::ConnectionPtr conn_;
    utils::UUID connId_;
    runtime::Signal authCh_;
    std::atomic<bool> authOk_{false};
    std::once_flag authOnce_;
    std::mutex mu_;  // guards authUUID_ and udpInputs_
    std::string authUUID_;
    std::unordered_map<uint16_t, std::shared_ptr<serverUDPInput>> udpInputs_;
};

}  // namespace

std::shared_ptr<tuic_types::ServerHandler> NewServerHandler(const ServerOption& option,
                                                            quic::ConnectionPtr conn, utils::UUID connId) {
    return std::make_shared<serverHandler>(option, std::move(conn), connId);
}

}  // namespace core::tuic_v5
