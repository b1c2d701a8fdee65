// Encrypted Client Hello: the client's outer hello around the sealed inner one, and the server's
// opening of it.

#include <cstring>

#include "core/engine/component/ech/echparser/echparser.h"
#include "core/engine/component/tls/ech_internal.h"

namespace core::tls {

namespace {

ByteView Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Bytes EchInfo(ByteView configRaw) {
    Bytes info(Text("tls ech").begin(), Text("tls ech").end());
    info.push_back(0);
    info.insert(info.end(), configRaw.begin(), configRaw.end());
    return info;
}

Bytes OuterExtension(const Conn::Impl::EchState& e, size_t payloadLen, ByteView payload) {
    Bytes body;
    wire::Writer w(body);
    w.U8(0);  // outer
    w.U16(static_cast<uint16_t>(e.suite.kdf));
    w.U16(static_cast<uint16_t>(e.suite.aead));
    w.U8(e.configId);
    w.Vec16(e.enc);
    w.U16(static_cast<uint16_t>(payloadLen));
    if (payload.empty()) {
        w.Raw(Bytes(payloadLen, 0));
    } else {
        w.Raw(payload);
    }
    return body;
}

}  // namespace

Error SetupEch(Conn::Impl& s) {
    // Every build seals its hello with a context of its own: one that sealed an earlier build of
    // the same connection would be a message ahead of the server's. (A HelloRetryRequest, which
    // would carry the context on, is refused with ECH.)
    s.ech.reset();
    auto list = echparser::ParseECHConfigList(s.config.EncryptedClientHelloConfigList);
    if (!list) return list.Err();
    for (const auto& c : *list) {
        if (!hpke::KemSupported(c.KemID)) continue;
        for (const auto& cs : c.SymmetricCipherSuite) {
            if (!hpke::KdfSupported(cs.KDFID) || !hpke::AeadSupported(cs.AEADID) || cs.AEADID == 0xFFFF)
                continue;
            auto e = std::make_shared<Conn::Impl::EchState>();
            e->configRaw = c.raw;
            e->configId = c.ConfigID;
            e->suite = hpke::Suite{hpke::KemId(c.KemID), hpke::KdfId(cs.KDFID), hpke::AeadId(cs.AEADID)};
            e->publicName.assign(c.PublicName.begin(), c.PublicName.end());
            e->maxNameLength = c.MaxNameLength;
            auto setup = hpke::SetupBaseS(e->suite, c.PublicKey, EchInfo(c.raw));
            if (!setup) return setup.Err();
            e->enc = setup->enc;
            e->context = std::move(setup->context);
            e->innerRandom = crypto::RandomBytes(32);
            s.ech = std::move(e);
            return Error();
        }
    }
    return errors::New("tls: no supported ECH configuration in the ECHConfigList");
}

Error MarshalEchHellos(Conn::Impl& s, const ClientHelloLayout& layout, const std::vector<size_t>& order) {
    auto& e = *s.ech;
    HelloBuilder inner = s.builder;
    inner.EchInner = true;
    inner.EchOuter.clear();
    inner.Padding = false;
    e.innerRaw = MarshalClientHello(layout, inner, e.innerRandom, s.hs.Hello.SessionId, order, false);
    // EncodedClientHelloInner: the inner hello body without its session id, padded so that the
    // length gives the name away as little as possible.
    Bytes encoded = MarshalClientHello(layout, inner, e.innerRandom, {}, order, false);
    encoded.erase(encoded.begin(), encoded.begin() + 4);
    size_t pad =
        inner.ServerName.empty()
            ? size_t{e.maxNameLength} + 9
            : (e.maxNameLength > inner.ServerName.size() ? e.maxNameLength - inner.ServerName.size() : 0);
    size_t total = encoded.size() + pad;
    pad += 31 - ((total - 1) % 32);
    encoded.insert(encoded.end(), pad, 0);

    HelloBuilder outer = s.builder;
    outer.ServerName = e.publicName;
    outer.Padding = false;
    const size_t payloadLen = encoded.size() + crypto::kAeadTagSize;
    outer.EchOuter = OuterExtension(e, payloadLen, {});
    Bytes aadMsg = MarshalClientHello(layout, outer, s.hs.Hello.Random, s.hs.Hello.SessionId, order, false);
    auto sealed = e.context->Seal(ByteView(aadMsg).subspan(4), encoded);
    if (!sealed) return sealed.Err();
    outer.EchOuter = OuterExtension(e, payloadLen, *sealed);
    s.hs.Hello.Raw = MarshalClientHello(layout, outer, s.hs.Hello.Random, s.hs.Hello.SessionId, order, false);
    return Error();
}

Bytes EchAcceptConfirmation(crypto::Hash h, ByteView innerHello, ByteView serverHelloZeroed,
                            ByteView innerRandom) {
    crypto::Hasher t(h);
    t.Update(innerHello);
    t.Update(serverHelloZeroed);
    Bytes prk = crypto::HkdfExtract(h, Bytes(crypto::HashSize(h), 0), innerRandom);
    return HkdfExpandLabel(h, prk, "ech accept confirmation", t.Sum(), 8);
}

bool EchAccepted(Conn::Impl& s, ByteView serverHello) {
    // The server random is at offset 6 of the message; its last 8 bytes are the confirmation.
    Bytes zeroed(serverHello.begin(), serverHello.end());
    std::memset(zeroed.data() + 6 + 24, 0, 8);
    Bytes c = EchAcceptConfirmation(s.suite->hash, s.ech->innerRaw, zeroed, s.ech->innerRandom);
    return crypto::ConstantTimeEqual(c, serverHello.subspan(6 + 24, 8));
}

const Bytes& EchInnerHello(Conn::Impl& s) { return s.ech->innerRaw; }

Error EchRejected(Conn::Impl& s) { return errors::Make<ECHRejectionError>(s.echRetryConfigs); }

std::optional<Bytes> EchDecryptInner(const ClientHelloMsg& outer, const std::vector<ECHServerKey>& keys) {
    wire::Reader r(outer.EchExtension);
    uint8_t type, configId;
    uint16_t kdf, aead;
    ByteView enc, payload;
    if (!r.U8(type) || type != 0 || !r.U16(kdf) || !r.U16(aead) || !r.U8(configId) || !r.Vec16(enc) ||
        !r.Vec16(payload) || !r.Empty() || payload.size() < crypto::kAeadTagSize)
        return std::nullopt;
    // The additional data is the outer hello body with the payload zeroed.
    Bytes aad(outer.Raw.begin() + 4, outer.Raw.end());
    const size_t payloadOff =
        outer.EchExtensionOffset - 4 + static_cast<size_t>(payload.data() - outer.EchExtension.data());
    if (outer.EchExtensionOffset < 4 || payloadOff + payload.size() > aad.size()) return std::nullopt;
    std::fill(aad.begin() + static_cast<long>(payloadOff),
              aad.begin() + static_cast<long>(payloadOff + payload.size()), 0);
    for (const auto& key : keys) {
        auto cfg = echparser::ParseECHConfig(key.Config);
        if (!cfg || cfg->skip || cfg->config.ConfigID != configId) continue;
        hpke::Suite suite{hpke::KemId(cfg->config.KemID), hpke::KdfId(kdf), hpke::AeadId(aead)};
        bool offered = false;
        for (const auto& cs : cfg->config.SymmetricCipherSuite)
            offered |= cs.KDFID == kdf && cs.AEADID == aead;
        if (!offered) continue;
        auto ctx = hpke::SetupBaseR(suite, enc, key.PrivateKey, EchInfo(cfg->config.raw));
        if (!ctx) continue;
        auto plain = ctx->Open(aad, payload);
        if (!plain) continue;
        // Rebuild the inner hello: the outer's session id goes back in; padding goes.
        wire::Reader ir(*plain);
        uint16_t vers;
        ByteView random, sid, suites, comp;
        wire::Reader exts;
        if (!ir.U16(vers) || !ir.Fixed(32, random) || !ir.Vec8(sid) || !sid.empty() || !ir.Vec16(suites) ||
            !ir.Vec8(comp) || !ir.Vec16(exts))
            return std::nullopt;
        for (uint8_t b : ir.Rest())
            if (b != 0) return std::nullopt;
        Bytes msg;
        wire::Writer w(msg);
        w.U8(kTypeClientHello);
        auto body = w.Open(3);
        w.U16(vers);
        w.Raw(random);
        w.Vec8(outer.SessionId);
        w.Vec16(suites);
        w.Vec8(comp);
        auto em = w.Open(2);
        while (!exts.Empty()) {
            uint16_t et;
            ByteView d;
            if (!exts.U16(et) || !exts.Vec16(d)) return std::nullopt;
            if (et != extECHOuterExtensions) {
                w.U16(et);
                w.Vec16(d);
                continue;
            }
            return std::nullopt;  // our clients send no compressed extensions
        }
        w.Close(em);
        w.Close(body);
        return msg;
    }
    return std::nullopt;
}

}  // namespace core::tls
