// The obfuscation layer of either side and the client handshake.

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "core/engine/transport/sudoku/sudoku.h"

namespace core::sudoku {

Task<net::IoResult> directionalConn::Read(std::span<uint8_t> p) { co_return co_await reader_->Read(p); }
Task<net::IoResult> directionalConn::Write(std::span<const uint8_t> p) {
    co_return co_await writer_->Write(p);
}

net::ConnPtr newClientObfsConn(net::ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table) {
    auto uplink = std::make_shared<obfs::Conn>(raw, table, cfg.PaddingMin, cfg.PaddingMax, false);
    const TablePtr down = table->OppositeDirection();
    net::ConnPtr reader;
    if (!cfg.EnablePureDownlink) {
        reader = std::make_shared<obfs::PackedConn>(raw, down, cfg.PaddingMin, cfg.PaddingMax);
    } else if (down != table) {
        reader = std::make_shared<obfs::Conn>(raw, down, cfg.PaddingMin, cfg.PaddingMax, false);
    } else {
        return uplink;
    }
    return std::make_shared<directionalConn>(raw, reader, uplink);
}

ServerObfs newServerObfsConn(net::ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table,
                             bool record) {
    auto uplink = std::make_shared<obfs::Conn>(raw, table, cfg.PaddingMin, cfg.PaddingMax, record);
    obfs::ServerDownlink down = obfs::NewServerDownlinkWriter(raw, table->OppositeDirection(), cfg.PaddingMin,
                                                              cfg.PaddingMax, cfg.EnablePureDownlink);
    // A packed write never leaves bits behind, so closing needs no flush first.
    return {uplink, std::make_shared<directionalConn>(raw, uplink, down.writer)};
}

Result<ClientTable> pickClientTable(const ProtocolConfig& cfg) {
    const std::vector<TablePtr> candidates = cfg.candidateTables();
    if (candidates.empty()) return errors::New("no table configured");
    if (candidates.size() == 1) return ClientTable{candidates[0], candidates[0]->Hint(), false};
    uint8_t b = 0;
    core::crypto::RandomBytes(std::span(&b, 1));
    const TablePtr& t = candidates[b % candidates.size()];
    return ClientTable{t, t->Hint(), true};
}

Task<Result<uint32_t>> kipHandshakeClient(crypto::RecordConn* rc, std::string_view seed, uint32_t features,
                                          uint32_t hint, bool sendHint,
                                          const std::array<uint8_t, 8>& userHash) {
    if (!rc) co_return errors::New("nil conn");
    Result<core::crypto::EcdhKey> key = core::crypto::EcdhKey::Generate(core::crypto::Curve::X25519);
    if (!key) co_return gofmt::Errorf("ecdh generate failed: %w", key.Err());
    KIPClientHello hello;
    hello.Timestamp = timeNow();
    hello.UserHash = userHash;
    core::crypto::RandomBytes(hello.Nonce);
    std::copy_n(key->PublicKey().begin(), 32, hello.ClientPub.begin());
    hello.Features = features;
    hello.TableHint = hint;
    hello.HasTableHint = sendHint;
    const Bytes payload = hello.EncodePayload();
    if (Error e = co_await WriteKIPMessage(rc, KIPTypeClientHello, payload)) {
        co_return gofmt::Errorf("write client hello failed: %w", e);
    }
    Result<KIPMessage> msg = co_await ReadKIPMessage(rc);
    if (!msg) co_return gofmt::Errorf("read server hello failed: %w", msg.Err());
    if (msg->Type != KIPTypeServerHello)
        co_return gofmt::Errorf("unexpected handshake message: %d", int(msg->Type));
    Result<KIPServerHello> sh = DecodeKIPServerHelloPayload(msg->Payload);
    if (!sh) co_return gofmt::Errorf("decode server hello failed: %w", sh.Err());
    if (sh->Nonce != hello.Nonce) co_return errors::New("handshake nonce mismatch");
    Result<Bytes> shared = x25519SharedSecret(&*key, sh->ServerPub);
    if (!shared) co_return gofmt::Errorf("ecdh failed: %w", shared.Err());
    Result<DirectionalBases> bases = deriveSessionDirectionalBases(seed, *shared, hello.Nonce);
    if (!bases) co_return gofmt::Errorf("derive session keys failed: %w", bases.Err());
    if (Error e = rc->Rekey(bases->c2s, bases->s2c)) co_return gofmt::Errorf("rekey failed: %w", e);
    co_return sh->SelectedFeats;
}

Task<Result<net::ConnPtr>> ClientHandshake(net::ConnPtr raw, const ProtocolConfig* cfg) {
    if (!cfg) co_return errors::New("config is required");
    if (Error e = cfg->Validate()) co_return gofmt::Errorf("invalid config: %w", e);
    if (!cfg->DisableHTTPMask && isLegacyHTTPMaskMode(cfg->HTTPMaskMode)) {
        if (Error e = co_await httpmask::WriteRandomRequestHeaderWithPathRoot(*raw, cfg->ServerAddress,
                                                                              cfg->HTTPMaskPathRoot)) {
            co_return gofmt::Errorf("write http mask failed: %w", e);
        }
    }
    Result<ClientTable> pick = pickClientTable(*cfg);
    if (!pick) co_return pick.Err();
    const std::string seed = ClientAEADSeed(cfg->Key);
    net::ConnPtr obfsConn = newClientObfsConn(raw, *cfg, pick->table);
    const DirectionalBases psk = derivePSKDirectionalBases(seed);
    Result<std::shared_ptr<crypto::RecordConn>> rc =
        crypto::RecordConn::NewRecordConn(obfsConn, cfg->AEADMethod, psk.c2s, psk.s2c);
    if (!rc) co_return gofmt::Errorf("setup crypto failed: %w", rc.Err());
    Result<uint32_t> feats = co_await kipHandshakeClient(rc->get(), seed, kFeatures, pick->hint,
                                                         pick->sendHint, kipUserHashFromKey(cfg->Key));
    if (!feats) {
        (void)(*rc)->Close();
        co_return feats.Err();
    }
    co_return net::ConnPtr(*rc);
}

}  // namespace core::sudoku
