// The server handshake: table probing, replay protection, the recording a fallback needs, and the
// first session message.

#include <map>
#include <mutex>
#include <unordered_map>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "core/engine/transport/sudoku/sudoku.h"

namespace core::sudoku {

namespace {

constexpr int64_t kSkewSeconds = 60;
constexpr int64_t kReplayTTL = 60;
constexpr size_t kMaxNonces = 4096;
constexpr size_t kMaxUsers = 4096;
constexpr size_t kProbeLimit = 65536;

// A stream over bytes in memory for trial decoding: the bytes, then the end.
class readOnlyConn final : public net::Conn {
  public:
    explicit readOnlyConn(ByteView b) : b_(b) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (b_.empty()) co_return net::IoResult{0, errors::ErrEOF};
        const size_t n = std::min(p.size(), b_.size());
        std::copy_n(b_.data(), n, p.data());
        b_ = b_.subspan(n);
        co_return net::IoResult{n, {}};
    }
    Task<net::IoResult> Write(std::span<const uint8_t>) override {
        co_return net::IoResult{0, errors::ErrClosedPipe};
    }
    Error Close() override { return Error(); }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    net::AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetReadDeadline(net::Deadline) override { return Error(); }
    Error SetWriteDeadline(net::Deadline) override { return Error(); }

  private:
    ByteView b_;
};

// Serves bytes already read before the wrapped stream.
class preBufferedConn final : public obfs::wrapConn {
  public:
    preBufferedConn(net::ConnPtr conn, Bytes buf) : wrapConn(std::move(conn)), buf_(std::move(buf)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (off_ < buf_.size()) {
            const size_t n = std::min(p.size(), buf_.size() - off_);
            std::copy_n(buf_.data() + off_, n, p.data());
            off_ += n;
            if (off_ == buf_.size()) Bytes().swap(buf_);
            co_return net::IoResult{n, {}};
        }
        co_return co_await conn_->Read(p);
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { co_return co_await conn_->Write(p); }
    // What is still to be served.
    Bytes Remaining() const { return Bytes(buf_.begin() + long(std::min(off_, buf_.size())), buf_.end()); }

  private:
    Bytes buf_;
    size_t off_ = 0;
};

Error suspicious(Error err, net::ConnPtr conn, Bytes recorded) {
    return errors::Make<SuspiciousError>(std::move(err), std::move(conn), std::move(recorded));
}

bool timely(int64_t ts) {
    const int64_t d = timeNow() - ts;
    return d <= kSkewSeconds && d >= -kSkewSeconds;
}

// ---- replay protection ----

struct nonceSet {
    std::map<std::array<uint8_t, 16>, int64_t> m;  // nonce -> expiry
    int64_t lastPrune = 0;

    void prune(int64_t now) {
        for (auto it = m.begin(); it != m.end();) it = it->second <= now ? m.erase(it) : std::next(it);
        lastPrune = now;
        while (m.size() > kMaxNonces) m.erase(m.begin());
    }
    bool allow(int64_t now, const std::array<uint8_t, 16>& nonce) {
        if (now - lastPrune > kReplayTTL / 2 || m.size() > kMaxNonces) prune(now);
        auto it = m.find(nonce);
        if (it != m.end() && now < it->second) return false;
        m[nonce] = now + kReplayTTL;
        return true;
    }
};

std::mutex replayMu;  // guards replayUsers and every set in it
std::unordered_map<std::string, nonceSet> replayUsers;

}  // namespace

bool allowHandshake(std::string_view userHash, int64_t now, const std::array<uint8_t, 16>& nonce) {
    std::lock_guard lock(replayMu);
    const std::string key = userHash.empty() ? "_" : std::string(userHash);
    auto it = replayUsers.find(key);
    if (it == replayUsers.end()) {
        // Bounded: sets with nothing live are dropped before another user's set is added.
        if (replayUsers.size() >= kMaxUsers) {
            for (auto u = replayUsers.begin(); u != replayUsers.end();) {
                u->second.prune(now);
                u = u->second.m.empty() ? replayUsers.erase(u) : std::next(u);
            }
            if (replayUsers.size() >= kMaxUsers) replayUsers.erase(replayUsers.begin());
        }
        it = replayUsers.emplace(key, nonceSet{}).first;
    }
    return it->second.allow(now, nonce);
}

void resetHandshakeReplay() {
    std::lock_guard lock(replayMu);
    replayUsers.clear();
}

Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello* hello) {
    if (!probed) return errors::New("nil selected table");
    if (!hello || !hello->HasTableHint) return probed;
    if (hello->TableHint == probed->Hint()) return probed;
    if (candidates.empty()) return errors::New("no table candidates");
    for (const TablePtr& c : candidates) {
        if (!c || c->Hint() != hello->TableHint) continue;
        if (c == probed || (c->IsASCII && probed->IsASCII)) return c;
        return gofmt::Errorf("table hint %d mismatches probed uplink table", hello->TableHint);
    }
    return gofmt::Errorf("unknown table hint: %d", hello->TableHint);
}

