#include <cstring>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/vmess/vmess_internal.h"

namespace core::vmess {

const Error ErrUnsupportedSecurity = errors::Sentinel("vmess: unsupported security type");
const Error ErrPacketAddrFqdn = errors::Sentinel("packetaddr: fqdn unsupported");

using namespace detail::codec;

ID NewID(const UUIDBytes& uuid) {
    static constexpr std::string_view salt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
    ID id;
    id.uuid = uuid;
    id.cmdKey = Md5({uuid, {reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}});
    return id;
}

std::vector<ID> NewAlterIDs(const ID& primary, uint16_t count) {
    static constexpr std::string_view salt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
    std::vector<ID> out;
    out.reserve(count);
    UUIDBytes prev = primary.uuid;
    for (uint16_t i = 0; i < count; ++i) {
        UUIDBytes next = Md5({prev, {reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}});
        while (next == prev) next = Md5({next, {reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}});
        out.push_back(NewID(next));
        prev = next;
    }
    return out;
}

Result<Security> ParseSecurity(std::string_view name) {
    if (name == "auto" || name == "aes-128-gcm") return Security::AES128GCM;
    if (name == "chacha20-poly1305") return Security::Chacha20Poly1305;
    if (name == "none") return Security::None;
    if (name == "zero") return Security::Zero;
    if (name == "aes-128-cfb") return Security::Legacy;
    return gofmt::Errorf("%w: %s", ErrUnsupportedSecurity, std::string(name));
}

Result<std::shared_ptr<const Client>> Client::New(std::string_view userId, std::string_view security,
                                                  int alterId, ClientOptions options) {
    Result<Security> sec = ParseSecurity(security);
    if (!sec) return sec.Err();
    if (alterId < 0 || alterId > 65535) return gofmt::Errorf("vmess: invalid alterId %d", alterId);
    auto c = std::shared_ptr<Client>(new Client());
    c->id_ = NewID(utils::UUIDMap(userId).bytes);
    if (alterId > 0) c->alterIDs_ = NewAlterIDs(c->id_, uint16_t(alterId));
    c->security_ = *sec;
    if (!options.Now) options.Now = [] { return std::chrono::system_clock::now(); };
    c->options_ = std::move(options);
    return std::shared_ptr<const Client>(std::move(c));
}

namespace {

int64_t unixOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The response header of the AEAD form: a sealed length, then the sealed header.
Task<Error> readAEADResponse(net::Conn& conn, const BodyKeys& keys, uint8_t v) {
    uint8_t sealedLen[18];
    if (net::IoResult r = co_await net::ReadFull(conn, sealedLen); r.err) co_return r.err;
    uint16_t len = 0;
    {
        Key16 k = KDF16(keys.key, {"AEAD Resp Header Len Key"});
        std::array<uint8_t, 32> n = KDF(keys.iv, {"AEAD Resp Header Len IV"});
        crypto::Aead a(crypto::AeadKind::AES128GCM, k);
        uint8_t plain[2];
        if (!a.Open({n.data(), 12}, {}, sealedLen, plain))
            co_return errors::New("vmess: bad response length");
        len = uint16_t(plain[0] << 8 | plain[1]);
    }
    if (len < 4) co_return errors::New("vmess: bad response header");
    std::vector<uint8_t> sealed(size_t(len) + kTag);
    if (net::IoResult r = co_await net::ReadFull(conn, sealed); r.err) co_return r.err;
    Key16 k = KDF16(keys.key, {"AEAD Resp Header Key"});
    std::array<uint8_t, 32> n = KDF(keys.iv, {"AEAD Resp Header IV"});
    crypto::Aead a(crypto::AeadKind::AES128GCM, k);
    std::vector<uint8_t> plain(len);
    if (!a.Open({n.data(), 12}, {}, sealed, plain.data()))
        co_return errors::New("vmess: bad response header");
    if (plain[0] != v) co_return errors::New("vmess: unexpected response header");
    co_return Error();
}

// The legacy response header; the legacy security's body goes on in its CFB stream (body).
Task<Error> readLegacyResponse(net::Conn& conn, const BodyKeys& keys, uint8_t v, CfbStream* body) {
    std::optional<CfbStream> own;
    CfbStream* cfb = body;
    if (!cfb) cfb = &own.emplace(keys.key, keys.iv, false);
    uint8_t head[4];
    if (net::IoResult r = co_await net::ReadFull(conn, head); r.err) co_return r.err;
    cfb->Apply(head, 4);
    if (head[0] != v) co_return errors::New("vmess: unexpected response header");
    if (head[3] > 0) {
        std::vector<uint8_t> cmd(head[3]);
        if (net::IoResult r = co_await net::ReadFull(conn, cmd); r.err) co_return r.err;
        cfb->Apply(cmd.data(), cmd.size());
    }
    co_return Error();
}

// The association of a UDP request: one chunk per datagram, all from and to one destination.
class clientPacketConn final : public net::PacketConn {
  public:
    clientPacketConn(std::shared_ptr<BodyConn> body, net::AddrPtr dest)
        : body_(std::move(body)), dest_(std::move(dest)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        net::IoResult r = co_await body_->Read(p);
        co_return net::ReadFromResult{r.n, r.err ? nullptr : dest_, r.err};
    }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr&) override {
        co_return co_await body_->Write(p);
    }
    Error Close() override { return body_->Close(); }
    net::AddrPtr LocalAddr() const override { return body_->LocalAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return body_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return body_->SetWriteDeadline(t); }

