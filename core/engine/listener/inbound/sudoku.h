#pragma once

// The Sudoku inbound of the listeners section: its option record and the adapter that starts one
// Sudoku server per listen address.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/sudoku/sudoku.h"

namespace core::listenerinbound {

struct SudokuHTTPMaskOption {
    bool Disable = false;
    std::string Mode;
    std::string PathRoot;
    friend bool operator==(const SudokuHTTPMaskOption&, const SudokuHTTPMaskOption&) = default;
};
ZV_RECORD(SudokuHTTPMaskOption,
          ZV_FIELD(Disable, "inbound:disable,omitempty") ZV_FIELD(Mode, "inbound:mode,omitempty")
              ZV_FIELD(PathRoot, "inbound:path-root,omitempty"))

struct SudokuOption : BaseOption {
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
    std::optional<SudokuHTTPMaskOption> HTTPMask;
    MuxOption MuxOpt;
    friend bool operator==(const SudokuOption&, const SudokuOption&) = default;
};
// clang-format off
ZV_RECORD(SudokuOption,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Key, "inbound:key")
          ZV_FIELD(AEADMethod, "inbound:aead-method,omitempty")
          ZV_FIELD(PaddingMin, "inbound:padding-min,omitempty")
          ZV_FIELD(PaddingMax, "inbound:padding-max,omitempty")
          ZV_FIELD(TableType, "inbound:table-type,omitempty")
          ZV_FIELD(HandshakeTimeoutSecond, "inbound:handshake-timeout,omitempty")
          ZV_FIELD(EnablePureDownlink, "inbound:enable-pure-downlink,omitempty")
          ZV_FIELD(CustomTable, "inbound:custom-table,omitempty")
          ZV_FIELD(CustomTables, "inbound:custom-tables,omitempty")
          ZV_FIELD(DisableHTTPMask, "inbound:disable-http-mask,omitempty")
          ZV_FIELD(HTTPMaskMode, "inbound:http-mask-mode,omitempty")
          ZV_FIELD(PathRoot, "inbound:path-root,omitempty")
          ZV_FIELD(Fallback, "inbound:fallback,omitempty")
          ZV_FIELD(HTTPMask, "inbound:httpmask,omitempty")
          ZV_FIELD(MuxOpt, "inbound:mux-option,omitempty"))
// clang-format on

class Sudoku final : public constant::InboundListener {
  public:
    std::string Address() const override;
    Error Close() override;
    constant::InboundConfigPtr Config() const override { return config_; }
    Error Listen(constant::TunnelPtr tunnel) override;
    std::string Name() const override { return base_.Name(); }
    std::string RawAddress() const override { return base_.RawAddress(); }
    const sudokulistener::SudokuServer& ServerConfig() const { return server_; }

  private:
    friend Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option);
    Base base_;
    std::shared_ptr<SudokuOption> option_;
    std::shared_ptr<OptionConfig<SudokuOption>> config_;
    sudokulistener::SudokuServer server_;
    std::vector<std::shared_ptr<sudokulistener::Listener>> listeners_;
};

// Fails with "sudoku inbound requires key" or the base's error.
Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option);

}  // namespace core::listenerinbound