Task<Error> probeHandshakeBytes(ByteView bytes, const ProtocolConfig& cfg, const TablePtr& table) {
    ServerObfs so = newServerObfsConn(std::make_shared<readOnlyConn>(bytes), cfg, table, false);
    const DirectionalBases psk = derivePSKDirectionalBases(ServerAEADSeed(cfg.Key));
    Result<std::shared_ptr<crypto::RecordConn>> rc =
        crypto::RecordConn::NewRecordConn(so.conn, cfg.AEADMethod, psk.s2c, psk.c2s);
    if (!rc) co_return rc.Err();
    Result<KIPMessage> msg = co_await ReadKIPMessage(rc->get());
    if (!msg) co_return msg.Err();
    if (msg->Type != KIPTypeClientHello)
        co_return gofmt::Errorf("unexpected handshake message: %d", int(msg->Type));
    Result<KIPClientHello> hello = DecodeKIPClientHelloPayload(msg->Payload);
    if (!hello) co_return hello.Err();
    if (!timely(hello->Timestamp)) co_return errors::New("time skew/replay");
    co_return Error();
}

namespace {

struct probeResult {
    TablePtr table;
    Bytes bytes;
    Error err;
};

Task<probeResult> selectTableByProbe(httpmask::bufReader& br, const ProtocolConfig& cfg,
                                     const std::vector<TablePtr>& candidates) {
    probeResult res;
    if (candidates.empty()) co_return probeResult{nullptr, {}, errors::New("no table candidates")};
    if (candidates.size() >= 256) {
        co_return probeResult{
            nullptr, {}, gofmt::Errorf("too many table candidates: %d", int(candidates.size()))};
    }
    std::vector<TablePtr> live;
    for (const TablePtr& t : candidates) {
        if (t) live.push_back(t);
    }
    if (live.empty()) co_return probeResult{nullptr, {}, errors::New("no table candidates")};
    res.bytes = br.Drain();
    while (live.size() > 1) {
        std::vector<TablePtr> kept;
        for (const TablePtr& t : live) {
            Error e = co_await probeHandshakeBytes(res.bytes, cfg, t);
            if (!e) {
                res.table = t;
                co_return res;
            }
            if (errors::Is(e, errors::ErrEOF) || errors::Is(e, errors::ErrUnexpectedEOF)) kept.push_back(t);
        }
        live = std::move(kept);
        if (live.empty()) {
            res.err = errors::New("handshake table selection failed");
            co_return res;
        }
        if (res.bytes.size() >= kProbeLimit) {
            res.err = gofmt::Errorf("handshake probe exceeded %d bytes", int(kProbeLimit));
            co_return res;
        }
        const size_t have = res.bytes.size();
        res.bytes.resize(have + 4096);
        net::IoResult r = co_await br.conn->Read({res.bytes.data() + have, 4096});
        res.bytes.resize(have + r.n);
        if (r.err) {
            res.err = gofmt::Errorf("handshake probe read failed: %w", r.err);
            co_return res;
        }
    }
    res.table = live[0];
    co_return res;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

Task<Result<ServerHandshakeResult>> ServerHandshake(net::ConnPtr raw, const ProtocolConfig* cfg) {
    if (!raw) co_return errors::New("nil conn");
    if (!cfg) co_return errors::New("config is required");
    if (Error e = cfg->Validate()) co_return gofmt::Errorf("invalid config: %w", e);
    // Keyed already by the early handshake inside the tunnel.
    if (std::string early; httpmask::EarlyHandshakeUserHash(raw, &early))
        co_return ServerHandshakeResult{raw, HandshakeMeta{early}};
    httpmask::bufReader br;
    br.conn = raw.get();
    const int timeout = cfg->HandshakeTimeoutSeconds > 0 ? cfg->HandshakeTimeoutSeconds : 5;
    (void)raw->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(timeout));
    struct clearDeadline {
        net::Conn* c;
        ~clearDeadline() { (void)c->SetReadDeadline(net::Deadline{}); }
    } guard{raw.get()};

    Bytes header;
    if (!cfg->DisableHTTPMask && isLegacyHTTPMaskMode(cfg->HTTPMaskMode)) {
        Error peek = co_await br.Fill(4);
        if (!peek && httpmask::LooksLikeHTTPRequestStart({br.buf.data() + br.off, 4})) {
            httpmask::ConsumeResult cr = co_await httpmask::ConsumeHeader(br);
            if (cr.err) {
                co_return suspicious(gofmt::Errorf("invalid http header: %w", cr.err), raw,
                                     concat(std::move(cr.consumed), br.Drain()));
            }
            header = std::move(cr.consumed);
        }
    }

    const std::vector<TablePtr> candidates = cfg->candidateTables();
    probeResult probe = co_await selectTableByProbe(br, *cfg, candidates);
    if (probe.err) co_return suspicious(probe.err, raw, concat(header, probe.bytes));

    auto pre = std::make_shared<preBufferedConn>(raw, std::move(probe.bytes));
    ServerObfs so = newServerObfsConn(pre, *cfg, probe.table, true);
    const std::string seed = ServerAEADSeed(cfg->Key);
    const DirectionalBases psk = derivePSKDirectionalBases(seed);
    Result<std::shared_ptr<crypto::RecordConn>> rc =
        crypto::RecordConn::NewRecordConn(so.conn, cfg->AEADMethod, psk.s2c, psk.c2s);
    if (!rc) co_return gofmt::Errorf("setup crypto failed: %w", rc.Err());
    auto fail = [&](Error e) {
        return suspicious(std::move(e), raw,
                          concat(concat(header, so.uplink->GetBufferedAndRecorded()), pre->Remaining()));
    };

    Result<KIPMessage> msg = co_await ReadKIPMessage(rc->get());
    if (!msg) co_return fail(gofmt::Errorf("handshake read failed: %w", msg.Err()));
    if (msg->Type != KIPTypeClientHello)
        co_return fail(gofmt::Errorf("unexpected handshake message: %d", int(msg->Type)));
    Result<KIPClientHello> hello = DecodeKIPClientHelloPayload(msg->Payload);
    if (!hello) co_return fail(gofmt::Errorf("decode client hello failed: %w", hello.Err()));
    if (!timely(hello->Timestamp)) co_return fail(errors::New("time skew/replay"));
    const std::string userHash = utils::EncodeHex(hello->UserHash);
    if (!allowHandshake(userHash, timeNow(), hello->Nonce)) co_return fail(errors::New("replay"));
    Result<TablePtr> resolved = ResolveClientHelloTable(probe.table, candidates, &*hello);
    if (!resolved) co_return fail(gofmt::Errorf("resolve table hint failed: %w", resolved.Err()));
    if (*resolved != probe.table) {
        obfs::ServerDownlink down = obfs::NewServerDownlinkWriter(
            pre, (*resolved)->OppositeDirection(), cfg->PaddingMin, cfg->PaddingMax, cfg->EnablePureDownlink);
        so.conn->ReplaceWriter(down.writer);
    }
    Result<core::crypto::EcdhKey> key = core::crypto::EcdhKey::Generate(core::crypto::Curve::X25519);
    if (!key) co_return fail(gofmt::Errorf("ecdh generate failed: %w", key.Err()));
    Result<Bytes> shared = x25519SharedSecret(&*key, hello->ClientPub);
    if (!shared) co_return fail(gofmt::Errorf("ecdh failed: %w", shared.Err()));
    Result<DirectionalBases> bases = deriveSessionDirectionalBases(seed, *shared, hello->Nonce);
    if (!bases) co_return fail(gofmt::Errorf("derive session keys failed: %w", bases.Err()));
    KIPServerHello sh;
    sh.Nonce = hello->Nonce;
    std::copy_n(key->PublicKey().begin(), 32, sh.ServerPub.begin());
    sh.SelectedFeats = hello->Features & kFeatures;
    const Bytes shPayload = sh.EncodePayload();
    if (Error e = co_await WriteKIPMessage(rc->get(), KIPTypeServerHello, shPayload)) {
        co_return fail(gofmt::Errorf("write server hello failed: %w", e));
    }
    if (Error e = (*rc)->Rekey(bases->s2c, bases->c2s)) co_return fail(gofmt::Errorf("rekey failed: %w", e));
    so.uplink->StopRecording();
    co_return ServerHandshakeResult{*rc, HandshakeMeta{userHash}};
}

Task<Result<ServerSession>> ReadServerSession(net::ConnPtr conn, const HandshakeMeta* meta) {
    if (!conn) co_return errors::New("nil conn");
    ServerSession s;
    s.Conn = conn;
    if (meta) s.UserHash = meta->UserHash;
    Result<KIPMessage> msg;
    do {
        msg = co_await ReadKIPMessage(conn.get());
        if (!msg) co_return msg.Err();
    } while (msg->Type == KIPTypeSkip);
    switch (msg->Type) {
        case KIPTypeOpenTCP: {
            ByteView in(msg->Payload);
            Result<std::string> target = DecodeAddress(in);
            if (!target) co_return gofmt::Errorf("decode target address failed: %w", target.Err());
            s.Type = SessionType::SessionTypeTCP;
            s.Target = *target;
            co_return s;
        }
        case KIPTypeStartMux:
            s.Type = SessionType::SessionTypeMultiplex;
            co_return s;
        case KIPTypeStartUoT:
            s.Type = SessionType::SessionTypeUoT;
            co_return s;
        default:
            co_return gofmt::Errorf("unknown kip message: %d", int(msg->Type));
    }
}

}  // namespace core::sudoku