  private:
    std::shared_ptr<BodyConn> body_;
    net::AddrPtr dest_;
};

net::AddrPtr udpAddrOf(const net::SocksAddr& dest) {
    if (!dest.IsFqdn()) return net::UDPAddr(netip::AddrPort(dest.IP(), dest.Port()));
    return std::make_shared<net::SocksAddr>(dest);
}

}  // namespace

Task<Result<std::shared_ptr<net::Conn>>> Client::dial(net::ConnPtr conn, uint8_t command,
                                                      const net::SocksAddr* dest, bool early) const {
    BodyKeys keys;
    crypto::RandomBytes(keys.key);
    crypto::RandomBytes(keys.iv);
    uint8_t v = 0;
    crypto::RandomBytes({&v, 1});

    Security wire = security_;
    uint8_t option = kOptionChunkStream;
    if (security_ == Security::Zero) {
        wire = Security::None;
        // Datagrams need the chunks to keep their bounds.
        if (command == kCommandTCP) option = 0;
    }
    // The legacy security's chunks go with plain lengths, as its other clients send them.
    if (option != 0 && wire != Security::Legacy) {
        option |= kOptionChunkMasking;
        if (options_.GlobalPadding) option |= kOptionGlobalPadding;
        if (options_.AuthenticatedLength && wire != Security::None) option |= kOptionAuthenticatedLength;
    }
    std::vector<uint8_t> plain = EncodeRequest(keys, v, option, wire, command, dest);

    const bool aead = alterIDs_.empty();
    const int64_t now = unixOf(options_.Now());
    std::vector<uint8_t> head;
    if (aead) {
        head = SealAEADHeader(id_.cmdKey, plain, now);
    } else {
        uint8_t r[2];
        crypto::RandomBytes(r);
        const int64_t ts = now + int64_t(r[0] % 61) - 30;
        const ID& id = alterIDs_[size_t(r[1]) % alterIDs_.size()];
        uint8_t stamp[8];
        for (int i = 0; i < 8; ++i) stamp[i] = uint8_t(uint64_t(ts) >> (56 - 8 * i));
        std::array<uint8_t, 16> auth = HmacMd5(id.uuid, stamp);
        Key16 iv = Md5({stamp, stamp, stamp, stamp});
        // The header is keyed by the primary id, whichever alter id names the request.
        CfbStream cfb(id_.cmdKey, iv, true);
        cfb.Apply(plain.data(), plain.size());
        head.assign(auth.begin(), auth.end());
        head.insert(head.end(), plain.begin(), plain.end());
    }

    ChunkCodec writer;
    writer.Init(wire, option, keys, true);
    auto body = std::make_shared<BodyConn>(std::move(conn), std::move(writer), std::move(head),
                                           command == kCommandUDP);
    const BodyKeys resp = ResponseKeys(keys, aead);
    body->responseReader = [resp, v, aead, wire, option](net::Conn& c, ChunkCodec& reader) -> Task<Error> {
        // Two awaits in one conditional expression would destroy its result twice (GCC 12).
        reader.Init(wire, option, resp, false);
        Error err;
        if (aead) {
            err = co_await readAEADResponse(c, resp, v);
        } else {
            err = co_await readLegacyResponse(c, resp, v, reader.Stream());
        }
        co_return err;
    };
    if (!early) {
        if (Error err = co_await body->Flush()) co_return err;
    }
    co_return std::shared_ptr<net::Conn>(body);
}

Task<Result<net::ConnPtr>> Client::DialConn(net::ConnPtr conn, const net::SocksAddr& dest, bool early) const {
    Result<std::shared_ptr<net::Conn>> c = co_await dial(std::move(conn), kCommandTCP, &dest, early);
    if (!c) co_return c.Err();
    co_return net::ConnPtr(std::move(*c));
}

Task<Result<net::PacketConnPtr>> Client::DialPacketConn(net::ConnPtr conn, const net::SocksAddr& dest,
                                                        bool early) const {
    Result<std::shared_ptr<net::Conn>> c = co_await dial(std::move(conn), kCommandUDP, &dest, early);
    if (!c) co_return c.Err();
    auto body = std::static_pointer_cast<BodyConn>(std::move(*c));
    co_return net::PacketConnPtr(std::make_shared<clientPacketConn>(std::move(body), udpAddrOf(dest)));
}

Task<Result<net::PacketConnPtr>> Client::DialXUDPPacketConn(net::ConnPtr conn, const net::SocksAddr& dest,
                                                            const std::array<uint8_t, 8>& globalID,
                                                            bool early) const {
    const net::SocksAddr mux(std::string(kMuxCoolHost), 0);
    Result<std::shared_ptr<net::Conn>> c = co_await dial(std::move(conn), kCommandMux, &mux, early);
    if (!c) co_return c.Err();
    co_return NewXUDPConn(std::move(*c), dest, globalID);
}

}  // namespace core::vmess
