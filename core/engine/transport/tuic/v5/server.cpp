#include "core/engine/transport/tuic/v5/server.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/tuic/types/server_parts.h"
#include "core/engine/transport/tuic/v5/protocol.h"
#include "core/engine/transport/tuic/v5/relay.h"

namespace core::tuic_v5 {

using runtime::Task;

namespace {

struct serverUDPInput {
    tuic_types::Dissociated writeClosed = std::make_shared<std::atomic<bool>>(false);
    deFragger defrag;
};

// One reassembled packet handed to the inbound; replies go back on the association it came by.
class serverUDPPacket final : public tuic_types::serverUDPPacket {
  public:
    serverUDPPacket(quic::ConnectionPtr conn, Packet packet, tuic_types::UdpRelayMode mode, size_t maxSize,
                    tuic_types::Dissociated dissociated, const utils::UUID& connId)
        : tuic_types::serverUDPPacket(std::move(conn), std::move(packet.DATA), std::move(dissociated), connId,
                                      packet.ASSOC_ID),
          assocId_(packet.ASSOC_ID),
          mode_(mode),
          maxSize_(maxSize) {}

    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        // Past the relay size a datagram answer goes in fragments, up to what SIZE can count.
        if (Error err = writeBackRefusal(b.size(), 65535, true, addr)) co_return net::IoResult{0, err};
        co_return co_await WritePacket(conn_, assocId_, mode_, maxSize_, b, *addr);
    }

  private:
    uint16_t assocId_;
    tuic_types::UdpRelayMode mode_;
    size_t maxSize_;
};

class serverHandler final : public tuic_types::ServerHandler,
                            public std::enable_shared_from_this<serverHandler> {
  public:
    serverHandler(const ServerOption& option, quic::ConnectionPtr conn, utils::UUID connId)
        : option_(option), conn_(conn), connId_(connId), auth_(std::move(conn)) {}

    bool AuthOk() const override { return auth_.Ok(); }
    void HandleTimeout() override { auth_.Timeout(); }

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
                auth_.Judge(ok, [&] {
                    std::lock_guard g(mu_);
                    authUUID_ = who.String();
                });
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
        auto addr = co_await tuic_types::ReadConnectStream(*conn, true, CommandTypeString, auth_);
        if (!addr) co_return addr.Err();
        std::vector<inbound::Addition> additions{inbound::WithInUser(authUUID())};
        auto sa = addr->SocksAddr();
        Error err = co_await option_.HandleTcpFn(conn, socks5::Addr(sa), std::move(additions));
        if (err) (void)conn->Close();
        co_return err;
    }

  private:
    std::string authUUID() {
        std::lock_guard g(mu_);
        return authUUID_;
    }

    Task<Error> parsePacket(Packet packet, tuic_types::UdpRelayMode mode) {
        co_await auth_.Wait();
        if (!auth_.Ok()) co_return Error{};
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
        auto sa = whole->ADDR.SocksAddr();
        size_t maxSize = static_cast<size_t>(std::min(option_.MaxUdpRelayPacketSize, int(MaxFragSize)));
        auto pkt = std::make_shared<serverUDPPacket>(conn_, std::move(*whole), mode, maxSize,
                                                     input->writeClosed, connId_);
        std::vector<inbound::Addition> additions{inbound::WithInUser(authUUID())};
        co_return co_await option_.HandleUdpFn(socks5::Addr(sa), std::move(pkt), std::move(additions));
    }

    ServerOption option_;
    quic::ConnectionPtr conn_;
    utils::UUID connId_;
    tuic_types::authJudge auth_;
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
