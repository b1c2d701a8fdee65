#include "core/engine/listener/inbound/sudoku.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/log/log.h"

namespace core::listenerinbound {

namespace {
const Error ErrSudokuKey = errors::Sentinel("sudoku inbound requires key");
}  // namespace

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option) {
    if (option.Key.empty()) return ErrSudokuKey;
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<Sudoku>(new Sudoku());
    in->base_ = std::move(*base);
    in->option_ = std::make_shared<SudokuOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<SudokuOption>>(in->option_);
    const SudokuOption& o = *in->option_;
    sudokulistener::SudokuServer& s = in->server_;
    s.Listen = in->base_.RawAddress();
    s.Key = o.Key;
    s.AEADMethod = o.AEADMethod;
    s.PaddingMin = o.PaddingMin;
    s.PaddingMax = o.PaddingMax;
    s.TableType = o.TableType;
    s.HandshakeTimeoutSecond = o.HandshakeTimeoutSecond;
    s.EnablePureDownlink = o.EnablePureDownlink;
    s.CustomTable = o.CustomTable;
    s.CustomTables = o.CustomTables;
    s.DisableHTTPMask = o.DisableHTTPMask;
    s.HTTPMaskMode = o.HTTPMaskMode;
    s.PathRoot = std::string(sudoku::trimSpace(o.PathRoot));
    s.Fallback = std::string(sudoku::trimSpace(o.Fallback));
    if (o.HTTPMask) {
        s.DisableHTTPMask = o.HTTPMask->Disable;
        if (!o.HTTPMask->Mode.empty()) s.HTTPMaskMode = o.HTTPMask->Mode;
        if (!sudoku::trimSpace(o.HTTPMask->PathRoot).empty()) {
            s.PathRoot = std::string(sudoku::trimSpace(o.HTTPMask->PathRoot));
        }
    }
    return in;
}

Error Sudoku::Listen(constant::TunnelPtr tunnel) {
    if (server_.Key.empty()) return ErrSudokuKey;
    std::vector<Error> errs;
    const std::string rawText = base_.RawAddress();
    std::string_view raw = rawText;
    size_t at = 0;
    for (;;) {
        const size_t comma = raw.find(',', at);
        sudokulistener::SudokuServer s = server_;
        s.Listen = std::string(
            raw.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        Result<std::shared_ptr<sudokulistener::Listener>> l =
            sudokulistener::New(option_->ListenConfig(), tunnel, option_->Additions(), std::move(s));
        if (l) {
            listeners_.push_back(std::move(*l));
        } else {
            errs.push_back(l.Err());
        }
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    if (!errs.empty()) return errors::Join(std::move(errs));
    log::Infoln("Sudoku[%s] inbound listening at: %s", Name(), Address());
    return Error();
}

std::string Sudoku::Address() const {
    std::string out;
    for (size_t i = 0; i < listeners_.size(); ++i) {
        if (i) out += ",";
        out += listeners_[i]->Address();
    }
    return out;
}

Error Sudoku::Close() {
    std::vector<Error> errs;
    for (const auto& l : listeners_) {
        if (Error e = l->Close()) errs.push_back(e);
    }
    return errors::Join(std::move(errs));
}

}  // namespace core::listenerinbound
