// The TLS 1.3 server side (HelloRetryRequest and resumption only without ECH): what the REALITY,
// ECH and JLS-over-QUIC servers answer with. Also the ClientHello reader that the REALITY server
// looks through first.

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "core/engine/common/runtime/await.h"
#include "core/engine/component/tls/ech_internal.h"
#include "core/engine/component/tls/handshake_internal.h"

namespace core::tls {

namespace {

// The groups that ServerHandshake has a key agreement for: the plain curves and the hybrids. The
// preferences are filtered through this before a group is picked, so a group added here needs a
// branch there too; without one it would be treated as P-521, the last case of that choice.
bool CanAgree(uint16_t group) {
    return group == X25519 || group == CurveP256 || group == CurveP384 || group == CurveP521 ||
           HybridByID(group);
}

// The client's share of the first of the groups (in our order) that it also lists as supported.
const KeyShareEntry* PickShare(const ClientHelloMsg& ch, const std::vector<uint16_t>& prefs) {
    // Our list is the outer loop, so our order decides: with preferences {X25519MLKEM768, X25519}
    // and a client that sends its X25519 share first, the hybrid share still wins. The result
    // points into ch.KeyShares and dangles once ch is assigned or destroyed.
    for (uint16_t g : prefs)
        for (const auto& e : ch.KeyShares)
            if (e.Group == g && Contains(ch.SupportedCurves, g)) return &e;
    // Null is not a failure yet: the caller then looks for a group it can request with a
    // HelloRetryRequest.
    return nullptr;
}

// A TLS 1.3 ServerHello; without a share it is the HelloRetryRequest form that names the group.
Bytes ServerHelloMsg(ByteView random, ByteView sessionId, uint16_t suite, uint16_t group, const Bytes* share,
                     bool psk = false) {
    Bytes body;
    body.reserve(80 + (share ? share->size() : 0));
    wire::Writer w(body);
    // TLS 1.3 keeps this field at 1.2 for old middleboxes; the real version goes into
    // supported_versions below.
    w.U16(VersionTLS12);
    w.Raw(random);
    w.Vec8(sessionId);
    w.U16(suite);
    w.U8(0);
    auto exts = w.Open(2);
    w.U16(extSupportedVersions);
    w.U16(2);
    w.U16(VersionTLS13);
    w.U16(extKeyShare);
    // Open leaves room for a length that Close fills in, so the size follows the form: an X25519
    // share makes 2 + 2 + 32 = 36 bytes, the retry form just the 2 of the group.
    auto ks = w.Open(2);
    w.U16(group);
    if (share) w.Vec16(*share);
    w.Close(ks);
    // Tells the client that its ticket was taken. It must agree with the rest of the flight, which
    // leaves out the certificate messages in that case.
    if (psk) {
        w.U16(extPreSharedKey);
        w.U16(2);
        w.U16(0);  // the first (only) identity the client offers
    }
    w.Close(exts);
    return HandshakeMsg(kTypeServerHello, body);
}

// TLS 1.3's longest ticket lifetime (RFC 8446 section 4.6.1).
constexpr uint32_t kTicketLifetime = 7 * 24 * 3600;
// Stands unencrypted as the first byte of a ticket. Raise it when the field layout in sealTicket
// changes: openTicket then turns the earlier tickets away, and their clients get a full handshake.
constexpr uint8_t kTicketVersion = 1;

// Tickets are for clients that resume with a fresh key share (psk_dhe_ke).
bool offersPskDhe(const ClientHelloMsg& ch) {
    // A client that sent no modes has an empty list and gets false. Both taking a ticket and
    // issuing one depend on this.
    return std::find(ch.PskModes.begin(), ch.PskModes.end(), uint8_t{1}) != ch.PskModes.end();
}

// What a ticket carries, sealed (AES-256-GCM under the server's key, the version byte as
// additional data) so that only this server can read it and nobody can forge one.
struct ticketState {
    // Resuming needs a suite with the same hash; 0-RTT needs this very suite.
    uint16_t suite = 0;
    uint64_t createdMs = 0;  // Unix time
    // The random number that the client adds to the age it reports. Carrying it in the ticket lets
    // the server subtract it again without keeping a record per session.
    uint32_t ageAdd = 0;
    uint32_t lifetime = 0;
    bool early = false;  // 0-RTT allowed
    // The protocol settled when the ticket was issued; 0-RTT is refused if the new hello settles
    // on another one.
    std::string alpn;
    Bytes psk;
};

uint64_t unixMs(SystemTime t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// The fields have a fixed order that openTicket repeats. With the protocol "h2" and a 32-byte psk
// the plaintext is 2 + 8 + 4 + 4 + 1 + 3 + 33 = 55 bytes. The ticket is the version byte, the
// nonce, then the ciphertext with its tag.
Bytes sealTicket(ByteView key, const ticketState& t) {
    Bytes plain;
    wire::Writer w(plain);
    w.U16(t.suite);
    w.U32(static_cast<uint32_t>(t.createdMs >> 32));
    w.U32(static_cast<uint32_t>(t.createdMs));
    w.U32(t.ageAdd);
    w.U32(t.lifetime);
    w.U8(t.early ? 1 : 0);
    w.Vec8({reinterpret_cast<const uint8_t*>(t.alpn.data()), t.alpn.size()});
    w.Vec8(t.psk);
    Bytes out(1 + crypto::kAeadNonceSize + plain.size() + crypto::kAeadTagSize);
    out[0] = kTicketVersion;
    // The key stays the same from ticket to ticket, and GCM loses its protection when a nonce
    // repeats under one key, so the nonce is drawn anew and travels in the ticket.
    crypto::RandomBytes({out.data() + 1, crypto::kAeadNonceSize});
    crypto::Aead aead(crypto::AeadKind::AES256GCM, key);
    aead.Seal({out.data() + 1, crypto::kAeadNonceSize}, {out.data(), 1}, plain,
              out.data() + 1 + crypto::kAeadNonceSize);
    return out;
}

std::optional<ticketState> openTicket(ByteView key, ByteView ticket) {
    constexpr size_t kHead = 1 + crypto::kAeadNonceSize;
    // The size test must precede the subtraction below, which would wrap to a huge length for a
    // short ticket. An empty key means that tickets are turned off.
    if (key.empty() || ticket.size() < kHead + crypto::kAeadTagSize || ticket[0] != kTicketVersion)
        return std::nullopt;
    Bytes plain(ticket.size() - kHead - crypto::kAeadTagSize);
    crypto::Aead aead(crypto::AeadKind::AES256GCM, key);
    // Fails for a ticket sealed under another key as well as for an altered one. Neither is an
    // error for the connection; there is just no session to resume.
    if (!aead.Open(ticket.subspan(1, crypto::kAeadNonceSize), ticket.first(1), ticket.subspan(kHead),
                   plain.data()))
        return std::nullopt;
    ticketState t;
    wire::Reader r(plain);
    uint32_t hi, lo;
    uint8_t early = 0;
    ByteView alpn, psk;
    // Reads in the order sealTicket writes, and leftover bytes make it fail. alpn and psk are
    // views into plain, which is why they are copied before it goes out of scope.
    bool ok = r.U16(t.suite) && r.U32(hi) && r.U32(lo) && r.U32(t.ageAdd) && r.U32(t.lifetime) &&
              r.U8(early) && r.Vec8(alpn) && r.Vec8(psk) && r.Empty();
    t.early = early == 1;
    if (ok) {
        t.createdMs = uint64_t{hi} << 32 | lo;
        t.alpn.assign(alpn.begin(), alpn.end());
        t.psk.assign(psk.begin(), psk.end());
    }
    if (!ok) return std::nullopt;
    return t;
}

// The session of the hello's ticket when the ticket is ours, unexpired, of the suite's hash, and
// its binder (over the transcript up to the binders) proves the client holds the ticket's secret.
std::optional<ticketState> acceptTicket(const ServerConfig& cfg, const ClientHelloMsg& ch,
                                        const CipherSuiteInfo& cs, ByteView retryTranscript, SystemTime now) {
    // ParseClientHello leaves PskBindersOffset at 0 when the hello has no usable pre_shared_key
    // extension.
    if (cfg.SessionTicketKey.empty() || ch.PskBindersOffset == 0 || !offersPskDhe(ch)) return std::nullopt;
    std::optional<ticketState> t = openTicket(cfg.SessionTicketKey, ch.PskIdentity);
    if (!t) return std::nullopt;
    const CipherSuiteInfo* ts = CipherSuiteByID(t->suite);
    const uint64_t nowMs = unixMs(now);
    // The hash has to match, not the suite, since the secret is tied to the hash. The test for a
    // creation time in the future comes before the subtraction, which is unsigned. With a lifetime
    // of 604800 s, a ticket aged 604,799,999 ms still passes and one aged 604,800,000 ms does not.
    if (!ts || ts->hash != cs.hash || nowMs < t->createdMs ||
        nowMs - t->createdMs >= uint64_t{t->lifetime} * 1000 ||
        ch.PskBinder.size() != crypto::HashSize(cs.hash))
        return std::nullopt;
    // The start of the TLS 1.3 key schedule with the ticket's secret as PSK. ServerHandshake
    // computes the same early secret again from the returned psk.
    Bytes early = crypto::HkdfExtract(cs.hash, Zeros(cs.hash), t->psk);
    Bytes binderKey = DeriveSecret(cs.hash, early, "res binder", crypto::Digest(cs.hash, {}));
    Bytes finishedKey = HkdfExpandLabel(cs.hash, binderKey, "finished", {}, crypto::HashSize(cs.hash));
    crypto::Hasher h(cs.hash);
    // Empty for a first hello. After a retry it holds what replaces the first hello and the
    // request itself, which the client's binder covers as well.
    h.Update(retryTranscript);
    // The binder cannot cover itself, so the hashed part ends just before the binders list, its
    // length field included.
    h.Update(ByteView(ch.Raw).first(ch.PskBindersOffset));
    // The comparison takes the same time wherever the bytes differ, so timing does not help in
    // guessing a binder.
    if (!crypto::ConstantTimeEqual(crypto::Hmac(cs.hash, finishedKey, h.Sum()), ch.PskBinder))
        return std::nullopt;
    return t;
}

}  // namespace

Task<Result<ReadHelloResult>> ReadClientHello(net::Conn& conn) {
    static const Error kNotHello = errors::New("tls: first message is not a ClientHello");
    ReadHelloResult out;
    Bytes hs;
    for (;;) {
        // Bounds what an unfinished hello can make us hold. It is tested before a record is read,
        // so the buffer can exceed the limit by one record.
        if (out.RecordBytes.size() > 65536) co_return kNotHello;
        uint8_t hdr[5];
        auto r = co_await net::ReadFull(conn, {hdr, 5});
        if (r.err) co_return r.err;
        const size_t len = size_t{hdr[3]} << 8 | hdr[4];
        // Checked before the body is read, so a peer that speaks something else cannot make us
        // wait for a bogus length. An empty record is refused too, which guarantees that hs has a
        // first byte below.
        if (hdr[0] != kRecordHandshake || hdr[1] != 3 || len == 0 || len > kMaxPlaintext) co_return kNotHello;
        size_t at = out.RecordBytes.size();
        out.RecordBytes.insert(out.RecordBytes.end(), hdr, hdr + 5);
        out.RecordBytes.resize(at + 5 + len);
        r = co_await net::ReadFull(conn, {out.RecordBytes.data() + at + 5, len});
        if (r.err) co_return r.err;
        // RecordBytes keeps the records as they came, headers included, while hs joins just their
        // payloads, because a hello may be split over several records.
        hs.insert(hs.end(), out.RecordBytes.begin() + static_cast<long>(at + 5), out.RecordBytes.end());
        if (hs[0] != kTypeClientHello) co_return kNotHello;
        // Even the 4-byte message header may be split, so its length is not read until those bytes
        // are there.
        if (hs.size() < 4) continue;
        // A 24-bit big-endian length: the bytes 00 01 FC give 508, so the hello is complete when
        // hs holds 512 bytes.
        size_t n = size_t{hs[1]} << 16 | size_t{hs[2]} << 8 | hs[3];
        if (hs.size() < 4 + n) continue;
        // Bytes after the hello in its last record are refused, since the result has no place for
        // the start of another message.
        if (hs.size() != 4 + n) co_return kNotHello;
        auto parsed = ParseClientHello(hs);
        if (!parsed) co_return parsed.Err();
        out.Hello = std::move(*parsed);
        co_return out;
    }
}

Task<Error> Conn::Impl::ServerHandshake() {
    const ServerConfig& cfg = *serverConfig;
    // The hello may have been read beforehand and stored here; reading again would wait for a
    // message that has already been consumed.
    if (!peerHello) {
        auto msg = co_await ReadHandshake();
        if (!msg) co_return msg.Err();
        auto parsed = ParseClientHello(*msg);
        if (!parsed) {
            Error failErr = parsed.Err();
            co_await SendAlert(alertDecodeError);
            co_return failErr;
        }
        peerHello = std::move(*parsed);
    }
    // Runs on the hello as received, before ECH is decrypted. Its error ends the handshake without
    // an alert from here.
    if (cfg.VerifyClientHello) {
        if (Error e = cfg.VerifyClientHello(*peerHello, state)) co_return e;
    }
    // QUIC makes the transport parameters mandatory. They are handed over before we answer, so bad
    // ones end the handshake early.
    if (quic) {
        if (!peerHello->QuicTransportParams) {
            Error failErr = errors::New("tls: client sent no QUIC transport parameters");
            co_await SendAlert(alertMissingExtension);
            co_return failErr;
        }
        if (Error e = quic->SetPeerTransportParams(*peerHello->QuicTransportParams)) {
            co_await SendAlert(alertIllegalParameter);
            co_return e;
        }
    }
    // A copy, because ch may become the decrypted inner hello while peerHello keeps the outer one,
    // whose session id the ServerHello echoes.
    ClientHelloMsg ch = *peerHello;
    bool echAccepted = false;
    if (ch.HasEch && cfg.EncryptedClientHelloKeys) {
        auto inner = EchDecryptInner(ch, cfg.EncryptedClientHelloKeys());
        // A hello that cannot be decrypted is not an error: the handshake goes on with the outer
        // hello, and EncryptedExtensions may then offer the client fresh configs.
        if (inner) {
            auto parsed = ParseClientHello(*inner);
            if (!parsed) {
                Error failErr = parsed.Err();
                co_await SendAlert(alertDecodeError);
                co_return failErr;
            }
            ch = std::move(*parsed);
            echAccepted = true;
        }
    }
    if (!Contains(ch.SupportedVersions, VersionTLS13)) {
        Error failErr = errors::New("tls: client offered only unsupported versions");
        co_await SendAlert(alertProtocolVersion);
        co_return failErr;
    }
    const CipherSuiteInfo* cs = nullptr;
    // Here the client's order decides, unlike for groups: the first suite in its list that we know
    // as a TLS 1.3 one. Unknown values, GREASE among them, are passed over.
    for (uint16_t s : ch.CipherSuites) {
        const CipherSuiteInfo* c = CipherSuiteByID(s);
        if (c && c->tls13) {
            cs = c;
            break;
        }
    }
    if (!cs) {
        Error failErr = errors::New("tls: no cipher suite supported by both client and server");
        co_await SendAlert(alertHandshakeFailure);
        co_return failErr;
    }
    suite = cs;
    suiteHash = cs->hash;
    std::vector<uint16_t> prefs = cfg.CurvePreferences;
    if (prefs.empty()) prefs = {X25519MLKEM768, X25519, CurveP256, CurveP384};
    // Drops configured groups that have no key agreement here, so neither PickShare nor the retry
    // request can settle on one.
    std::erase_if(prefs, [](uint16_t g) { return !CanAgree(g); });
    const KeyShareEntry* share = PickShare(ch, prefs);
    // The messages that stand for the first hello and the retry request in the transcript.
    Bytes retryTranscript;
    bool sentCCS = false;
    if (!share) {
        // A group of ours that the client supports but sent no share for: ask for it, once.
        auto want = std::find_if(prefs.begin(), prefs.end(),
                                 [&](uint16_t g) { return Contains(ch.SupportedCurves, g); });
        if (want == prefs.end()) {
            Error failErr = errors::New("tls: no ECDHE curve supported by both client and server");
            co_await SendAlert(alertHandshakeFailure);
            co_return failErr;
        }
        if (echAccepted) {
            Error failErr = errors::New("tls: HelloRetryRequest with ECH is not supported");
            co_await SendAlert(alertHandshakeFailure);
            co_return failErr;
        }
        // The fixed random is what tells a client that this ServerHello is a retry request.
        Bytes hrr = ServerHelloMsg({kHelloRetryRandom, 32}, ch.SessionId, cs->id, *want, nullptr);
        // TLS 1.3 replaces the first hello in the transcript with a made-up message holding its
        // hash. With SHA-256 that is kTypeMessageHash, 0, 0, 32 and the 32 hash bytes, so 36
        // bytes, followed by the request.
        Bytes h1 = crypto::Digest(cs->hash, ch.Raw);
        retryTranscript = {kTypeMessageHash, 0, 0, static_cast<uint8_t>(h1.size())};
        retryTranscript.insert(retryTranscript.end(), h1.begin(), h1.end());
        retryTranscript.insert(retryTranscript.end(), hrr.begin(), hrr.end());
        // The compatibility ChangeCipherSpec follows our first handshake message in one write.
        holdOut = !ch.SessionId.empty();
        if (Error e = co_await WriteHandshake(hrr)) co_return e;
        if (holdOut) {
            holdOut = false;
            uint8_t ccs = 1;
            if (Error e = co_await WriteRecords(kRecordCCS, {&ccs, 1})) co_return e;
            sentCCS = true;
        }
        auto msg = co_await ReadHandshake();
        if (!msg) co_return msg.Err();
        auto ch2 = (*msg)[0] == kTypeClientHello
                       ? ParseClientHello(*msg)
                       : Result<ClientHelloMsg>(errors::New("tls: unexpected message"));
        if (!ch2) {
            Error failErr = ch2.Err();
            co_await SendAlert(alertDecodeError);
            co_return failErr;
        }
        // The second hello must answer the request and keep what the first one settled.
        share = PickShare(*ch2, {*want});
        // The suite and the session id are already in the request we sent and in retryTranscript,
        // so the second hello may not change them. A null share means that it has none for the
        // group we asked for.
        if (!share || ch2->SessionId != ch.SessionId || !Contains(ch2->CipherSuites, cs->id) ||
            !Contains(ch2->SupportedVersions, VersionTLS13) || ch2->HasEch != ch.HasEch) {
            Error failErr = errors::New("tls: client sent invalid key share in second ClientHello");
            co_await SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        peerHello = std::move(*ch2);
        ch = *peerHello;
        // ch has been overwritten, so the share is picked again to point into ch, which stays
        // unchanged until the handshake ends.
        share = PickShare(ch, {*want});
    }
    std::optional<ticketState> resumed;
    // Comes after the suite choice, because the ticket has to fit the hash of that suite.
    if (!echAccepted) resumed = acceptTicket(cfg, ch, *cs, retryTranscript, Now());
    ClientHelloInfo info{ch.ServerName,      ch.AlpnProtocols,    ch.CipherSuites,
                         ch.SupportedCurves, ch.SignatureSchemes, ch.SupportedVersions};
    Certificate cert;
    if (resumed) {
        // A resumed session proves the server by its ticket's secret: no certificate.
    } else if (cfg.GetCertificate) {
        auto c = cfg.GetCertificate(info);
        if (!c) {
            Error failErr = c.Err();
            co_await SendAlert(alertInternalError);
            co_return failErr;
        }
        cert = std::move(*c);
    } else if (!cfg.Certificates.empty()) {
        cert = cfg.Certificates[0];
    } else {
        {
            Error failErr = errors::New("tls: no certificates configured");
            co_await SendAlert(alertInternalError);
            co_return failErr;
        }
    }
    // 0 stands for no scheme. On resumption cert was not filled in, so its key must not be touched
    // here or in the fallback below.
    uint16_t scheme = resumed ? 0 : PickScheme(*cert.Key, ch.SignatureSchemes);
    // An Ed25519 key (the REALITY certificate) signs even for a client that did not list it.
    if (!scheme && !resumed) scheme = PickScheme(*cert.Key, {0x0807});
    if (!scheme && !resumed) {
        Error failErr =
            errors::New("tls: peer doesn't support any of the certificate's signature algorithms");
        co_await SendAlert(alertHandshakeFailure);
        co_return failErr;
    }
    std::string alpn;
    // Our order decides: NextProtos {"h2", "http/1.1"} against a client listing http/1.1 first
    // still gives h2.
    for (const auto& p : cfg.NextProtos)
        if (alpn.empty() &&
            std::find(ch.AlpnProtocols.begin(), ch.AlpnProtocols.end(), p) != ch.AlpnProtocols.end())
            alpn = p;
    // A mismatch is fatal when both sides have a list. If either list is empty, the handshake goes
    // on with no protocol.
    if (!cfg.NextProtos.empty() && !ch.AlpnProtocols.empty() && alpn.empty()) {
        Error failErr = errors::New("tls: client requested unsupported application protocols");
        co_await SendAlert(alertNoApplicationProtocol);
        co_return failErr;
    }
    // 0-RTT over QUIC: from the first hello only, under the ticket's suite and protocol, when the
    // filter admits it. Refused early packets are never read; the client learns it from the
    // early_data missing in EncryptedExtensions.
    bool acceptEarly = false;
    if (resumed && resumed->early && ch.EarlyData && quic && cfg.EarlyData && retryTranscript.empty() &&
        resumed->suite == cs->id && resumed->alpn == alpn) {
        const SystemTime now = Now();
        // The client sent its age plus ageAdd modulo 2^32, so the subtraction has to wrap in 32
        // bits as well: 5 sent with an ageAdd of 4294967290 gives 11 ms.
        const auto clientAge = std::chrono::milliseconds(uint32_t(ch.PskObfuscatedAge - resumed->ageAdd));
        const auto serverAge = std::chrono::milliseconds(int64_t(unixMs(now) - resumed->createdMs));
        // Asked last, since an admitted binder takes up a place in the filter; a hello refused by
        // the conditions above uses none.
        acceptEarly = cfg.EarlyData->Admit(ch.PskBinder, clientAge, serverAge, now);
    }

    Bytes shared, ourShare;
    if (const HybridGroup* hybrid = HybridByID(share->Group)) {
        ByteView xPart, kemPart;
        // Stays empty when the share does not split into its two parts, so the test below checks
        // for a value before it looks at the result.
        std::optional<Result<mlkem::Encapsulation>> enc;
        if (hybrid->Split(share->Data, mlkem::kEncapsulationKeySize, xPart, kemPart))
            enc = mlkem::Encapsulate(kemPart, hybrid->variant);
        auto k = crypto::EcdhKey::Generate(crypto::Curve::X25519);
        Result<Bytes> x = k ? k->Ecdh(xPart) : Result<Bytes>(k.Err());
        if (!enc || !*enc || !k || !x) {
            Error failErr = errors::New("tls: invalid client key share");
            co_await SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        // Both secrets go into the key schedule, so the session stays secret as long as one of the
        // two exchanges holds.
        shared = hybrid->Join(*x, (*enc)->key);
        ourShare = hybrid->Join(k->PublicKey(), (*enc)->ciphertext);
    } else {
        crypto::Curve c = share->Group == X25519      ? crypto::Curve::X25519
                          : share->Group == CurveP256 ? crypto::Curve::P256
                          : share->Group == CurveP384 ? crypto::Curve::P384
                                                      : crypto::Curve::P521;
        // A new key per handshake. Resumed sessions run this as well, so a leaked ticket secret
        // alone does not reveal their traffic.
        auto k = crypto::EcdhKey::Generate(c);
        if (!k) {
            Error failErr = k.Err();
            co_await SendAlert(alertInternalError);
            co_return failErr;
        }
        auto x = k->Ecdh(share->Data);
        if (!x) {
            Error failErr = errors::New("tls: invalid client key share");
            co_await SendAlert(alertIllegalParameter);
            co_return failErr;
        }
        shared = std::move(*x);
        ourShare = k->PublicKey();
    }

    Bytes random = crypto::RandomBytes(32);
    // Builds the message from the current value of random, which it captures by reference; the ECH
    // branch below changes random and calls it again.
    auto makeSh = [&]() {
        return ServerHelloMsg(random, peerHello->SessionId, cs->id, share->Group, &ourShare,
                              resumed.has_value());
    };
    Bytes sh = makeSh();
    if (cfg.ServerRandomGenerator && !echAccepted) {
        // The random starts after the type (1), the length (3) and the version (2), so at byte 6.
        // The generator writes straight into sh, which therefore must not reach the transcript
        // before this.
        std::span<uint8_t> r(sh.data() + 6, 32);
        if (Error e = cfg.ServerRandomGenerator(sh, r, state)) {
            co_await SendAlert(alertInternalError);
            co_return e;
        }
        random.assign(r.begin(), r.end());
    }
    // The last 8 bytes of the random tell the client that ECH was accepted. They depend on the
    // ServerHello itself, so it is built with zeros there, the confirmation is computed over that,
    // and the message is built a third time with the result.
    if (echAccepted) {
        std::memset(random.data() + 24, 0, 8);
        sh = makeSh();
        Bytes c = EchAcceptConfirmation(cs->hash, ch.Raw, sh, ch.Random);
        std::memcpy(random.data() + 24, c.data(), 8);
        sh = makeSh();
    }
    // From here on, messages must be added in the order they are sent and exactly as sent; the
    // client hashes the same bytes, and a difference shows up as a failed Finished.
    crypto::Hasher transcript(cs->hash);
    transcript.Update(retryTranscript);
    transcript.Update(ch.Raw);
    transcript.Update(sh);
    // Holds the ServerHello back so that it can leave together with the rest of the flight;
    // cleared just before the last write.
    holdOut = true;
    if (Error e = co_await WriteHandshake(sh)) co_return e;
    // An empty session id means that the client did not ask for middlebox compatibility. After a
    // retry request the ChangeCipherSpec has already gone out.
    if (!peerHello->SessionId.empty() && !sentCCS) {
        uint8_t ccs = 1;
        if (Error e = co_await WriteRecords(kRecordCCS, {&ccs, 1})) co_return e;
    }
    const size_t hl = crypto::HashSize(cs->hash);
    // Without a ticket the PSK is a hash-length run of zeros, so both kinds of handshake share the
    // key schedule below.
    Bytes early = crypto::HkdfExtract(cs->hash, Zeros(cs->hash), resumed ? resumed->psk : Zeros(cs->hash));
    Bytes hsSecret = crypto::HkdfExtract(
        cs->hash, DeriveSecret(cs->hash, early, "derived", crypto::Digest(cs->hash, {})), shared);
    // Covers the hellos up to the ServerHello. Both handshake traffic secrets depend on this
    // point, so it is taken before EncryptedExtensions is added.
    Bytes th = transcript.Sum();
    Bytes cHs = DeriveSecret(cs->hash, hsSecret, "c hs traffic", th);
    Bytes sHs = DeriveSecret(cs->hash, hsSecret, "s hs traffic", th);
    // What is written after this is encrypted, so the ServerHello and the ChangeCipherSpec had to
    // be written first.
    SetOut13(*cs, sHs);
    SetIn13(*cs, cHs);
    if (acceptEarly) {
        // The client derives this secret before it sees a ServerHello, so the hash covers its
        // hello alone. acceptEarly rules out a retry, so ch.Raw is the whole of it.
        Bytes cEarly = DeriveSecret(cs->hash, early, "c e traffic", crypto::Digest(cs->hash, ch.Raw));
        if (Error e = quic->SetReadSecret(quic::CryptoLevel::Early, cs->id, cEarly)) co_return e;
    }

    Bytes flight;
    {
        Bytes body;
        wire::Writer w(body);
        auto exts = w.Open(2);
        if (!alpn.empty()) {
            w.U16(extALPN);
            auto l = w.Open(2);
            auto list = w.Open(2);
            w.Vec8({reinterpret_cast<const uint8_t*>(alpn.data()), alpn.size()});
            w.Close(list);
            w.Close(l);
        }
        // The client used a config we could not decrypt with. The configs marked for retry let it
        // try again on a new connection.
        if (ch.HasEch && !echAccepted && cfg.EncryptedClientHelloKeys) {
            Bytes retry;
            wire::Writer rw(retry);
            auto m = rw.Open(2);
            for (const auto& k : cfg.EncryptedClientHelloKeys())
                if (k.SendAsRetry) rw.Raw(k.Config);
            rw.Close(m);
            // Two bytes are just the length of an empty list, which is left out.
            if (retry.size() > 2) {
                w.U16(extEncryptedClientHello);
                w.Vec16(retry);
            }
        }
        if (quic) {
            w.U16(extQUICTransportParameters);
            w.Vec16(quic->LocalTransportParams());
        }
        if (acceptEarly) {
            w.U16(extEarlyData);
            w.U16(0);
        }
        w.Close(exts);
        Bytes ee = HandshakeMsg(kTypeEncryptedExtensions, body);
        transcript.Update(ee);
        flight.insert(flight.end(), ee.begin(), ee.end());
    }
    // A resumed flight is EncryptedExtensions and Finished; a full one has Certificate and
    // CertificateVerify between them.
    if (!resumed) {
        Bytes m = CertificateMsg13({}, cert.Chain);
        transcript.Update(m);
        flight.insert(flight.end(), m.begin(), m.end());
    }
    if (!resumed) {
        // The signature covers the transcript up to and including Certificate, so the message is
        // added after it is made.
        auto m = CertificateVerifyMsg13(*cert.Key, scheme, true, transcript.Sum());
        if (!m) {
            Error failErr = m.Err();
            co_await SendAlert(alertInternalError);
            co_return failErr;
        }
        transcript.Update(*m);
        flight.insert(flight.end(), m->begin(), m->end());
    }
    // Covers what was sent so far and is keyed from the server's handshake secret, which also
    // proves knowledge of the ticket's psk on resumption.
    Bytes fin = HandshakeMsg(
        kTypeFinished,
        crypto::Hmac(cs->hash, HkdfExpandLabel(cs->hash, sHs, "finished", {}, hl), transcript.Sum()));
    transcript.Update(fin);
    flight.insert(flight.end(), fin.begin(), fin.end());
    holdOut = false;
    if (Error e = co_await WriteHandshake(flight)) co_return e;
    // Ends with the server's Finished. The application and exporter secrets are bound to this
    // point and not to the client's Finished.
    Bytes th2 = transcript.Sum();
    Bytes master = crypto::HkdfExtract(
        cs->hash, DeriveSecret(cs->hash, hsSecret, "derived", crypto::Digest(cs->hash, {})), Zeros(cs->hash));
    Bytes cAp = DeriveSecret(cs->hash, master, "c ap traffic", th2);
    Bytes sAp = DeriveSecret(cs->hash, master, "s ap traffic", th2);
    exporterSecret = DeriveSecret(cs->hash, master, "exp master", th2);
    // We may send application data from now on, while input stays on the handshake keys until the
    // client's Finished has been checked.
    SetOut13(*cs, sAp);

    auto cfin = co_await ReadHandshake();
    if (!cfin) co_return cfin.Err();
    // The transcript still ends with our own Finished; the client's is added after the check.
    Bytes expected =
        crypto::Hmac(cs->hash, HkdfExpandLabel(cs->hash, cHs, "finished", {}, hl), transcript.Sum());
    // The first 4 bytes are the message type and its 24-bit length; the rest is the hash.
    if ((*cfin)[0] != kTypeFinished || !crypto::ConstantTimeEqual(expected, ByteView(*cfin).subspan(4))) {
        Error failErr = errors::New("tls: invalid client finished hash");
        co_await SendAlert(alertDecryptError);
        co_return failErr;
    }
    // Needed for the resumption secret below, which covers the client's Finished too.
    transcript.Update(*cfin);
    SetIn13(*cs, cAp);
    state.Version = VersionTLS13;
    state.CipherSuite = cs->id;
    state.CurveID = share->Group;
    state.NegotiatedProtocol = alpn;
    state.ServerName = ch.ServerName;
    state.ECHAccepted = echAccepted;
    state.DidResume = resumed.has_value();
    // A resumed session gets a new ticket as well, with a new secret and a full lifetime.
    if (!cfg.SessionTicketKey.empty() && offersPskDhe(ch) && !echAccepted) {
        // The nonce keeps the secrets of several tickets from one connection apart. One ticket is
        // sent here, so a fixed value is enough.
        static constexpr uint8_t kNonce[1] = {0};
        ticketState t;
        t.suite = cs->id;
        t.createdMs = unixMs(Now());
        crypto::RandomBytes({reinterpret_cast<uint8_t*>(&t.ageAdd), sizeof t.ageAdd});
        t.lifetime = kTicketLifetime;
        t.early = quic && cfg.EarlyData;
        t.alpn = alpn;
        // The client derives the same secret from the nonce, so it is not sent in the open; it
        // leaves here just inside the sealed ticket.
        t.psk = HkdfExpandLabel(cs->hash, DeriveSecret(cs->hash, master, "res master", transcript.Sum()),
                                "resumption", kNonce, hl);
        Bytes body;
        wire::Writer w(body);
        w.U32(t.lifetime);
        w.U32(t.ageAdd);
        w.Vec8(kNonce);
        w.Vec16(sealTicket(cfg.SessionTicketKey, t));
        auto exts = w.Open(2);
        if (t.early) {
            // QUIC's only value (RFC 9001 section 4.6.1).
            w.U16(extEarlyData);
            w.U16(4);
            w.U32(0xffffffff);
        }
        w.Close(exts);
        if (Error e = co_await WriteHandshake(HandshakeMsg(kTypeNewSessionTicket, body))) co_return e;
    }
    co_return Error();
}

// 32 bytes, as AES-256 needs. A ticket opens under the key that sealed it, so a new key ends the
// use of earlier tickets.
Bytes NewSessionTicketKey() { return crypto::RandomBytes(32); }

// seen answers whether a binder was used before, and order tells when it may be forgotten. Both
// hold the same entries, so they are changed together under the lock.
struct EarlyDataFilter::Impl {
    using Key = std::array<uint8_t, 16>;  // a binder's first bytes: HMAC output, unforgeable
    struct keyHash {
        size_t operator()(const Key& k) const {
            size_t h;
            // The key is already evenly spread, so its leading bytes serve as the hash. memcpy
            // avoids a misaligned read.
            std::memcpy(&h, k.data(), sizeof h);
            return h;
        }
    };
    std::chrono::milliseconds tolerance;
    // The number of binders remembered at once. 0 admits no early data.
    size_t capacity;
    std::mutex mu;  // guards seen and order
    std::unordered_set<Key, keyHash> seen;
    std::deque<std::pair<SystemTime, Key>> order;  // oldest first
};

EarlyDataFilter::EarlyDataFilter(std::chrono::milliseconds tolerance, size_t capacity)
    : impl_(std::make_unique<Impl>()) {
    impl_->tolerance = tolerance;
    impl_->capacity = capacity;
}
EarlyDataFilter::~EarlyDataFilter() = default;

bool EarlyDataFilter::Admit(ByteView binder, std::chrono::milliseconds clientAge,
                            std::chrono::milliseconds serverAge, SystemTime now) {
    Impl& f = *impl_;
    // Subtracts the smaller from the larger, so a client that seems ahead is judged like one that
    // seems behind.
    const auto skew = clientAge > serverAge ? clientAge - serverAge : serverAge - clientAge;
    if (skew > f.tolerance || binder.size() < sizeof(Impl::Key)) return false;
    Impl::Key k;
    std::memcpy(k.data(), binder.data(), k.size());
    std::lock_guard lock(f.mu);
    // A replayed hello carries the same client age while ours grows. With a tolerance of 10 s, a
    // hello first admitted 10 s ahead stays within it for 20 s more, so a binder must be
    // remembered for twice the tolerance; after that the skew test refuses it.
    while (!f.order.empty() && f.order.front().first + 2 * f.tolerance < now) {
        f.seen.erase(f.order.front().second);
        f.order.pop_front();
    }
    // When full, it refuses new early data instead of forgetting a binder that could still be
    // replayed; the client then just loses its 0-RTT. A failed insert means the binder was seen
    // before.
    if (f.seen.size() >= f.capacity || !f.seen.insert(k).second) return false;
    f.order.emplace_back(now, k);
    return true;
}

Error BuildWebsocketHandshakeState(Conn& conn) {
    // Built once so that there is a layout to edit, and again at the end so that the hello
    // reflects the edit.
    if (Error e = conn.BuildHandshakeState()) return e;
    bool found = false;
    for (auto& e : conn.HelloLayout().Extensions) {
        if (auto* a = dynamic_cast<ALPNExtension*>(e.get())) {
            // The WebSocket upgrade is an HTTP/1.1 mechanism, so h2 must not be offered, or the
            // server could choose it.
            a->AlpnProtocols = {"http/1.1"};
            found = true;
        }
    }
    if (!found)
        conn.HelloLayout().Extensions.push_back(
            std::make_shared<ALPNExtension>(std::vector<std::string>{"http/1.1"}));
    return conn.BuildHandshakeState();
}

Error BuildRemovedX25519MLKEM768HandshakeState(Conn& conn) {
    if (Error e = conn.BuildHandshakeState()) return e;
    for (auto& e : conn.HelloLayout().Extensions) {
        // The group has to leave both lists: TLS 1.3 does not allow a key share for a group that
        // the hello does not list as supported.
        if (auto* c = dynamic_cast<SupportedCurvesExtension*>(e.get())) std::erase(c->Curves, X25519MLKEM768);
        if (auto* k = dynamic_cast<KeyShareExtension*>(e.get())) std::erase(k->Groups, X25519MLKEM768);
    }
    return conn.BuildHandshakeState();
}

}  // namespace core::tls
