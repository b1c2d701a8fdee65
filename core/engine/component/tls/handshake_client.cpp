// The client handshake: building the hello from its layout, TLS 1.3 with HelloRetryRequest and
// resumption, and the TLS 1.2 fallback (ECDHE with AEAD suites).

#include <algorithm>
#include <cstring>
#include <random>

#include "core/engine/common/runtime/await.h"
#include "core/engine/component/tls/ech_internal.h"
#include "core/engine/component/tls/handshake_internal.h"

namespace core::tls {

namespace {

// Runs the client side of a TLS connection, from building the ClientHello bytes to installing the
// application keys. BuildHello draws the random values and keys once, keeps them on the connection
// so that a rebuild repeats them, and ends in MarshalHello, which leaves the bytes in
// hs.Hello.Raw. ClientHandshake sends those bytes, settles the version from the ServerHello and
// then either carries on with TLS 1.3 or hands both messages to ClientHandshake12. Both paths feed
// each handshake message to a running transcript in wire order, and the signatures, Finished
// values and traffic secrets depend on exactly where in that order the hash is taken. The parsers
// at the top return false on malformed input and leave the choice of alert to their callers.
const Error ErrUnexpectedMessage = errors::Sentinel("tls: unexpected message");

// Looks an extension up by its C++ type instead of its wire number. The first match wins, null
// means the layout has none, and the pointer belongs to the layout, so it must not outlive it.
template <class T>
const T* FindExt(const ClientHelloLayout& layout) {
    for (const auto& e : layout.Extensions)
        if (auto* t = dynamic_cast<const T*>(e.get())) return t;
    return nullptr;
}

// Tells which extensions may change place. GREASE, padding and the pre-shared key keep their
// slots: TLS 1.3 requires the pre-shared key to be last, and WriteBinder finds the binder by
// counting back from the end of the hello. MarshalHello also uses this test to find where the
// cookie goes.
bool Movable(const TLSExtension* e) {
    return !dynamic_cast<const GREASEExtension*>(e) && !dynamic_cast<const PaddingExtension*>(e) &&
           !dynamic_cast<const PreSharedKeyExtension*>(e);
}

// The parsed fields of a ServerHello or HelloRetryRequest. The ByteView members point into the
// message that was parsed, so they are good only while that buffer lives unchanged; the numbers,
// flags and alpn are copies.
struct ServerHello {
    uint16_t vers = 0;
    ByteView random;
    ByteView sessionId;
    uint16_t suite = 0;
    // Zero means the extension was absent, and callers then fall back to vers. A TLS 1.3 server
    // puts 0x0303 in vers and 0x0304 here.
    uint16_t supportedVersion = 0;
    uint16_t group = 0;
    ByteView share;
    // Kept apart from share because a HelloRetryRequest names a group and carries no key: hasShare
    // is then true while share is empty.
    bool hasShare = false;
    bool hasPsk = false;
    uint16_t pskIdentity = 0;
    ByteView cookie;
    bool ems = false;
    bool ticket = false;
    bool secureReneg = false;
    std::string alpn;
    ByteView echConfirmation;  // HelloRetryRequest only
};

// Takes the whole handshake message with its 4-byte header and demands that each length fits
// exactly, so trailing bytes fail the parse. On false, sh may be partly filled. Whether the values
// suit what the client offered is left to the callers.
bool ParseServerHello(ByteView msg, ServerHello& sh) {
    wire::Reader r(msg);
    uint8_t t, comp;
    wire::Reader b;
    if (!r.U8(t) || !r.Vec24(b) || !r.Empty()) return false;
    if (!b.U16(sh.vers) || !b.Fixed(32, sh.random) || !b.Vec8(sh.sessionId) || !b.U16(sh.suite) ||
        !b.U8(comp) || comp != 0)
        return false;
    // A hello that ends after the compression byte has no extension block, which is legal before
    // TLS 1.3; the extension fields keep their defaults.
    if (b.Empty()) return true;
    wire::Reader exts;
    if (!b.Vec16(exts) || !b.Empty()) return false;
    std::vector<uint16_t> seen;
    while (!exts.Empty()) {
        uint16_t et;
        wire::Reader d;
        if (!exts.U16(et) || !exts.Vec16(d)) return false;
        // A repeated extension type fails the parse. Without this a second copy would overwrite
        // the values of the first.
        if (std::find(seen.begin(), seen.end(), et) != seen.end()) return false;
        seen.push_back(et);
        switch (et) {
            case extSupportedVersions:
                if (!d.U16(sh.supportedVersion) || !d.Empty()) return false;
                break;
            case extKeyShare:
                sh.hasShare = true;
                if (!d.U16(sh.group)) return false;
                // Two forms are accepted: the group alone, as in a HelloRetryRequest, or the group
                // followed by a non-empty key. For X25519 the second form is 2 bytes of group, 2
                // of length and 32 of key.
                if (!d.Empty() && (!d.Vec16(sh.share) || !d.Empty() || sh.share.empty())) return false;
                break;
            case extPreSharedKey:
                sh.hasPsk = true;
                if (!d.U16(sh.pskIdentity) || !d.Empty()) return false;
                break;
            case extCookie:
                if (!d.Vec16(sh.cookie) || !d.Empty() || sh.cookie.empty()) return false;
                break;
            case extExtendedMasterSecret:
                sh.ems = true;
                break;
            case extSessionTicket:
                sh.ticket = true;
                break;
            case extRenegotiationInfo: {
                ByteView v;
                // On a first handshake the renegotiation value has to be empty, so the body is the
                // single length byte 0.
                if (!d.Vec8(v) || !v.empty() || !d.Empty()) return false;
                sh.secureReneg = true;
                break;
            }
            case extALPN: {
                wire::Reader list;
                ByteView p;
                // The server picks one protocol, so the list must hold exactly one non-empty name.
                // For "h2" the body is 00 03 02 68 32.
                if (!d.Vec16(list) || !d.Empty() || !list.Vec8(p) || !list.Empty() || p.empty()) return false;
                sh.alpn.assign(p.begin(), p.end());
                break;
            }
            case extEncryptedClientHello:
                if (!d.Fixed(8, sh.echConfirmation) || !d.Empty()) return false;
                break;
            // Unknown types are skipped here instead of failing the parse.
            default:
                break;
        }
    }
    return true;
}

// The versions the server may pick: what the layout offers, without GREASE, cut to the configured
// range. A layout offering 1.3 and 1.2 with MinVersion set to 1.3 yields just 1.3. The layout
// itself is not changed, and an empty result makes ClientHandshake stop before it sends anything.
std::vector<uint16_t> OfferedVersions(const ClientHelloLayout& layout, const Config& cfg) {
    std::vector<uint16_t> out;
    if (auto* sv = FindExt<SupportedVersionsExtension>(layout)) {
        for (uint16_t v : sv->Versions)
            if (!IsGREASE(v) && v != GREASE_PLACEHOLDER) out.push_back(v);
    } else {
        // Without the supported_versions extension a client cannot offer TLS 1.3, so 1.2 is the
        // one candidate.
        out.push_back(VersionTLS12);
    }
    // A zero bound means unset and falls back to TLS 1.2 below and TLS 1.3 above.
    uint16_t lo = cfg.MinVersion ? cfg.MinVersion : VersionTLS12,
             hi = cfg.MaxVersion ? cfg.MaxVersion : VersionTLS13;
    std::erase_if(out, [&](uint16_t v) { return v < lo || v > hi; });
    return out;
}

// Certificates of a TLS 1.3 Certificate message, with the leaf's SCTs and OCSP staple.
bool ParseCertificate13(ByteView body, std::vector<Bytes>& certs, ConnectionState& st) {
    wire::Reader r(body);
    ByteView ctx;
    wire::Reader list;
    if (!r.Vec8(ctx) || !r.Vec24(list) || !r.Empty()) return false;
    while (!list.Empty()) {
        ByteView der;
        wire::Reader exts;
        if (!list.Vec24(der) || der.empty() || !list.Vec16(exts)) return false;
        // This has to be read before the append below: the list is empty only while the first
        // entry, the leaf, is being handled.
        const bool leaf = certs.empty();
        certs.emplace_back(der.begin(), der.end());
        while (!exts.Empty()) {
            uint16_t et;
            wire::Reader d;
            if (!exts.U16(et) || !exts.Vec16(d)) return false;
            // Extensions of the later certificates are still checked for framing, but their
            // contents are dropped, so a staple on an intermediate never replaces the leaf's.
            if (!leaf) continue;
            if (et == extStatusRequest) {
                uint8_t st8;
                ByteView ocsp;
                if (!d.U8(st8) || !d.Vec24(ocsp)) return false;
                st.OCSPResponse.assign(ocsp.begin(), ocsp.end());
            } else if (et == extSCT) {
                wire::Reader scts;
                if (!d.Vec16(scts)) return false;
                while (!scts.Empty()) {
                    ByteView sct;
                    if (!scts.Vec16(sct)) return false;
                    st.SignedCertificateTimestamps.emplace_back(sct.begin(), sct.end());
                }
            }
        }
    }
    return true;
}

// The 1.2 list is bare certificates, with neither a request context nor extensions per entry. An
// empty list returns true with certs empty, which the caller turns into an error.
bool ParseCertificate12(ByteView body, std::vector<Bytes>& certs) {
    wire::Reader r(body);
    wire::Reader list;
    if (!r.Vec24(list) || !r.Empty()) return false;
    while (!list.Empty()) {
        ByteView der;
        if (!list.Vec24(der) || der.empty()) return false;
        certs.emplace_back(der.begin(), der.end());
    }
    return true;
}

// Strips the 4-byte handshake header (1 byte of type, 3 of length). The message must have at least
// 4 bytes, and the view points into msg, so msg has to stay alive and unmodified while it is used.
ByteView Body(const Bytes& msg) { return ByteView(msg).subspan(4); }

// A TLS 1.3 CertificateRequest body: its context and what the server takes.
bool ParseCertificateRequest13(ByteView body, Bytes& context, CertificateRequestInfo& info) {
    wire::Reader r(body);
    ByteView ctx;
    wire::Reader exts;
    if (!r.Vec8(ctx) || !r.Vec16(exts) || !r.Empty()) return false;
    // The context is copied because the client's Certificate message has to echo it after this
    // message's buffer is gone.
    context.assign(ctx.begin(), ctx.end());
    while (!exts.Empty()) {
        uint16_t type;
        wire::Reader data;
        if (!exts.U16(type) || !exts.Vec16(data)) return false;
        if (type == extSignatureAlgorithms) {
            wire::Reader list;
            if (!data.Vec16(list)) return false;
            // Reads pairs of bytes until the list runs out; an odd trailing byte makes U16 fail
            // and so rejects the request.
            for (uint16_t scheme; !list.Empty();) {
                if (!list.U16(scheme)) return false;
                info.SignatureSchemes.push_back(scheme);
            }
        } else if (type == extCertificateAuthorities) {
            wire::Reader list;
            if (!data.Vec16(list)) return false;
            for (ByteView dn; !list.Empty();) {
                if (!list.Vec16(dn)) return false;
                info.AcceptableCAs.emplace_back(dn.begin(), dn.end());
            }
        }
    }
    return true;
}

// A TLS 1.2 CertificateRequest body: the schemes and authorities the server takes.
bool ParseCertificateRequest12(ByteView body, CertificateRequestInfo& info) {
    wire::Reader r(body);
    ByteView types;
    wire::Reader schemes, cas;
    // All three lists are framed before any is read. The certificate types are parsed just to step
    // over them; the choice of certificate rests on the schemes and authorities.
    if (!r.Vec8(types) || !r.Vec16(schemes) || !r.Vec16(cas) || !r.Empty()) return false;
    for (uint16_t scheme; !schemes.Empty();) {
        if (!schemes.U16(scheme)) return false;
        info.SignatureSchemes.push_back(scheme);
    }
    for (ByteView dn; !cas.Empty();) {
        if (!cas.Vec16(dn)) return false;
        info.AcceptableCAs.emplace_back(dn.begin(), dn.end());
    }
    return true;
}

// The TLS 1.2 transcript: its running hash, and the messages themselves, which a client
// CertificateVerify signs whole.
struct Transcript12 {
    crypto::Hasher hash;
    Bytes messages;
    void Update(ByteView m) {
        hash.Update(m);
        messages.insert(messages.end(), m.begin(), m.end());
    }
    // Gives the digest so far and leaves the hash open for more messages, which the handshake
    // relies on when it takes sums at several points.
    Bytes Sum() const { return hash.Sum(); }
};

// The certificate to answer a request with; none when the configuration has none.
Result<std::shared_ptr<const Certificate>> ClientCertificate(const Config& config,
                                                             const CertificateRequestInfo& request) {
    // The callback wins over the static list when both are set. Without it the first configured
    // certificate is copied and the request is not consulted here; the caller checks the signature
    // scheme afterwards.
    if (config.GetClientCertificate) return config.GetClientCertificate(request);
    if (config.Certificates.empty()) return std::shared_ptr<const Certificate>();
    return std::make_shared<const Certificate>(config.Certificates.front());
}

}  // namespace

// May run several times on one connection: before the handshake, after an edit of the layout, and
// after a HelloRetryRequest. The block under built runs once, the extension order is extended
// rather than redrawn, and the key share list is rebuilt from keys that are cached on the
// connection.
Error Conn::Impl::BuildHello() {
    if (!isClient) return errors::New("tls: BuildHandshakeState on a server connection");
    if (!built) {
        // One draw for every random value of the hello: each call of the generator costs more
        // than the bytes. Random, session id, GREASE values, GREASE ECH (config id, payload size,
        // enc, payload).
        std::array<uint8_t, 32 + 32 + 8 + 2 + 32 + 240> rnd;
        crypto::RandomBytes(rnd);
        ByteView r(rnd);
        hs.Hello.Random.assign(r.begin(), r.begin() + 32);
        hs.Hello.SessionId.assign(r.begin() + 32, r.begin() + 64);
        if (quic) hs.Hello.SessionId.clear();  // no middlebox compatibility over QUIC
        for (size_t i = 0; i < builder.Grease.size(); ++i) {
            // Forces the GREASE pattern of two equal bytes ending in A. A random byte 0x3C becomes
            // 0x3A and then the value 0x3A3A.
            uint16_t v = (r[64 + i] & 0xF0) | 0x0A;
            builder.Grease[i] = static_cast<uint16_t>(v << 8 | v);
        }
        // The two GREASE extensions must differ, since a hello may not repeat an extension type.
        // Flipping one bit in each high nibble keeps the pattern: 0x3A3A becomes 0x2A2A.
        if (builder.Grease[kGreaseExtension2] == builder.Grease[kGreaseExtension1])
            builder.Grease[kGreaseExtension2] ^= 0x1010;
        std::string name = config.ServerName;
        // The server name extension carries no trailing dot and no IP address, so "example.com."
        // is sent as "example.com" and a literal address leaves the name empty. config.ServerName
        // itself is untouched, and the session cache is looked up by that original form.
        if (!name.empty() && name.back() == '.') name.pop_back();
        builder.ServerName = IsIPLiteral(name) ? "" : name;
        // GREASE ECH: a random config id, X25519 enc and a payload of one of Chrome's sizes.
        Bytes g;
        wire::Writer w(g);
        w.U8(0);
        w.U16(1);
        w.U16(1);
        w.U8(r[72]);
        w.Vec16(r.subspan(74, 32));
        static const size_t kPayloadSizes[] = {144, 176, 208, 240};
        // Byte 73 picks the size: a value of 6 gives index 2 and so 208 bytes. The largest size,
        // 240, is what the random block above reserves room for.
        w.Vec16(r.subspan(106, kPayloadSizes[r[73] % 4]));
        builder.GreaseEch = std::move(g);
        // A cached session is looked up only if the layout has a slot for the pre-shared key. A
        // SessionIDGenerator or a configured ECH list rules resumption out for this connection.
        if (config.ClientSessionCache && !config.SessionTicketsDisabled && !config.SessionIDGenerator &&
            FindExt<PreSharedKeyExtension>(helloLayout) && config.EncryptedClientHelloConfigList.empty()) {
            auto s = config.ClientSessionCache->Get(config.ServerName);
            const CipherSuiteInfo* cs = s ? CipherSuiteByID(s->cipherSuite) : nullptr;
            // The session's suite must still be offered, because the server has to answer a PSK
            // with a suite of the same hash. A ticket past its lifetime is left alone and the
            // handshake goes on as a full one.
            if (s && cs && Contains(helloLayout.CipherSuites, s->cipherSuite) &&
                Now() < s->received + std::chrono::seconds(s->lifetime)) {
                session = s;
                builder.PskIdentity = s->ticket;
                auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - s->received).count();
                // The ticket age goes out in milliseconds with the server's ageAdd added on, which
                // hides the real age on the wire. A ticket 5 seconds old with an ageAdd of 16 is
                // sent as 5016.
                builder.PskObfuscatedAge = static_cast<uint32_t>(age) + s->ageAdd;
                // The binder is one hash long, so its room can be reserved now and filled by
                // WriteBinder once the rest of the hello is final.
                builder.PskBinderLen = crypto::HashSize(cs->hash);
                // 0-RTT over QUIC: the server allowed it (RFC 9001 section 4.6.1) and we still
                // offer the protocol it was for.
                const auto* alpn = FindExt<ALPNExtension>(helloLayout);
                builder.EarlyData =
                    quic && quic->EarlyDataWanted() && s->maxEarlyData == 0xffffffff &&
                    !s->quicParams.empty() &&
                    (s->alpn.empty() ||
                     (alpn && std::find(alpn->AlpnProtocols.begin(), alpn->AlpnProtocols.end(), s->alpn) !=
                                  alpn->AlpnProtocols.end()));
            }
        }
        built = true;
    }
    // The order is drawn once per connection and kept across rebuilds; an extension added by an
    // edit goes last.
    if (order.empty()) {
        order.resize(helloLayout.Extensions.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (helloLayout.ShuffleExtensions) {
            std::vector<size_t> movable;
            for (size_t i = 0; i < order.size(); ++i)
                if (Movable(helloLayout.Extensions[i].get())) movable.push_back(i);
            // Shuffles the indexes among the movable slots only. With movable slots 1, 2 and 4 and
            // a shuffle of 4, 1, 2, order becomes 0, 4, 1, 3, 2: slots 0 and 3 stay put.
            std::vector<size_t> shuffled = movable;
            uint64_t seed;
            crypto::RandomBytes({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
            std::mt19937_64 rng(seed);
            std::shuffle(shuffled.begin(), shuffled.end(), rng);
            for (size_t i = 0; i < movable.size(); ++i) order[movable[i]] = shuffled[i];
        }
    } else if (order.size() != helloLayout.Extensions.size()) {
        // Runs when the number of extensions has changed since the order was drawn. Indexes past
        // the end are dropped and new ones appended, so 2, 0, 1 becomes 2, 0, 1, 3 after one
        // addition. The order must name each index once, or an extension would be lost or
        // repeated.
        std::erase_if(order, [&](size_t i) { return i >= helloLayout.Extensions.size(); });
        for (size_t i = 0; i < helloLayout.Extensions.size(); ++i)
            if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
    }
    // Keys for every group of the key share extension; X25519 is shared with the hybrid group.
    std::vector<uint16_t> groups;
    for (const auto& e : helloLayout.Extensions)
        if (auto* ks = dynamic_cast<const KeyShareExtension*>(e.get()))
            for (uint16_t g : ks->Groups)
                if (g != GREASE_PLACEHOLDER) groups.push_back(g);
    // After a HelloRetryRequest this holds the group the server asked for, which needs a key even
    // though the layout's key share extension does not list it.
    for (uint16_t g : builder.KeyShareOnly)
        if (!Contains(groups, g)) groups.push_back(g);
    // These two are derived from the cached keys and rebuilt on each call; without the reset a
    // second build would append the same shares again.
    builder.KeyShareData.clear();
    hs.State13 = KeyShareKeys{};
    for (uint16_t g : groups) {
        KeyShareEntry e{g, {}};
        const HybridGroup* hybrid = HybridByID(g);
        if (g == X25519 || hybrid) {
            // Generated once and then reused, so a rebuilt hello keeps its public key, and the
            // private key at hand still matches whichever hello went out.
            if (!x25519Key) {
                auto k = crypto::EcdhKey::Generate(crypto::Curve::X25519);
                if (!k) return k.Err();
                x25519Key = std::move(*k);
            }
            if (hybrid) {
                const bool kyber = hybrid->variant == mlkem::Variant::Kyber;
                auto& kem = kyber ? kyberKey : mlkemKey;
                if (!kem)
                    kem = std::make_shared<mlkem::DecapsulationKey>(
                        mlkem::DecapsulationKey::Generate(hybrid->variant));
                // Join puts the two public keys together in the order the hybrid group defines.
                // The X25519 half is the same key as a plain X25519 share in this hello.
                e.Data = hybrid->Join(x25519Key->PublicKey(), kem->EncapsulationKey());
                hs.State13.MlkemEcdhe = x25519Key;
                (kyber ? hs.State13.Kyber : hs.State13.Mlkem) = kem;
            } else {
                e.Data = x25519Key->PublicKey();
                // The first classical group in the list becomes the main ECDHE key; later ones are
                // reachable through All.
                if (!hs.State13.Ecdhe) hs.State13.Ecdhe = x25519Key;
                hs.State13.All.emplace_back(g, *x25519Key);
            }
        } else if (g == CurveP256 || g == CurveP384 || g == CurveP521) {
            // Keys for the NIST curves are cached by group for the same reason as x25519Key.
            auto it = std::find_if(ecKeys.begin(), ecKeys.end(), [&](const auto& p) { return p.first == g; });
            if (it == ecKeys.end()) {
                auto k = crypto::EcdhKey::Generate(g == CurveP256   ? crypto::Curve::P256
                                                   : g == CurveP384 ? crypto::Curve::P384
                                                                    : crypto::Curve::P521);
                if (!k) return k.Err();
                ecKeys.emplace_back(g, std::move(*k));
                it = ecKeys.end() - 1;
            }
            e.Data = it->second.PublicKey();
            if (!hs.State13.Ecdhe) hs.State13.Ecdhe = it->second;
            hs.State13.All.emplace_back(g, it->second);
        } else {
            continue;  // a group without a share of ours
        }
        builder.KeyShareData.push_back(std::move(e));
    }
    // Comes after the key shares because the hellos marshalled with ECH use the builder state
    // prepared above.
    if (!config.EncryptedClientHelloConfigList.empty()) {
        if (Error err = SetupEch(*this)) return err;
    }
    return MarshalHello();
}

Error Conn::Impl::MarshalHello() {
    const ClientHelloLayout* sp = &helloLayout;
    // A copy, so that the cookie's index stays out of the connection's own order, which has to
    // keep matching helloLayout.
    std::vector<size_t> ord = order;
    ClientHelloLayout withCookie;
    if (!builder.Cookie.empty()) {
        // After a HelloRetryRequest the cookie goes before the trailing GREASE, padding and PSK.
        withCookie = helloLayout;
        Bytes body;
        wire::Writer(body).Vec16(builder.Cookie);
        withCookie.Extensions.push_back(std::make_shared<GenericExtension>(extCookie, body));
        size_t at = ord.size();
        while (at > 0 && !Movable(helloLayout.Extensions[ord[at - 1]].get())) --at;
        // Inserts the index of the cookie just appended. If the order ends in an ordinary
        // extension, GREASE and padding, the loop above steps back over the last two and the
        // cookie lands between the ordinary one and the GREASE.
        ord.insert(ord.begin() + static_cast<long>(at), withCookie.Extensions.size() - 1);
        sp = &withCookie;
    }
    // With ECH there are an outer and an inner hello, built elsewhere. This return skips the
    // padding rule and both hooks below.
    if (ech) return MarshalEchHellos(*this, *sp, ord);
    Bytes raw = MarshalClientHello(*sp, builder, hs.Hello.Random, hs.Hello.SessionId, ord, false);
    builder.Padding = false;
    // Hellos of 256 to 511 bytes, counted with the 4-byte handshake header, are padded to 512. At
    // 300 bytes 212 are lacking, so the padding body is 208 and its extension header takes the
    // other 4. At 510 bytes the header alone would not fit, so a 1-byte body is used and the hello
    // ends a little above 512.
    if (FindExt<PaddingExtension>(*sp) && raw.size() > 0xFF && raw.size() < 0x200) {
        size_t plen = 0x200 - raw.size();
        builder.Padding = true;
        builder.PaddingLen = plen >= 5 ? plen - 4 : 1;
        raw = MarshalClientHello(*sp, builder, hs.Hello.Random, hs.Hello.SessionId, ord, true);
    }
    // The hook sees the first hello as it goes out; a retried hello keeps its session id.
    constexpr size_t kSessionIdAt = 4 + 2 + 32 + 1;
    if (config.SessionIDGenerator && !retried && raw.size() >= kSessionIdAt + 32 &&
        raw[kSessionIdAt - 1] == 32) {
        std::span<uint8_t> sid(raw.data() + kSessionIdAt, 32);
        if (Error err = config.SessionIDGenerator(raw, sid)) return err;
        // The value is copied back because ClientHandshake compares the server's echo with
        // hs.Hello.SessionId, not with the raw bytes.
        hs.Hello.SessionId.assign(sid.begin(), sid.end());
    }
    constexpr size_t kRandomAt = 4 + 2;
    // Runs after the session id hook, so this hook sees the session id that one wrote, while the
    // session id hook saw the random as first drawn.
    if (config.ClientRandomGenerator && !retried && raw.size() >= kRandomAt + 32) {
        std::span<uint8_t> random(raw.data() + kRandomAt, 32);
        if (Error err = config.ClientRandomGenerator(raw, random)) return err;
        // Kept in step with the bytes sent: the TLS 1.2 path derives its keys from
        // hs.Hello.Random.
        hs.Hello.Random.assign(random.begin(), random.end());
    }
    hs.Hello.Raw = std::move(raw);
    return Error();
}

// The PSK binder over the hello up to its binders (with the transcript prefix after a retry).
static void WriteBinder(Conn::Impl& s, Bytes& hello, const Bytes& prefix) {
    // Does nothing when no session is offered. Otherwise it relies on the pre-shared key being the
    // last extension, with a single binder at the very end of the hello.
    if (!s.session || s.builder.PskIdentity.empty()) return;
    const CipherSuiteInfo* cs = CipherSuiteByID(s.session->cipherSuite);
    const size_t hl = crypto::HashSize(cs->hash);
    Bytes early = crypto::HkdfExtract(cs->hash, Zeros(cs->hash), s.session->psk);
    Bytes binderKey = DeriveSecret(cs->hash, early, "res binder", crypto::Digest(cs->hash, {}));
    Bytes finishedKey = HkdfExpandLabel(cs->hash, binderKey, "finished", {}, hl);
    Bytes truncated = prefix;
    // The part cut off is the binders list: 2 bytes of list length, 1 of binder length and the
    // binder itself. With SHA-256 that is 35 bytes. Those length fields are left out of the hash,
    // but the lengths before them already count the full binder.
    truncated.insert(truncated.end(), hello.begin(), hello.end() - static_cast<long>(3 + hl));
    Bytes binder = crypto::Hmac(cs->hash, finishedKey, crypto::Digest(cs->hash, truncated));
    // Overwrites the reserved bytes in place, so the hello keeps its size and no length field has
    // to change.
    std::memcpy(hello.data() + hello.size() - hl, binder.data(), hl);
}

// Drives the handshake to its end or to the first error. On most protocol errors the Error is
// built first, the alert is sent, and the stored Error is returned, so the outcome of sending the
// alert cannot replace the cause.
Task<Error> Conn::Impl::ClientHandshake() {
    // A hello built earlier is sent as it stands, including any edits to it; building happens here
    // only if it has not been done.
    if (!built || hs.Hello.Raw.empty()) {
        if (Error err = BuildHello()) co_return err;
    }
    // The hooks saw the hello with its binder zeroed; the binder covers what they wrote.
    Bytes hookHello = hs.Hello.Raw;
    WriteBinder(*this, hs.Hello.Raw, {});
    // The exact bytes sent. The transcript and the early data secret must cover these, binder
    // included, so the copy is taken after WriteBinder.
    Bytes ch1 = hs.Hello.Raw;
    const std::vector<uint16_t> versions = OfferedVersions(helloLayout, config);
    if (versions.empty())
        co_return errors::New("tls: no supported versions satisfy MinVersion and MaxVersion");
    if (builder.EarlyData) {
        // The early streams go under the session's suite and the server's remembered limits; the
        // keys are in before the hello, so the dial that waits for it knows 0-RTT is on.
        earlyOffered = true;
        const CipherSuiteInfo* cs = CipherSuiteByID(session->cipherSuite);
        Bytes early = crypto::HkdfExtract(cs->hash, Zeros(cs->hash), session->psk);
        Bytes secret = DeriveSecret(cs->hash, early, "c e traffic", crypto::Digest(cs->hash, ch1));
        if (Error e = quic->SetEarlyTransportParams(session->quicParams)) co_return e;
        if (Error e = quic->SetWriteSecret(quic::CryptoLevel::Early, cs->id, secret)) co_return e;
    }
    sendingFirstHello = true;
    Error err = co_await WriteHandshake(ch1);
    sendingFirstHello = false;
    if (err) co_return err;

    auto shMsg = co_await ReadHandshake();
    if (!shMsg) co_return shMsg.Err();
    // sh holds views into the buffer of shMsg, so reading another message into shMsg leaves them
    // stale.
    ServerHello sh;
    if ((*shMsg)[0] != kTypeServerHello) {
        Error failErr = ErrUnexpectedMessage;
        co_await SendAlert(alertUnexpectedMessage);
        co_return failErr;
    }
    if (!ParseServerHello(*shMsg, sh)) {
        Error failErr = errors::New("tls: malformed ServerHello");
        co_await SendAlert(alertDecodeError);
        co_return failErr;
    }
    // The extension overrides the legacy field, which stays at TLS 1.2 in a 1.3 hello.
    const uint16_t version = sh.supportedVersion ? sh.supportedVersion : sh.vers;
    if (!Contains(versions, version)) {
        {
            Error failErr =
                errors::New("tls: server selected unsupported protocol version " + std::to_string(version));
            co_await SendAlert(alertProtocolVersion);
            co_return failErr;
        }
    }
    state.Version = version;
    state.ServerName = config.ServerName;
    if (config.ServerName.empty() && !config.InsecureSkipVerify)
        co_return errors::New(
            "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");

    if (version != VersionTLS13) {
        // Downgrade protection: a server that could do TLS 1.3 marks its random.
        static const uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
        if (Contains(versions, VersionTLS13) && std::memcmp(sh.random.data() + 24, kDowngrade12, 8) == 0) {
            Error failErr = errors::New(
                "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
            co_await SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        co_return co_await ClientHandshake12(*this, ch1, *shMsg);
    }

    // TLS 1.3 servers echo the session id unchanged, even an empty one. In TLS 1.2 the server
    // chooses its own, which is why the test sits below the version split.
    if (!crypto::ConstantTimeEqual(sh.sessionId, hs.Hello.SessionId)) {
        Error failErr = errors::New("tls: server did not echo the legacy session ID");
        co_await SendAlert(alertIllegalParameter);
        co_return failErr;
    }
    suite = CipherSuiteByID(sh.suite);
    // A suite has to be known, belong to TLS 1.3 and have been offered; one test alone would let a
    // 1.2 suite or an unoffered one through.
    if (!suite || !suite->tls13 || !Contains(helloLayout.CipherSuites, sh.suite)) {
        Error failErr = errors::New("tls: server chose an unconfigured cipher suite");
        co_await SendAlert(alertIllegalParameter);
        co_return failErr;
    }
    suiteHash = suite->hash;
    crypto::Hasher transcript(suite->hash);
    bool sentCCS = false;
    Bytes chSent = ch1;

    // A HelloRetryRequest is an ordinary ServerHello message whose random is this fixed value, so
    // the random is what tells the two apart.
    if (std::memcmp(sh.random.data(), kHelloRetryRandom, 32) == 0) {
        // HelloRetryRequest: a share of the group the server asks for, and its cookie.
        const auto* curves = FindExt<SupportedCurvesExtension>(helloLayout);
        bool offered = curves && Contains(curves->Curves, sh.group);
        bool alreadySent = std::any_of(builder.KeyShareData.begin(), builder.KeyShareData.end(),
                                       [&](const KeyShareEntry& e) { return e.Group == sh.group; });
        // The request has to change something: a cookie, a new group, or both. If the client
        // offered X25519 and P-256 but sent a share for X25519 only, a request for P-256 is good
        // and one for X25519 is refused, as it would lead to the same hello again.
        if ((!sh.hasShare && sh.cookie.empty()) ||
            (sh.hasShare && (!offered || alreadySent || !sh.share.empty()))) {
            Error failErr = errors::New("tls: server selected unsupported group");
            co_await SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        if (ech) {
            Error failErr = errors::New("tls: HelloRetryRequest with ECH is not supported");
            co_await SendAlert(alertHandshakeFailure);
            co_return failErr;
        }
        // After a retry, TLS 1.3 replaces the first hello in the transcript by a synthetic message
        // holding its hash. For SHA-256 the header's length bytes are 0, 0, 32, followed by the
        // digest.
        Bytes h1 = crypto::Digest(suite->hash, ch1);
        uint8_t mh[4] = {kTypeMessageHash, 0, 0, static_cast<uint8_t>(h1.size())};
        transcript.Update({mh, 4});
        transcript.Update(h1);
        transcript.Update(*shMsg);
        if (sh.hasShare) builder.KeyShareOnly = {sh.group};
        // Copied out of shMsg now, because the next read replaces that buffer.
        builder.Cookie.assign(sh.cookie.begin(), sh.cookie.end());
        // The retried hello offers neither the session nor early data, so it needs no binder. With
        // session reset, a server that still selects a PSK is refused further down.
        builder.PskIdentity.clear();
        builder.EarlyData = false;
        retried = true;
        session.reset();
        // built is still set, so the random, session id and existing keys are reused, and only the
        // key for the requested group may be new.
        if (Error e = BuildHello()) co_return e;
        chSent = hs.Hello.Raw;
        hookHello = chSent;
        uint8_t ccs = 1;
        holdOut = true;
        if (Error e = co_await WriteRecords(kRecordCCS, {&ccs, 1})) co_return e;
        // Remembered so that the client does not send a second ChangeCipherSpec before its
        // Finished.
        sentCCS = true;
        holdOut = false;
        if (Error e = co_await WriteHandshake(chSent)) co_return e;
        shMsg = co_await ReadHandshake();
        if (!shMsg) co_return shMsg.Err();
        if ((*shMsg)[0] != kTypeServerHello) {
            Error failErr = ErrUnexpectedMessage;
            co_await SendAlert(alertUnexpectedMessage);
            co_return failErr;
        }
        ServerHello sh2;
        if (!ParseServerHello(*shMsg, sh2)) {
            Error failErr = errors::New("tls: malformed ServerHello");
            co_await SendAlert(alertDecodeError);
            co_return failErr;
        }
        // The final ServerHello must keep to the retry: same suite, still TLS 1.3, and the group
        // that was asked for. Only plain values of sh are read here, as its views went stale with
        // the last read.
        if (std::memcmp(sh2.random.data(), kHelloRetryRandom, 32) == 0 || sh2.suite != sh.suite ||
            (sh2.supportedVersion ? sh2.supportedVersion : sh2.vers) != VersionTLS13 ||
            (sh.hasShare && sh2.group != sh.group)) {
            Error failErr = errors::New("tls: server sent two HelloRetryRequest messages");
            co_await SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        sh = sh2;
    }
    // The result is recorded in the state and does not end the handshake here. The hook gets the
    // hello in the form the generator hooks left it, or the second hello after a retry.
    if (config.AuthenticateServerHello)
        state.JLS = config.AuthenticateServerHello(hookHello, *shMsg) ? JLSStatus::Authenticated
                                                                      : JLSStatus::Rejected;
    // ECH: the server took the inner hello when its random ends with the confirmation.
    if (ech) state.ECHAccepted = EchAccepted(*this, *shMsg);
    // The transcript follows whichever hello the server used, so acceptance has to be known first.
    // Hashing the wrong one would give different secrets from the server's.
    transcript.Update(state.ECHAccepted ? EchInnerHello(*this) : chSent);
    transcript.Update(*shMsg);

    // The shared secret of the chosen group.
    if (!sh.hasShare || sh.share.empty()) {
        // ParseServerHello lets a group without a key pass for the sake of HelloRetryRequest; in
        // the final ServerHello the key is required.
        Error failErr = errors::New("tls: server did not send a key share");
        co_await SendAlert(alertIllegalParameter);
        co_return failErr;
    }
    Bytes shared;
    state.CurveID = sh.group;
    // Having a key is not the same as having sent it. x25519Key also exists when the hello carried
    // just a hybrid share, and a server that then picks plain X25519 has to be refused.
    const bool sentShare = std::any_of(builder.KeyShareData.begin(), builder.KeyShareData.end(),
                                       [&](const KeyShareEntry& e) { return e.Group == sh.group; });
    if (const HybridGroup* hybrid = HybridByID(sh.group); hybrid && sentShare && x25519Key) {
        const auto& kem = hybrid->variant == mlkem::Variant::Kyber ? kyberKey : mlkemKey;
        ByteView xPart, kemPart;
        // The hybrid share is a ciphertext and an X25519 public key. Split cuts them apart by the
        // ciphertext size and fails if the share does not fit.
        if (!kem || !hybrid->Split(sh.share, mlkem::kCiphertextSize, xPart, kemPart)) {
            Error failErr = errors::New(std::string("tls: invalid server ") + hybrid->name + " key share");
            co_await SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        auto k = kem->Decapsulate(kemPart);
        auto x = x25519Key->Ecdh(xPart);
        if (!k || !x) {
            Error failErr = errors::New("tls: invalid server key share");
            co_await SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        // Both secrets enter the key schedule, in the order the group defines; the server's result
        // would differ if they were swapped.
        shared = hybrid->Join(*x, *k);
    } else {
        const crypto::EcdhKey* key = nullptr;
        if (sh.group == X25519 && x25519Key) key = &*x25519Key;
        for (auto& [g, k] : ecKeys)
            if (g == sh.group) key = &k;
        if (!key || !sentShare || HybridByID(sh.group)) {
            Error failErr = errors::New("tls: server selected unsupported group");
            co_await SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        auto x = key->Ecdh(sh.share);
        if (!x) {
            Error failErr = errors::New("tls: invalid server key share");
            co_await SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        shared = std::move(*x);
    }
    // Without resumption the key schedule still starts from a PSK, which TLS 1.3 defines as one
    // hash length of zeros.
    Bytes psk = Zeros(suite->hash);
    if (sh.hasPsk) {
        // The hello offers a single identity, so 0 is the only valid index. The hash must match
        // too, as the session's psk was derived with it.
        if (!session || sh.pskIdentity != 0 || CipherSuiteByID(session->cipherSuite)->hash != suite->hash) {
            Error failErr = errors::New("tls: server selected an invalid PSK");
            co_await SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        psk = session->psk;
        state.DidResume = true;
        // A resumed handshake brings no Certificate message, so the peer's chain is taken from the
        // session.
        state.PeerCertificates = session->peerCertificates;
    }
    const size_t hl = crypto::HashSize(suite->hash);
    // The TLS 1.3 schedule: early secret from the PSK, then the handshake secret from it and the
    // shared secret. The transcript sum used for both traffic secrets has to cover exactly the
    // messages up to the ServerHello.
    Bytes early = crypto::HkdfExtract(suite->hash, Zeros(suite->hash), psk);
    Bytes hsSecret = crypto::HkdfExtract(
        suite->hash, DeriveSecret(suite->hash, early, "derived", crypto::Digest(suite->hash, {})), shared);
    Bytes th = transcript.Sum();
    Bytes cHs = DeriveSecret(suite->hash, hsSecret, "c hs traffic", th);
    Bytes sHs = DeriveSecret(suite->hash, hsSecret, "s hs traffic", th);
    // The server encrypts from its next message on, so the read keys change before that read. The
    // client's own write keys wait until its ChangeCipherSpec is out.
    SetIn13(*suite, sHs);
    state.CipherSuite = sh.suite;

    // EncryptedExtensions.
    auto ee = co_await ReadHandshake();
    if (!ee) co_return ee.Err();
    if ((*ee)[0] != kTypeEncryptedExtensions) {
        Error failErr = ErrUnexpectedMessage;
        co_await SendAlert(alertUnexpectedMessage);
        co_return failErr;
    }
    transcript.Update(*ee);
    uint16_t alpsCodepoint = 0;
    bool quicParams = false, earlyAccepted = false;
    {
        wire::Reader r(Body(*ee));
        wire::Reader exts;
        if (!r.Vec16(exts) || !r.Empty()) {
            Error failErr = errors::New("tls: malformed EncryptedExtensions");
            co_await SendAlert(alertDecodeError);
            co_return failErr;
        }
        while (!exts.Empty()) {
            uint16_t et;
            wire::Reader d;
            if (!exts.U16(et) || !exts.Vec16(d)) {
                Error failErr = errors::New("tls: malformed EncryptedExtensions");
                co_await SendAlert(alertDecodeError);
                co_return failErr;
            }
            if (et == extALPN) {
                wire::Reader list;
                ByteView p;
                if (!d.Vec16(list) || !list.Vec8(p) || !list.Empty() || p.empty()) {
                    Error failErr = errors::New("tls: malformed EncryptedExtensions");
                    co_await SendAlert(alertDecodeError);
                    co_return failErr;
                }
                state.NegotiatedProtocol.assign(p.begin(), p.end());
                const auto* alpn = FindExt<ALPNExtension>(helloLayout);
                // Protocol names are matched against the layout, so a server cannot select one
                // that the hello did not list.
                if (!alpn || std::find(alpn->AlpnProtocols.begin(), alpn->AlpnProtocols.end(),
                                       state.NegotiatedProtocol) == alpn->AlpnProtocols.end()) {
                    Error failErr = errors::New("tls: server advertised unrequested ALPN extension");
                    co_await SendAlert(alertUnsupportedExtension);
                    co_return failErr;
                }
            } else if (et == extApplicationSettings || et == extApplicationSettingsNew) {
                // Two codepoints exist for this extension; the one the server used is kept, since
                // the client's answer must carry the same number.
                alpsCodepoint = et;
            } else if (et == extEncryptedClientHello) {
                ByteView all = d.Rest();
                echRetryConfigs.assign(all.begin(), all.end());
            } else if (et == extQUICTransportParameters && quic) {
                quicParams = true;
                if (Error e = quic->SetPeerTransportParams(d.Rest())) {
                    co_await SendAlert(alertIllegalParameter);
                    co_return e;
                }
                quicPeerParams.assign(d.Rest().begin(), d.Rest().end());
            } else if (et == extEarlyData) {
                earlyAccepted = true;
            }
        }
    }
    // Early data is taken only with the session it was sent under (RFC 8446 section 4.2.10).
    if (earlyAccepted &&
        (!earlyOffered || retried || !state.DidResume || !session || session->cipherSuite != sh.suite ||
         (!session->alpn.empty() && session->alpn != state.NegotiatedProtocol))) {
        Error failErr = errors::New("tls: server accepted early data it was not offered");
        co_await SendAlert(alertIllegalParameter);
        co_return failErr;
    }
    // quic cannot be null here: earlyOffered is set only when builder.EarlyData is, and that
    // requires a QUIC connection.
    if (earlyOffered && !earlyAccepted) quic->EarlyDataRejected();
    if (quic && !quicParams) {
        Error failErr = errors::New("tls: server sent no QUIC transport parameters");
        co_await SendAlert(alertMissingExtension);
        co_return failErr;
    }

    bool certRequested = false;
    Bytes certContext;
    CertificateRequestInfo certRequest;
    certRequest.Version = VersionTLS13;
    // With a PSK the server proves itself by its Finished message, so CertificateRequest,
    // Certificate and CertificateVerify are not expected and the next message must be Finished.
    if (!state.DidResume) {
        auto msg = co_await ReadHandshake();
        if (!msg) co_return msg.Err();
        if ((*msg)[0] == kTypeCertificateRequest) {
            certRequested = true;
            if (!ParseCertificateRequest13(Body(*msg), certContext, certRequest)) {
                Error failErr = errors::New("tls: malformed CertificateRequest");
                co_await SendAlert(alertDecodeError);
                co_return failErr;
            }
            transcript.Update(*msg);
            // The request is optional and comes before the certificate, so one more read brings
            // msg to the certificate in either case.
            msg = co_await ReadHandshake();
            if (!msg) co_return msg.Err();
        }
        Bytes certBody;
        if ((*msg)[0] == kTypeCompressedCertificate) {
            wire::Reader r(Body(*msg));
            uint16_t alg;
            uint32_t ulen;
            ByteView data;
            const auto* cc = FindExt<CompressCertificateExtension>(helloLayout);
            if (!r.U16(alg) || !r.U24(ulen) || !r.Vec24(data) || !r.Empty()) {
                Error failErr = errors::New("tls: malformed CompressedCertificate");
                co_await SendAlert(alertDecodeError);
                co_return failErr;
            }
            // The algorithm must be one the hello listed; a layout without the extension accepts
            // none.
            if (!cc || !Contains(cc->Algorithms, alg)) {
                Error failErr = errors::New("tls: server used an unoffered certificate compression");
                co_await SendAlert(alertIllegalParameter);
                co_return failErr;
            }
            auto d = DecompressCertificate(alg, data, ulen);
            if (!d) {
                Error failErr = d.Err();
                co_await SendAlert(alertBadCertificate);
                co_return failErr;
            }
            certBody = std::move(*d);
        } else if ((*msg)[0] == kTypeCertificate) {
            certBody.assign(msg->begin() + 4, msg->end());
        } else {
            {
                Error failErr = ErrUnexpectedMessage;
                co_await SendAlert(alertUnexpectedMessage);
                co_return failErr;
            }
        }
        // The message is hashed as received, so a compressed certificate enters the transcript in
        // compressed form, not as certBody.
        transcript.Update(*msg);
        std::vector<Bytes> certs;
        if (!ParseCertificate13(certBody, certs, state)) {
            Error failErr = errors::New("tls: malformed Certificate");
            co_await SendAlert(alertDecodeError);
            co_return failErr;
        }
        if (certs.empty()) {
            Error failErr = errors::New("tls: received empty certificates message");
            co_await SendAlert(alertDecodeError);
            co_return failErr;
        }
        state.PeerCertificates = certs;

        auto cv = co_await ReadHandshake();
        if (!cv) co_return cv.Err();
        if ((*cv)[0] != kTypeCertificateVerify) {
            Error failErr = ErrUnexpectedMessage;
            co_await SendAlert(alertUnexpectedMessage);
            co_return failErr;
        }
        {
            wire::Reader r(Body(*cv));
            uint16_t scheme;
            ByteView sig;
            if (!r.U16(scheme) || !r.Vec16(sig) || !r.Empty()) {
                Error failErr = errors::New("tls: malformed CertificateVerify");
                co_await SendAlert(alertDecodeError);
                co_return failErr;
            }
            // Any scheme this stack verifies is taken, as the stack the presets come from does: a
            // REALITY server signs with Ed25519, which browsers do not offer.
            static const std::vector<uint16_t> kVerifiable = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805,
                                                              0x0806, 0x0809, 0x080A, 0x080B, 0x0807};
            if (!Contains(kVerifiable, scheme)) {
                Error failErr = errors::New("tls: certificate used with invalid signature algorithm");
                co_await SendAlert(alertIllegalParameter);
                co_return failErr;
            }
            // The server signs the transcript up to its Certificate. The sum is therefore taken
            // before CertificateVerify is added; adding it first would make every signature fail.
            Bytes content = CertificateVerifyContent(true, transcript.Sum());
            if (Error e = VerifySignature(*this, scheme, content, sig, true)) {
                Error failErr =
                    errors::Wrap("tls: invalid signature by the server certificate: " + e.Message(), e);
                co_await SendAlert(alertDecryptError);
                co_return failErr;
            }
        }
        transcript.Update(*cv);
        // The signature check above shows that the server holds the leaf's key; this step judges
        // the chain in the state, which is why PeerCertificates is filled beforehand.
        if (Error e = VerifyServerCertificate(*this, ech && !state.ECHAccepted)) {
            Error failErr = e;
            co_await SendAlert(alertBadCertificate);
            co_return failErr;
        }
    }

    auto fin = co_await ReadHandshake();
    if (!fin) co_return fin.Err();
    if ((*fin)[0] != kTypeFinished) {
        Error failErr = ErrUnexpectedMessage;
        co_await SendAlert(alertUnexpectedMessage);
        co_return failErr;
    }
    {
        // The MAC is keyed from the server's handshake secret and covers everything before this
        // Finished, so the message joins the transcript only after the comparison.
        Bytes expected = crypto::Hmac(suite->hash, HkdfExpandLabel(suite->hash, sHs, "finished", {}, hl),
                                      transcript.Sum());
        if (!crypto::ConstantTimeEqual(expected, Body(*fin))) {
            Error failErr = errors::New("tls: invalid server finished hash");
            co_await SendAlert(alertDecryptError);
            co_return failErr;
        }
    }
    transcript.Update(*fin);
    // Application and exporter secrets cover the transcript through the server's Finished. It has
    // to be summed here, before any client message is added.
    Bytes th2 = transcript.Sum();
    Bytes master = crypto::HkdfExtract(
        suite->hash, DeriveSecret(suite->hash, hsSecret, "derived", crypto::Digest(suite->hash, {})),
        Zeros(suite->hash));
    Bytes cAp = DeriveSecret(suite->hash, master, "c ap traffic", th2);
    Bytes sAp = DeriveSecret(suite->hash, master, "s ap traffic", th2);
    exporterSecret = DeriveSecret(suite->hash, master, "exp master", th2);

    // Set for the whole closing flight and cleared just before the Finished is written, so the
    // writes between the two run with the flag on.
    holdOut = true;
    // The ChangeCipherSpec goes with a non-empty session id. It is skipped over QUIC, where the id
    // is cleared, and after a retry that already sent one.
    if (!sentCCS && !hs.Hello.SessionId.empty()) {
        uint8_t ccs = 1;
        if (Error e = co_await WriteRecords(kRecordCCS, {&ccs, 1})) co_return e;
    }
    // Follows the ChangeCipherSpec, which must go out unencrypted; the client's messages after
    // this line use the handshake keys.
    SetOut13(*suite, cHs);
    if (certRequested) {
        Result<std::shared_ptr<const Certificate>> cert = ClientCertificate(config, certRequest);
        if (!cert) {
            Error failErr = cert.Err();
            co_await SendAlert(alertInternalError);
            co_return failErr;
        }
        // A certificate none of whose schemes the server takes is not sent.
        const uint16_t scheme =
            *cert && (*cert)->Key ? PickScheme(*(*cert)->Key, certRequest.SignatureSchemes) : uint16_t(0);
        // A request is answered even if no certificate fits: scheme 0 leads to an empty chain, and
        // CertificateVerify is then left out. Whether to accept that is up to the server.
        Bytes m = CertificateMsg13(certContext, scheme ? (*cert)->Chain : std::vector<Bytes>{});
        transcript.Update(m);
        if (Error e = co_await WriteHandshake(m)) co_return e;
        if (scheme) {
            // Signs the transcript including the client's own Certificate, so that message has to
            // be added first.
            auto vm = CertificateVerifyMsg13(*(*cert)->Key, scheme, false, transcript.Sum());
            if (!vm) {
                Error failErr = vm.Err();
                co_await SendAlert(alertInternalError);
                co_return failErr;
            }
            transcript.Update(*vm);
            if (Error e = co_await WriteHandshake(*vm)) co_return e;
        }
    }
    if (alpsCodepoint) {
        // The client's application settings: none beyond the protocol's defaults.
        Bytes body;
        // The body is 6 bytes: a list length of 4, the 2-byte codepoint and a zero length. The
        // message belongs to the transcript before the client's Finished, so it is hashed and sent
        // ahead of it.
        wire::Writer w(body);
        auto m = w.Open(2);
        w.U16(alpsCodepoint);
        w.U16(0);
        w.Close(m);
        Bytes msg = HandshakeMsg(kTypeEncryptedExtensions, body);
        transcript.Update(msg);
        if (Error e = co_await WriteHandshake(msg)) co_return e;
    }
    Bytes cfin = HandshakeMsg(
        kTypeFinished,
        crypto::Hmac(suite->hash, HkdfExpandLabel(suite->hash, cHs, "finished", {}, hl), transcript.Sum()));
    transcript.Update(cfin);
    holdOut = false;
    if (Error e = co_await WriteHandshake(cfin)) co_return e;
    // Unlike the application secrets, this one also covers the client's Finished, so it is derived
    // after cfin is added.
    resumptionSecret = DeriveSecret(suite->hash, master, "res master", transcript.Sum());
    // The keys change only after the Finished is written, since that message still belongs to the
    // handshake keys. From here on both directions use application keys.
    SetOut13(*suite, cAp);
    SetIn13(*suite, sAp);
    // A rejected ECH offer still completes the handshake, so the server is authenticated before
    // its retry configs are reported, but the connection ends with an error and not with a usable
    // session.
    if (ech && !state.ECHAccepted) {
        co_await SendAlert(alertECHRequired);
        co_return EchRejected(*this);
    }
    co_return Error();
}

// Continues after ClientHandshake has read the ServerHello and accepted its version. It takes the
// raw bytes of both hellos because the transcript hash can start only once the suite, and so its
// hash, is known.
Task<Error> ClientHandshake12(Conn::Impl& s, const Bytes& ch, const Bytes& shMsg) {
    ServerHello sh;
    // The result needs no test: the caller has already parsed the same bytes and returned on
    // failure. The views in sh point into shMsg.
    ParseServerHello(shMsg, sh);
    s.suite = CipherSuiteByID(sh.suite);
    // TLS 1.3 suites are refused here even if the hello offered them, as they define no TLS 1.2
    // key exchange.
    if (!s.suite || s.suite->tls13 || !Contains(s.helloLayout.CipherSuites, sh.suite)) {
        Error failErr = errors::New("tls: server chose an unconfigured cipher suite");
        co_await s.SendAlert(alertIllegalParameter);
        co_return failErr;
    }
    if (s.ech) {
        Error failErr = errors::New("tls: ECH needs TLS 1.3");
        co_await s.SendAlert(alertProtocolVersion);
        co_return failErr;
    }
    s.suiteHash = s.suite->hash;
    s.state.CipherSuite = sh.suite;
    s.state.NegotiatedProtocol = sh.alpn;
    if (!sh.alpn.empty()) {
        const auto* alpn = FindExt<ALPNExtension>(s.helloLayout);
        if (!alpn || std::find(alpn->AlpnProtocols.begin(), alpn->AlpnProtocols.end(), sh.alpn) ==
                         alpn->AlpnProtocols.end()) {
            Error failErr = errors::New("tls: server advertised unrequested ALPN extension");
            co_await s.SendAlert(alertUnsupportedExtension);
            co_return failErr;
        }
    }
    s.clientRandom = s.hs.Hello.Random;
    // Copied, since both randoms go into the signed key exchange and the key derivation.
    s.serverRandom.assign(sh.random.begin(), sh.random.end());
    Transcript12 transcript{crypto::Hasher(s.suite->hash), {}};
    transcript.Update(ch);
    transcript.Update(shMsg);

    auto msg = co_await s.ReadHandshake();
    if (!msg) co_return msg.Err();
    if ((*msg)[0] != kTypeCertificate) {
        Error failErr = ErrUnexpectedMessage;
        co_await s.SendAlert(alertUnexpectedMessage);
        co_return failErr;
    }
    transcript.Update(*msg);
    std::vector<Bytes> certs;
    if (!ParseCertificate12(Body(*msg), certs) || certs.empty()) {
        Error failErr = errors::New("tls: malformed Certificate");
        co_await s.SendAlert(alertDecodeError);
        co_return failErr;
    }
    s.state.PeerCertificates = certs;
    msg = co_await s.ReadHandshake();
    if (!msg) co_return msg.Err();
    // The optional status message is added to the transcript and otherwise passed over; leaving it
    // out would break the Finished check.
    if ((*msg)[0] == kTypeCertificateStatus) {
        transcript.Update(*msg);
        msg = co_await s.ReadHandshake();
        if (!msg) co_return msg.Err();
    }
    if ((*msg)[0] != kTypeServerKeyExchange) {
        Error failErr = ErrUnexpectedMessage;
        co_await s.SendAlert(alertUnexpectedMessage);
        co_return failErr;
    }
    transcript.Update(*msg);
    uint16_t curve;
    Bytes serverPub;
    {
        wire::Reader r(Body(*msg));
        uint8_t curveType;
        uint16_t scheme;
        ByteView sig;
        ByteView pub;
        // Type 3 means a named curve, the one form taken. The point must not be empty.
        if (!r.U8(curveType) || curveType != 3 || !r.U16(curve) || !r.Vec8(pub) || pub.empty()) {
            Error failErr = errors::New("tls: server selected unsupported curve");
            co_await s.SendAlert(alertHandshakeFailure);
            co_return failErr;
        }
        serverPub.assign(pub.begin(), pub.end());
        // The position right after the curve parameters, relative to the body. For X25519 it is 1
        // + 2 + 1 + 32 = 36.
        size_t paramsLen = r.Pos();
        if (!r.U16(scheme) || !r.Vec16(sig) || !r.Empty()) {
            Error failErr = errors::New("tls: malformed ServerKeyExchange");
            co_await s.SendAlert(alertDecodeError);
            co_return failErr;
        }
        const auto* sa = FindExt<SignatureAlgorithmsExtension>(s.helloLayout);
        if (sa && !Contains(sa->Schemes, scheme)) {
            Error failErr = errors::New("tls: certificate used with invalid signature algorithm");
            co_await s.SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        // The signature covers client random, server random and the parameters exactly as
        // received: 32 + 32 + 36 = 100 bytes for X25519. The randoms tie the server's key to this
        // handshake, so an old signed key exchange cannot be replayed.
        Bytes signed_ = s.clientRandom;
        signed_.insert(signed_.end(), s.serverRandom.begin(), s.serverRandom.end());
        signed_.insert(signed_.end(), msg->begin() + 4, msg->begin() + 4 + static_cast<long>(paramsLen));
        if (Error e = VerifySignature(s, scheme, signed_, sig, false)) {
            Error failErr =
                errors::Wrap("tls: invalid signature by the server certificate: " + e.Message(), e);
            co_await s.SendAlert(alertDecryptError);
            co_return failErr;
        }
        const auto* curves = FindExt<SupportedCurvesExtension>(s.helloLayout);
        // A valid signature does not make the curve acceptable: it must also be one the hello
        // listed.
        if (!curves || !Contains(curves->Curves, curve)) {
            Error failErr = errors::New("tls: server selected unsupported curve");
            co_await s.SendAlert(alertIllegalParameter);
            co_return failErr;
        }
    }
    bool certRequested = false;
    CertificateRequestInfo certRequest;
    certRequest.Version = VersionTLS12;
    // Accepts at most one CertificateRequest and then ServerHelloDone, whose body is empty, so the
    // message is exactly its 4-byte header. A second request falls through to the error.
    for (;;) {
        msg = co_await s.ReadHandshake();
        if (!msg) co_return msg.Err();
        transcript.Update(*msg);
        if ((*msg)[0] == kTypeCertificateRequest && !certRequested) {
            certRequested = true;
            if (!ParseCertificateRequest12(Body(*msg), certRequest)) {
                Error failErr = errors::New("tls: malformed CertificateRequest");
                co_await s.SendAlert(alertDecodeError);
                co_return failErr;
            }
            continue;
        }
        if ((*msg)[0] != kTypeServerHelloDone || msg->size() != 4) {
            Error failErr = ErrUnexpectedMessage;
            co_await s.SendAlert(alertUnexpectedMessage);
            co_return failErr;
        }
        break;
    }
    if (Error e = VerifyServerCertificate(s, false)) {
        Error failErr = e;
        co_await s.SendAlert(alertBadCertificate);
        co_return failErr;
    }

    // Our key for the server's curve: the key share's when the hello had one.
    std::optional<crypto::EcdhKey> key;
    // Copies the key, leaving the connection's own in place. If the curve was offered without a
    // share, none is found and a fresh key is made below.
    if (curve == X25519 && s.x25519Key) key = s.x25519Key;
    for (auto& [g, k] : s.ecKeys)
        if (g == curve) key = k;
    if (!key) {
        auto k = crypto::EcdhKey::Generate(curve == X25519      ? crypto::Curve::X25519
                                           : curve == CurveP256 ? crypto::Curve::P256
                                           : curve == CurveP384 ? crypto::Curve::P384
                                                                : crypto::Curve::P521);
        // The choice above falls back to P-521 for any other curve number, so the curve is checked
        // again here before the new key is used.
        if (!k || (curve != X25519 && curve != CurveP256 && curve != CurveP384 && curve != CurveP521)) {
            Error failErr = errors::New("tls: server selected unsupported curve");
            co_await s.SendAlert(alertHandshakeFailure);
            co_return failErr;
        }
        key = std::move(*k);
    }
    auto pms = key->Ecdh(serverPub);
    if (!pms) {
        Error failErr = errors::New("tls: invalid server key share");
        co_await s.SendAlert(alertIllegalParameter);
        co_return failErr;
    }
    s.state.CurveID = curve;
    s.holdOut = true;
    std::shared_ptr<const Certificate> clientCert;
    uint16_t clientScheme = 0;
    // As in TLS 1.3, a request gets a Certificate message in every case, with an empty list when
    // no certificate fits. It precedes the key exchange, and only a certificate that was sent is
    // followed by CertificateVerify.
    if (certRequested) {
        Result<std::shared_ptr<const Certificate>> cert = ClientCertificate(s.config, certRequest);
        if (!cert) {
            Error failErr = cert.Err();
            co_await s.SendAlert(alertInternalError);
            co_return failErr;
        }
        // A certificate none of whose schemes the server takes is not sent.
        if (*cert && (*cert)->Key) clientScheme = PickScheme(*(*cert)->Key, certRequest.SignatureSchemes);
        if (clientScheme) clientCert = *cert;
        Bytes body;
        wire::Writer w(body);
        auto list = w.Open(3);
        if (clientCert)
            for (const Bytes& der : clientCert->Chain) w.Vec24(der);
        w.Close(list);
        Bytes m = HandshakeMsg(kTypeCertificate, body);
        transcript.Update(m);
        if (Error e = co_await s.WriteHandshake(m)) co_return e;
    }
    Bytes cke;
    {
        Bytes body;
        wire::Writer(body).Vec8(key->PublicKey());
        cke = HandshakeMsg(kTypeClientKeyExchange, body);
    }
    transcript.Update(cke);
    if (Error e = co_await s.WriteHandshake(cke)) co_return e;
    // The extended master secret covers the handshake up to the key exchange.
    const Bytes sessionHash = transcript.Sum();
    if (clientCert) {
        // Signs the stored messages themselves, through ClientKeyExchange. CertificateVerify is
        // added to the transcript afterwards, so it does not cover itself.
        auto sig = Sign(*clientCert->Key, clientScheme, transcript.messages);
        if (!sig) {
            Error failErr = sig.Err();
            co_await s.SendAlert(alertInternalError);
            co_return failErr;
        }
        Bytes body;
        wire::Writer w(body);
        w.U16(clientScheme);
        w.Vec16(*sig);
        Bytes m = HandshakeMsg(kTypeCertificateVerify, body);
        transcript.Update(m);
        if (Error e = co_await s.WriteHandshake(m)) co_return e;
    }
    Bytes seed = s.clientRandom;
    seed.insert(seed.end(), s.serverRandom.begin(), s.serverRandom.end());
    // With the extended master secret the key is bound to the session hash, otherwise to the two
    // randoms. Both sides must use the same form, so the server's echo of the extension decides.
    s.master12 = sh.ems ? Prf12(s.suite->hash, *pms, "extended master secret", sessionHash, 48)
                        : Prf12(s.suite->hash, *pms, "master secret", seed, 48);
    const size_t keyLen = crypto::AeadKeySize(s.suite->aead);
    // AES-GCM takes a 4-byte fixed part of the nonce from the key block, ChaCha20-Poly1305 a full
    // 12-byte IV.
    const size_t ivLen = s.suite->aead == crypto::AeadKind::ChaCha20Poly1305 ? 12 : 4;
    // Key expansion puts the server random first, the reverse of the master secret's seed.
    Bytes seed2 = s.serverRandom;
    seed2.insert(seed2.end(), s.clientRandom.begin(), s.clientRandom.end());
    // The block is laid out as client key, server key, client IV, server IV. With AES-128-GCM it
    // has 40 bytes: 0 to 15, 16 to 31, 32 to 35 and 36 to 39. With ChaCha20-Poly1305 it has 88.
    Bytes kb = Prf12(s.suite->hash, s.master12, "key expansion", seed2, 2 * keyLen + 2 * ivLen);
    ByteView kbv(kb);
    uint8_t ccs = 1;
    if (Error e = co_await s.WriteRecords(kRecordCCS, {&ccs, 1})) co_return e;
    // Must follow the ChangeCipherSpec, which still goes out in the clear; the Finished is the
    // first message under the new keys.
    s.out.Set12(*s.suite, kbv.subspan(0, keyLen), kbv.subspan(2 * keyLen, ivLen));
    // The server's half is set aside instead of installed, because the server keeps writing in the
    // clear until its own ChangeCipherSpec.
    s.pendingRead12.emplace(
        Bytes(kb.begin() + static_cast<long>(keyLen), kb.begin() + static_cast<long>(2 * keyLen)),
        Bytes(kb.begin() + static_cast<long>(2 * keyLen + ivLen), kb.end()));
    // Summed before cfin is added, as the value covers the messages ahead of it. The same 12 bytes
    // become TLSUnique, the channel binding taken from the first Finished.
    Bytes verify = Prf12(s.suite->hash, s.master12, "client finished", transcript.Sum(), 12);
    Bytes cfin = HandshakeMsg(kTypeFinished, verify);
    transcript.Update(cfin);
    s.holdOut = false;
    if (Error e = co_await s.WriteHandshake(cfin)) co_return e;
    s.state.TLSUnique = verify;
    msg = co_await s.ReadHandshake();
    if (!msg) co_return msg.Err();
    // A ticket is accepted only if the ServerHello announced one. It counts in the transcript for
    // the server's Finished, and its contents are not used here.
    if ((*msg)[0] == kTypeNewSessionTicket && sh.ticket) {
        transcript.Update(*msg);
        msg = co_await s.ReadHandshake();
        if (!msg) co_return msg.Err();
    }
    // If pendingRead12 is still set, the read keys were never put to use, so a Finished arriving
    // now was not protected by them and is refused.
    if ((*msg)[0] != kTypeFinished || s.pendingRead12) {
        Error failErr = ErrUnexpectedMessage;
        co_await s.SendAlert(alertUnexpectedMessage);
        co_return failErr;
    }
    // Covers the client's Finished and any ticket, so both had to be added first. The comparison
    // also fails when the body is not exactly these 12 bytes.
    Bytes expected = Prf12(s.suite->hash, s.master12, "server finished", transcript.Sum(), 12);
    if (!crypto::ConstantTimeEqual(expected, Body(*msg))) {
        Error failErr = errors::New("tls: server's Finished message was incorrect");
        co_await s.SendAlert(alertHandshakeFailure);
        co_return failErr;
    }
    co_return Error();
}

}  // namespace core::tls
