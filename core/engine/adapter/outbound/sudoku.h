#pragma once

#include <mutex>

// The Sudoku outbound: a connection to the server (behind the legacy HTTP mask unless it is
// disabled), the Sudoku handshake, then one session message: a TCP target or UDP over TCP.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/transport/sudoku/sudoku.h"

namespace core::adapter::outbound {

struct SudokuHTTPMaskOption {
    bool Disable = false;
    std::string Mode;
    bool TLS = false;
    std::string Host;
    std::string PathRoot;
    std::string Multiplex;
};
// clang-format off
ZV_RECORD(SudokuHTTPMaskOption,
          ZV_FIELD(Disable, "proxy:disable,omitempty")
          ZV_FIELD(Mode, "proxy:mode,omitempty")
          ZV_FIELD(TLS, "proxy:tls,omitempty")
          ZV_FIELD(Host, "proxy:host,omitempty")
          ZV_FIELD(PathRoot, "proxy:path-root,omitempty")
          ZV_FIELD(Multiplex, "proxy:multiplex,omitempty"))
// clang-format on

struct SudokuOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string Key;
    std::string AEADMethod;
    std::optional<int> PaddingMin;
    std::optional<int> PaddingMax;
    std::string TableType;
    std::optional<bool> EnablePureDownlink;
    std::optional<bool> HTTPMask;
    std::string HTTPMaskMode;
    bool HTTPMaskTLS = false;
    std::string HTTPMaskHost;
    std::string PathRoot;
    std::string Multiplex;
    std::string HTTPMaskMultiplex;
    std::optional<SudokuHTTPMaskOption> HTTPMaskOptions;
    std::string CustomTable;
    std::vector<std::string> CustomTables;
};
// clang-format off
ZV_RECORD(SudokuOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(Key, "proxy:key")
          ZV_FIELD(AEADMethod, "proxy:aead-method,omitempty")
          ZV_FIELD(PaddingMin, "proxy:padding-min,omitempty")
          ZV_FIELD(PaddingMax, "proxy:padding-max,omitempty")
          ZV_FIELD(TableType, "proxy:table-type,omitempty")
          ZV_FIELD(EnablePureDownlink, "proxy:enable-pure-downlink,omitempty")
          ZV_FIELD(HTTPMask, "proxy:http-mask,omitempty")
          ZV_FIELD(HTTPMaskMode, "proxy:http-mask-mode,omitempty")
          ZV_FIELD(HTTPMaskTLS, "proxy:http-mask-tls,omitempty")
          ZV_FIELD(HTTPMaskHost, "proxy:http-mask-host,omitempty")
          ZV_FIELD(PathRoot, "proxy:path-root,omitempty")
          ZV_FIELD(Multiplex, "proxy:multiplex,omitempty")
          ZV_FIELD(HTTPMaskMultiplex, "proxy:http-mask-multiplex,omitempty")
          ZV_FIELD(HTTPMaskOptions, "proxy:httpmask,omitempty")
          ZV_FIELD(CustomTable, "proxy:custom-table,omitempty")
          ZV_FIELD(CustomTables, "proxy:custom-tables,omitempty"))
// clang-format on

class Sudoku final : public Base {
  public:
    Sudoku(Base base, SudokuOption option, sudoku::ProtocolConfig conf);

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool SupportUOT() const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    Error Close() override;
    const sudoku::ProtocolConfig& Config() const { return baseConf_; }

  private:
    Result<sudoku::ProtocolConfig> buildConfig(const MetadataPtr& metadata) const;
    Task<Result<net::ConnPtr>> dialAndHandshake(ContextPtr ctx, const sudoku::ProtocolConfig& cfg);

    // The cached tunnel client of multiplex "auto"; none when it cannot be made.
    std::shared_ptr<sudoku::httpmask::TunnelClient> getOrCreateHTTPMaskClient(const sudoku::ProtocolConfig& cfg);
    void resetHTTPMaskClient(const std::shared_ptr<sudoku::httpmask::TunnelClient>& c);

    SudokuOption option_;
    sudoku::ProtocolConfig baseConf_;
    std::shared_ptr<sudoku::MultiplexDialer> muxDialer_;  // multiplex "on" only
    std::mutex httpMaskMu_;  // guards httpMaskKey_ and httpMaskClient_
    std::string httpMaskKey_;
    std::shared_ptr<sudoku::httpmask::TunnelClient> httpMaskClient_;
    friend Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option);
};

// Fails with "server is required", "invalid port: %d", "key is required", the table-type and
// validation errors, or "build table(s) failed: %w".
Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option);

}  // namespace core::adapter::outbound
