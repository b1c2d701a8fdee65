// The early handshake: the client hello rides in the tunnel's set-up request and the server hello in
// its answer, both encoded by the normal layers over bytes in memory; the tunnel stream is then
// keyed with the session keys at once.

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/transport/sudoku/sudoku.h"

namespace core::sudoku {

namespace {

class earlyDummyAddr final : public net::Addr {
  public:
    explicit earlyDummyAddr(std::string s) : s_(std::move(s)) {}
    std::string Network() const override { return s_; }
    std::string String() const override { return s_; }

  private:
    std::string s_;
};

// Reads the given bytes, then the end; keeps what is written.
class earlyMemoryConn final : public net::Conn {
  public:
    explicit earlyMemoryConn(Bytes in, bool readable = true) : in_(std::move(in)), readable_(readable) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (!readable_) co_return net::IoResult{0, net::ErrClosed};
        if (off_ >= in_.size()) co_return net::IoResult{0, errors::ErrEOF};
        const size_t n = std::min(p.size(), in_.size() - off_);
        std::copy_n(in_.data() + off_, n, p.data());
        off_ += n;
        co_return net::IoResult{n, Error()};
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        out_.insert(out_.end(), p.begin(), p.end());
        co_return net::IoResult{p.size(), Error()};
    }
    Error Close() override { return Error(); }
    net::AddrPtr LocalAddr() const override { return std::make_shared<earlyDummyAddr>("local"); }
    net::AddrPtr RemoteAddr() const override { return std::make_shared<earlyDummyAddr>("remote"); }
    Error SetReadDeadline(net::Deadline) override { return Error(); }
    Error SetWriteDeadline(net::Deadline) override { return Error(); }
    Bytes Written() const { return out_; }

  private:
    Bytes in_;
    size_t off_ = 0;
    bool readable_;
    Bytes out_;
};

ProtocolConfig codecConfig(const EarlyCodecConfig& c) {
    ProtocolConfig p;
    p.Key = c.PSK;
    p.AEADMethod = c.AEAD;
    p.EnablePureDownlink = c.EnablePureDownlink;
    p.PaddingMin = c.PaddingMin;
    p.PaddingMax = c.PaddingMax;
    return p;
}

Result<std::shared_ptr<crypto::RecordConn>> clientLayers(net::ConnPtr raw, const EarlyCodecConfig& cfg,
                                                         const TablePtr& table, ByteView send, ByteView recv) {
    net::ConnPtr obfsConn = newClientObfsConn(std::move(raw), codecConfig(cfg), table);
    return crypto::RecordConn::NewRecordConn(obfsConn, cfg.AEAD, send, recv);
}

Result<std::shared_ptr<crypto::RecordConn>> serverLayers(net::ConnPtr raw, const EarlyCodecConfig& cfg,
                                                         const TablePtr& table, ByteView send, ByteView recv) {
    ServerObfs so = newServerObfsConn(std::move(raw), codecConfig(cfg), table, false);
    return crypto::RecordConn::NewRecordConn(so.conn, cfg.AEAD, send, recv);
}

}  // namespace

Task<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(EarlyCodecConfig cfg, TablePtr table,
                                                                     uint32_t hint, bool sendHint,
                                                                     std::array<uint8_t, 8> userHash,
                                                                     uint32_t features) {
    if (!table) co_return errors::New("nil table");
    auto st = std::make_shared<EarlyClientState>();
    Result<core::crypto::EcdhKey> key = core::crypto::EcdhKey::Generate(core::crypto::Curve::X25519);
    if (!key) co_return gofmt::Errorf("ecdh generate failed: %w", key.Err());
    st->ephemeral = std::make_shared<core::crypto::EcdhKey>(std::move(*key));
    core::crypto::RandomBytes(st->nonce);
    KIPClientHello hello;
    hello.Timestamp = timeNow();
    hello.UserHash = userHash;
    hello.Nonce = st->nonce;
    std::copy_n(st->ephemeral->PublicKey().begin(), 32, hello.ClientPub.begin());
    hello.Features = features;
    hello.TableHint = hint;
    hello.HasTableHint = sendHint;
    auto mem = std::make_shared<earlyMemoryConn>(Bytes(), false);
    const DirectionalBases psk = derivePSKDirectionalBases(cfg.PSK);
    Result<std::shared_ptr<crypto::RecordConn>> rc = clientLayers(mem, cfg, table, psk.c2s, psk.s2c);
    if (!rc) co_return gofmt::Errorf("client early crypto setup failed: %w", rc.Err());
    const Bytes payload = hello.EncodePayload();
    Error we = co_await WriteKIPMessage(rc->get(), KIPTypeClientHello, payload);
    if (we) co_return gofmt::Errorf("write early client hello failed: %w", we);
    st->RequestPayload = mem->Written();
    st->cfg = std::move(cfg);
    st->table = std::move(table);
    co_return st;
}

