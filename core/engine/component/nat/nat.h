#pragma once

// The table of live UDP flows keyed by the client endpoint, with the per-destination sockets that
// some inbounds answer through, and the write-back proxy that lets a flow's replies follow the
// client's newest packet.

#include <memory>
#include <string_view>

#include "core/engine/constant/tunnel.h"

namespace core::nat {

class Table final : public constant::NatTable {
  public:
    Table();
    ~Table() override;

    std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
        std::string_view key, const std::function<constant::PacketSenderPtr()>& maker) override;
    void Delete(std::string_view key) override;
    net::PacketConnPtr GetForLocalConn(std::string_view lAddr, std::string_view addr) override;
    bool AddForLocalConn(std::string_view lAddr, std::string_view addr, net::PacketConnPtr conn) override;
    void RangeForLocalConn(
        std::string_view lAddr,
        const std::function<bool(std::string_view, const net::PacketConnPtr&)>& visit) override;
    std::pair<constant::LocalConnLockPtr, bool> GetOrCreateLockForLocalConn(std::string_view lAddr,
                                                                            std::string_view key) override;
    void DeleteForLocalConn(std::string_view lAddr, std::string_view addr) override;
    void DeleteLockForLocalConn(std::string_view lAddr, std::string_view key) override;

    // The flow's sender; null when there is no flow of that key.
    constant::PacketSenderPtr Get(std::string_view key);
    // The number of flows, for tests and the connection listing.
    int64_t Size();

  private:
    struct entry;
    std::shared_ptr<entry> getEntry(std::string_view key);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Table> New();

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb);

}  // namespace core::nat
