#pragma once

// The Sudoku inbound server: one TCP address, the Sudoku handshake (the legacy HTTP mask skipped),
// then the session the client names: one TCP target or UDP over TCP. A client that does not speak
// Sudoku is relayed, every byte it sent included, to the fallback address when one is set.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/proxyserver/proxyserver.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/log/flood.h"
#include "core/engine/transport/sudoku/sudoku.h"

namespace core::sudokulistener {

using runtime::Task;
using sslistener::Addition;

struct SudokuServer {
    bool Enable = true;
    std::string Listen;  // one host:port
    std::string Key;
    std::string AEADMethod;
    std::optional<int> PaddingMin;
    std::optional<int> PaddingMax;
    std::string TableType;
    std::optional<int> HandshakeTimeoutSecond;
    std::optional<bool> EnablePureDownlink;
    std::string CustomTable;
    std::vector<std::string> CustomTables;
    bool DisableHTTPMask = false;
    std::string HTTPMaskMode;
    std::string PathRoot;
    std::string Fallback;
};

class Listener final : public std::enable_shared_from_this<Listener> {
  public:
    std::string Address() const;
    std::string RawAddress() const { return addr_; }
    Error Close();
    const sudoku::ProtocolConfig& ProtoConf() const { return protoConf_; }

  private:
    friend Result<std::shared_ptr<Listener>> New(std::shared_ptr<constant::InboundListenConfig>,
                                                 constant::TunnelPtr, std::vector<Addition>, SudokuServer);
    Task<void> handleConn(net::ConnPtr conn);
    Task<void> handleUoTSession(net::ConnPtr stream);
    Task<void> handleMultiplex(net::ConnPtr stream);
    Task<void> relayToFallback(const sudoku::SuspiciousError& s, net::ConnPtr accepted);
    // A request the tunnel refused goes to the fallback, its bytes replayed by wrapped.
    Task<void> relayRejected(net::ConnPtr wrapped, net::ConnPtr accepted);

    std::string addr_;
    sudoku::ProtocolConfig protoConf_;
    std::string fallback_;
    proxyserver::Sockets sockets_;
    constant::TunnelPtr tunnel_;
    std::vector<Addition> additions_;
    std::shared_ptr<sudoku::HTTPMaskTunnelServer> tunnelSrv_;  // in front of the handshake in tunnel modes
    log::FloodGate floodGate_;  // the warnings a peer's bad handshakes make, a kind per key
};

// Fails with the listen error, "table-type must be prefer_ascii, prefer_entropy,
// up_ascii_down_entropy, or up_entropy_down_ascii" or the table builder's error.
Result<std::shared_ptr<Listener>> New(std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                      SudokuServer config);

}  // namespace core::sudokulistener