Task<Error> EarlyClientState::ProcessResponse(Bytes response) {
    auto mem = std::make_shared<earlyMemoryConn>(std::move(response));
    const DirectionalBases psk = derivePSKDirectionalBases(cfg.PSK);
    Result<std::shared_ptr<crypto::RecordConn>> rc = clientLayers(mem, cfg, table, psk.c2s, psk.s2c);
    if (!rc) co_return gofmt::Errorf("client early crypto setup failed: %w", rc.Err());
    Result<KIPMessage> msg = co_await ReadKIPMessage(rc->get());
    if (!msg) co_return gofmt::Errorf("read early server hello failed: %w", msg.Err());
    if (msg->Type != KIPTypeServerHello)
        co_return gofmt::Errorf("unexpected early handshake message: %d", int(msg->Type));
    Result<KIPServerHello> sh = DecodeKIPServerHelloPayload(msg->Payload);
    if (!sh) co_return gofmt::Errorf("decode early server hello failed: %w", sh.Err());
    if (sh->Nonce != nonce) co_return errors::New("early handshake nonce mismatch");
    Result<Bytes> shared = x25519SharedSecret(ephemeral.get(), sh->ServerPub);
    if (!shared) co_return gofmt::Errorf("ecdh failed: %w", shared.Err());
    Result<DirectionalBases> bases = deriveSessionDirectionalBases(cfg.PSK, *shared, nonce);
    if (!bases) co_return gofmt::Errorf("derive session keys failed: %w", bases.Err());
    session = std::move(*bases);
    responseSet = true;
    co_return Error();
}

Result<net::ConnPtr> EarlyClientState::WrapConn(net::ConnPtr conn) const {
    if (!responseSet) return errors::New("early handshake not completed");
    Result<std::shared_ptr<crypto::RecordConn>> rc = clientLayers(std::move(conn), cfg, table, session.c2s, session.s2c);
    if (!rc) return gofmt::Errorf("setup client session crypto failed: %w", rc.Err());
    return net::ConnPtr(*rc);
}

Task<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(EarlyCodecConfig cfg,
                                                                           ReplayAllowFunc allow,
                                                                           std::vector<TablePtr> tables,
                                                                           Bytes payload) {
    if (payload.empty()) co_return errors::New("empty early payload");
    if (tables.empty()) co_return errors::New("no tables configured");
    const DirectionalBases psk = derivePSKDirectionalBases(cfg.PSK);
    Error firstErr;
    for (const TablePtr& table : tables) {
        Error err;
        std::shared_ptr<EarlyServerState> st;
        do {
            if (!table) {
                err = errors::New("nil table");
                break;
            }
            auto mem = std::make_shared<earlyMemoryConn>(payload);
            Result<std::shared_ptr<crypto::RecordConn>> rc = serverLayers(mem, cfg, table, psk.s2c, psk.c2s);
            if (!rc) {
                err = rc.Err();
                break;
            }
            Result<KIPMessage> msg = co_await ReadKIPMessage(rc->get());
            if (!msg) {
                err = msg.Err();
                break;
            }
            if (msg->Type != KIPTypeClientHello) {
                err = gofmt::Errorf("unexpected handshake message: %d", int(msg->Type));
                break;
            }
            Result<KIPClientHello> hello = DecodeKIPClientHelloPayload(msg->Payload);
            if (!hello) {
                err = hello.Err();
                break;
            }
            const int64_t d = timeNow() - hello->Timestamp;
            if (d > 60 || d < -60) {
                err = errors::New("time skew/replay");
                break;
            }
            const std::string userHash = utils::EncodeHex(hello->UserHash);
            if (allow && !allow(userHash, timeNow(), hello->Nonce)) {
                err = errors::New("replay detected");
                break;
            }
            Result<TablePtr> resolved = ResolveClientHelloTable(table, tables, &*hello);
            if (!resolved) {
                err = gofmt::Errorf("resolve table hint failed: %w", resolved.Err());
                break;
            }
            Result<core::crypto::EcdhKey> key = core::crypto::EcdhKey::Generate(core::crypto::Curve::X25519);
            if (!key) {
                err = gofmt::Errorf("ecdh generate failed: %w", key.Err());
                break;
            }
            Result<Bytes> shared = x25519SharedSecret(&*key, hello->ClientPub);
            if (!shared) {
                err = gofmt::Errorf("ecdh failed: %w", shared.Err());
                break;
            }
            Result<DirectionalBases> bases = deriveSessionDirectionalBases(cfg.PSK, *shared, hello->Nonce);
            if (!bases) {
                err = gofmt::Errorf("derive session keys failed: %w", bases.Err());
                break;
            }
            KIPServerHello sh;
            sh.Nonce = hello->Nonce;
            std::copy_n(key->PublicKey().begin(), 32, sh.ServerPub.begin());
            sh.SelectedFeats = hello->Features & kFeatures;
            auto out = std::make_shared<earlyMemoryConn>(Bytes(), false);
            Result<std::shared_ptr<crypto::RecordConn>> wc = serverLayers(out, cfg, *resolved, psk.s2c, psk.c2s);
            if (!wc) {
                err = gofmt::Errorf("server early crypto setup failed: %w", wc.Err());
                break;
            }
            const Bytes shPayload = sh.EncodePayload();
            Error we = co_await WriteKIPMessage(wc->get(), KIPTypeServerHello, shPayload);
            if (we) {
                err = gofmt::Errorf("write early server hello failed: %w", we);
                break;
            }
            st = std::make_shared<EarlyServerState>();
            st->ResponsePayload = out->Written();
            st->UserHash = userHash;
            st->cfg = cfg;
            st->table = *resolved;
            st->session = std::move(*bases);
        } while (false);
        if (st) co_return st;
        if (!firstErr) firstErr = err;
    }
    co_return firstErr;
}

Result<net::ConnPtr> EarlyServerState::WrapConn(net::ConnPtr conn) const {
    Result<std::shared_ptr<crypto::RecordConn>> rc =
        serverLayers(std::move(conn), cfg, table, session.s2c, session.c2s);
    if (!rc) return gofmt::Errorf("setup server session crypto failed: %w", rc.Err());
    return net::ConnPtr(*rc);
}

}  // namespace core::sudoku
