// The record layer and the connection object: reading and writing protected records, alerts,
// post-handshake messages, and the constructors.

#include <cstring>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/handshake_internal.h"

namespace core::tls {

namespace {

// Carries TLS 1.2 and 1.3 over a stream, or the TLS 1.3 handshake over QUIC, for callers that just
// read and write. Incoming bytes pass through ReadExact and ReadRecord, or through OpenRecords
// when the caller's buffer can hold a whole TLS 1.3 record; outgoing ones pass through
// WriteRecords. The halves `in` and `out` hold keys and sequence numbers, `rec` holds plaintext
// the reader had no room for, and `ra` holds raw bytes read early. Over QUIC no records are
// formed: ProvideQuic feeds handshake bytes and WaitQuic parks the reader.
const CipherSuiteInfo kSuites[] = {
    {0x1301, crypto::AeadKind::AES128GCM, crypto::Hash::SHA256, true, false},
    {0x1302, crypto::AeadKind::AES256GCM, crypto::Hash::SHA384, true, false},
    {0x1303, crypto::AeadKind::ChaCha20Poly1305, crypto::Hash::SHA256, true, false},
    {0xC02B, crypto::AeadKind::AES128GCM, crypto::Hash::SHA256, false, true},
    {0xC02F, crypto::AeadKind::AES128GCM, crypto::Hash::SHA256, false, false},
    {0xC02C, crypto::AeadKind::AES256GCM, crypto::Hash::SHA384, false, true},
    {0xC030, crypto::AeadKind::AES256GCM, crypto::Hash::SHA384, false, false},
    {0xCCA9, crypto::AeadKind::ChaCha20Poly1305, crypto::Hash::SHA256, false, true},
    {0xCCA8, crypto::AeadKind::ChaCha20Poly1305, crypto::Hash::SHA256, false, false},
};

// ErrNotTLS is for the first record alone; a later one with a bad type or version byte gives
// ErrBadRecord. The sawRecord flag tells the two cases apart.
const Error ErrNotTLS = errors::Sentinel("tls: first record does not look like a TLS handshake");
const Error ErrRecordOverflow = errors::Sentinel("tls: oversized record received");
const Error ErrBadRecord = errors::Sentinel("tls: malformed record");

}  // namespace

const uint8_t kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                       0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                       0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Returns a pointer into the static table, or null for an unknown id. HandlePostHandshake and
// Write dereference the result for the negotiated suite without a check, so a suite has to be in
// kSuites before it may be negotiated.
const CipherSuiteInfo* CipherSuiteByID(uint16_t id) {
    for (const auto& s : kSuites)
        if (s.id == id) return &s;
    return nullptr;
}

// Null means the group is not a hybrid known here. The flag in each row gives the order of the two
// shares: X25519MLKEM768 puts the KEM part first, X25519Kyber768Draft00 the X25519 part. Join and
// Split both follow it.
const HybridGroup* HybridByID(uint16_t group) {
    static const HybridGroup kHybrids[] = {
        {X25519MLKEM768, mlkem::Variant::MlKem, false, "X25519MLKEM768"},
        {X25519Kyber768Draft00, mlkem::Variant::Kyber, true, "X25519Kyber768Draft00"},
    };
    for (const auto& h : kHybrids)
        if (h.id == group) return &h;
    return nullptr;
}

// Join is the inverse of Split; both must use the same order or the peer would read one share as
// the other.
Bytes HybridGroup::Join(ByteView x25519, ByteView kem) const {
    Bytes out;
    out.reserve(x25519.size() + kem.size());
    ByteView first = x25519First ? x25519 : kem, second = x25519First ? kem : x25519;
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// The size must match exactly, since the share carries no inner lengths. With a kemSize of 1184 it
// must be 1216 bytes: X25519 is then bytes 0 to 31 when it comes first, else bytes 1184 to 1215.
// The results are views into `share`, which must outlive them; on false they are left untouched.
bool HybridGroup::Split(ByteView share, size_t kemSize, ByteView& x25519, ByteView& kem) const {
    if (share.size() != kemSize + 32) return false;
    x25519 = x25519First ? share.first(32) : share.subspan(kemSize);
    kem = x25519First ? share.subspan(32) : share.first(kemSize);
    return true;
}

Error AlertErr(uint8_t alert, bool remote) { return errors::Make<AlertError>(alert, remote); }

// Builds the HkdfLabel structure of TLS 1.3 and expands the secret with it. For length 12, label
// "iv" and no context the info is 00 0C, then 08 (6 + 2), then "tls13 iv", then 00 for the empty
// context. The label length has one byte, so a label must stay short enough for 6 more bytes to
// fit.
Bytes HkdfExpandLabel(crypto::Hash h, ByteView secret, std::string_view label, ByteView context,
                      size_t length) {
    Bytes info;
    wire::Writer w(info);
    w.U16(static_cast<uint16_t>(length));
    w.U8(static_cast<uint8_t>(6 + label.size()));
    w.Raw({reinterpret_cast<const uint8_t*>("tls13 "), 6});
    w.Raw({reinterpret_cast<const uint8_t*>(label.data()), label.size()});
    w.Vec8(context);
    return crypto::HkdfExpand(h, secret, info, length);
}

// The caller passes the transcript already hashed, not the messages. The result is as long as the
// hash output, so it can serve as the secret of a further derivation.
Bytes DeriveSecret(crypto::Hash h, ByteView secret, std::string_view label, ByteView transcriptHash) {
    return HkdfExpandLabel(h, secret, label, transcriptHash, crypto::HashSize(h));
}

// The TLS 1.2 PRF: HMAC blocks are chained until there is enough output, then the surplus is cut.
// With SHA-256 and length 48, two blocks give 64 bytes and the last 16 are dropped. Length 0 gives
// an empty result.
Bytes Prf12(crypto::Hash h, ByteView secret, std::string_view label, ByteView seed, size_t length) {
    Bytes labelSeed(label.begin(), label.end());
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    Bytes out;
    Bytes a = crypto::Hmac(h, secret, labelSeed);
    while (out.size() < length) {
        // Each output block hashes the chain value `a` followed by label and seed, while `a`
        // itself advances by hashing alone. Mixing the two up would give correct first bytes and
        // wrong later ones.
        Bytes in = a;
        in.insert(in.end(), labelSeed.begin(), labelSeed.end());
        Bytes block = crypto::Hmac(h, secret, in);
        out.insert(out.end(), block.begin(), block.end());
        a = crypto::Hmac(h, secret, a);
    }
    out.resize(length);
    return out;
}

// Derives key and IV from one traffic secret and restarts the sequence at 0. The secret is kept
// because a key update derives the next one from it. trafficSecret must not be a view of this
// object's own `secret`, which is overwritten before the view is used again.
void HalfConn::Set13(const CipherSuiteInfo& cs, ByteView trafficSecret) {
    version = VersionTLS13;
    hash = cs.hash;
    secret.assign(trafficSecret.begin(), trafficSecret.end());
    aead = crypto::Aead(cs.aead,
                        HkdfExpandLabel(cs.hash, trafficSecret, "key", {}, crypto::AeadKeySize(cs.aead)));
    iv = HkdfExpandLabel(cs.hash, trafficSecret, "iv", {}, 12);
    seq = 0;
    explicitNonce = false;
}

// The key block parts come in ready made, so `hash` and `secret` stay as they were. ivBytes may
// have up to 12 bytes; a shorter salt fills the front of the zeroed IV, and Nonce supplies the
// rest for AES-GCM.
void HalfConn::Set12(const CipherSuiteInfo& cs, ByteView key, ByteView ivBytes) {
    version = VersionTLS12;
    aead = crypto::Aead(cs.aead, key);
    iv.assign(12, 0);
    explicitNonce = cs.aead != crypto::AeadKind::ChaCha20Poly1305;
    std::memcpy(iv.data(), ivBytes.data(), ivBytes.size());
    seq = 0;
}

// With an explicit nonce, bytes 4 to 11 are the sequence number itself; otherwise the number is
// XORed into the IV there. For seq 1 the explicit form ends in 00..01, while the other form flips
// the lowest bit of the IV's last byte. A nonce must not repeat under one key, so callers advance
// seq after each record.
void HalfConn::Nonce(uint8_t* out) const {
    std::memcpy(out, iv.data(), 12);
    if (explicitNonce) {
        for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
        return;
    }
    for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
}

// A clock set in the configuration wins over the system clock. The client and server roles have
// separate configurations, and serverConfig is dereferenced when isClient is false.
SystemTime Conn::Impl::Now() const {
    const ClockFunc& clock = isClient ? config.Time : serverConfig->Time;
    return clock ? clock() : std::chrono::system_clock::now();
}

// Reads one record. Its body goes into `into` when it fits, else into `rec`; the plaintext is then
// at [plainOff, plainOff + plainLen) of whichever holds it (`rec` when recLen != 0 afterwards).
Task<Error> Conn::Impl::ReadRecord(std::span<uint8_t> into, size_t& plainOff, size_t& plainLen,
                                   uint8_t& type) {
    // A failure noted in readErr is final for this method: the stream position or the keys can no
    // longer be relied on, so no further record is attempted.
    if (readErr) co_return readErr;
    auto hr = co_await ReadExact({hdr, 5});
    // A deadline (a caller that waits a while for the peer's first bytes) ends this read only:
    // what came of the record is read again next time.
    if (hr.err && errors::IsTimeout(hr.err)) {
        // The bytes already taken go back in front of `ra`, so the next call starts again at the
        // record's first byte. readErr stays unset, which is what lets reading go on after a
        // timeout.
        KeepReadAhead({hdr, hr.n});
        co_return hr.err;
    }
    if (hr.err) {
        // An end of stream before the first header byte is an ordinary EOF. After 1 to 4 header
        // bytes it is ErrUnexpectedEOF, and other errors pass through unchanged.
        readErr = errors::Is(hr.err, errors::ErrUnexpectedEOF) || errors::Is(hr.err, errors::ErrEOF)
                      ? (hr.n == 0 && errors::Is(hr.err, errors::ErrEOF) ? errors::ErrEOF
                                                                         : errors::ErrUnexpectedEOF)
                      : hr.err;
        co_return readErr;
    }
    type = hdr[0];
    const size_t len = size_t{hdr[3]} << 8 | hdr[4];
    const bool known = type >= kRecordCCS && type <= kRecordApplicationData;
    // The first record gets a stricter test, to tell a peer that speaks something else from a
    // broken TLS peer. A client further demands a handshake or alert record, since a server's
    // first answer can be nothing else.
    if (!sawRecord &&
        (!known || hdr[1] != 3 || (isClient && type != kRecordHandshake && type != kRecordAlert))) {
        readErr = ErrNotTLS;
        co_return readErr;
    }
    sawRecord = true;
    if (!known || hdr[1] != 3) {
        readErr = ErrBadRecord;
        co_return readErr;
    }
    // The limit is checked before the body is read, so a peer's length field cannot make the
    // buffers grow past it. Until TLS 1.2 read keys are set, the TLS 1.3 limit holds, for
    // plaintext records too.
    if (len > (in.version == VersionTLS12 ? kMaxCiphertext12 : kMaxCiphertext13)) {
        co_await SendAlert(alertRecordOverflow);
        readErr = ErrRecordOverflow;
        co_return readErr;
    }
    uint8_t* body;
    // Reading straight into the caller's buffer saves a copy. It needs room for the whole
    // ciphertext, not just for the plaintext. recLen then tells the caller which buffer was used.
    if (len <= into.size()) {
        body = into.data();
        recLen = 0;
    } else {
        if (rec.capacity() < len) {
            // A buffer that is too small goes back to the pool before a larger one is fetched. The
            // old content is not needed, as `rec` has been drained when a new record is read.
            if (rec.capacity()) (void)pool::Put(std::move(rec));
            rec = pool::Get(static_cast<int64_t>(std::max<size_t>(len, 2048)));
        }
        rec.resize(len);
        body = rec.data();
        recLen = len;
    }
    auto br = co_await ReadExact({body, len});
    if (br.err && errors::IsTimeout(br.err)) {
        // The whole record is read again next time.
        Bytes back(hdr, hdr + 5);
        // Header and partial body are joined again, because the next call expects a record to
        // start with its header. recLen is cleared so that the half-read body is not taken for
        // plaintext.
        back.insert(back.end(), body, body + br.n);
        recLen = 0;
        KeepReadAhead(back);
        co_return br.err;
    }
    if (br.err) {
        readErr = errors::Is(br.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : br.err;
        co_return readErr;
    }
    plainOff = 0;
    plainLen = len;
    // Plaintext records: before keys are set, and a middlebox-compatibility ChangeCipherSpec.
    if (in.version == 0 || type == kRecordCCS) co_return Error();
    if (in.version == VersionTLS13) {
        // Once TLS 1.3 keys are set, protected records carry the outer type application data. The
        // shortest valid one has the tag plus one byte for the inner type; anything shorter could
        // not hold that type.
        if (type != kRecordApplicationData || len < crypto::kAeadTagSize + 1) {
            co_await SendAlert(type != kRecordApplicationData ? alertUnexpectedMessage : alertBadRecordMAC);
            readErr =
                AlertErr(type != kRecordApplicationData ? alertUnexpectedMessage : alertBadRecordMAC, false);
            co_return readErr;
        }
        uint8_t nonce[12];
        in.Nonce(nonce);
        // Decrypts in place, with the five header bytes exactly as received as additional data. A
        // change to the header would therefore make the tag check fail.
        if (!in.aead.Open({nonce, 12}, {hdr, 5}, {body, len}, body)) {
            co_await SendAlert(alertBadRecordMAC);
            readErr = AlertErr(alertBadRecordMAC, false);
            co_return readErr;
        }
        // The number advances after a successful open, in step with the sender's count. One step
        // too many or too few and no later record would open.
        ++in.seq;
        // Padding is zero bytes after the inner type. With len 40 and a 16-byte tag, n starts at
        // 24; three zero bytes bring it to 21, so the type is body[20] and the plaintext is 20
        // bytes long.
        size_t n = len - crypto::kAeadTagSize;
        while (n > 0 && body[n - 1] == 0) --n;  // padding
        // Nothing but zeros means there is no inner type, which TLS 1.3 answers with
        // unexpected_message.
        if (n == 0) {
            co_await SendAlert(alertUnexpectedMessage);
            readErr = AlertErr(alertUnexpectedMessage, false);
            co_return readErr;
        }
        // The real type replaces the outer one here, so from now on callers see handshake, alert
        // or application data.
        type = body[n - 1];
        plainLen = n - 1;
        if (plainLen > kMaxPlaintext) {
            co_await SendAlert(alertRecordOverflow);
            readErr = ErrRecordOverflow;
            co_return readErr;
        }
        co_return Error();
    }
    // TLS 1.2 AEAD: explicit nonce (AES-GCM) and the sequence number in the additional data.
    const size_t explicitLen = in.explicitNonce ? 8 : 0;
    // Checked first because the subtraction for n below is unsigned and would wrap for a shorter
    // record.
    if (len < explicitLen + crypto::kAeadTagSize) {
        co_await SendAlert(alertBadRecordMAC);
        readErr = AlertErr(alertBadRecordMAC, false);
        co_return readErr;
    }
    uint8_t nonce[12];
    in.Nonce(nonce);
    // The sender's eight explicit bytes replace those made from the local counter, as a peer is
    // free to choose them in another way. The additional data still uses the local counter, which
    // keeps the record order protected.
    if (explicitLen) std::memcpy(nonce + 4, body, 8);
    // The additional data holds the plaintext length, not the one in the header. For len 1000 with
    // AES-GCM, n is 1000 - 8 - 16 = 976, so aad[11] is 3 and aad[12] is 208.
    const size_t n = len - explicitLen - crypto::kAeadTagSize;
    uint8_t aad[13];
    for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(in.seq >> (56 - 8 * i));
    aad[8] = type;
    aad[9] = hdr[1];
    aad[10] = hdr[2];
    aad[11] = static_cast<uint8_t>(n >> 8);
    aad[12] = static_cast<uint8_t>(n);
    if (!in.aead.Open({nonce, 12}, {aad, 13}, {body + explicitLen, len - explicitLen}, body + explicitLen)) {
        co_await SendAlert(alertBadRecordMAC);
        readErr = AlertErr(alertBadRecordMAC, false);
        co_return readErr;
    }
    ++in.seq;
    // The explicit nonce still stands in front of the plaintext, so callers must add this offset,
    // 8 for AES-GCM and 0 otherwise.
    plainOff = explicitLen;
    plainLen = n;
    co_return Error();
}

// Returns one whole message with its 4-byte header, gathered in hsBuf. Messages and records need
// not line up: a record may hold several messages, or a message may span records, so the buffer is
// tried first and more input is fetched only when it falls short.
Task<Result<Bytes>> Conn::Impl::ReadHandshake() {
    for (;;) {
        // Checked on each turn because AbortQuic wakes the waiter without giving it any data.
        if (quic && quicErr) co_return quicErr;
        if (hsBuf.size() >= 4) {
            // The header is one type byte and a 24-bit length. For 01 00 02 00 the length is 512,
            // and the message is complete once hsBuf holds 516 bytes.
            size_t n = size_t{hsBuf[1]} << 16 | size_t{hsBuf[2]} << 8 | hsBuf[3];
            if (n > kMaxHandshakeMessage) {
                co_await SendAlert(alertDecodeError);
                co_return errors::New("tls: handshake message too large");
            }
            if (hsBuf.size() >= 4 + n) {
                Bytes msg(hsBuf.begin(), hsBuf.begin() + 4 + static_cast<long>(n));
                hsBuf.erase(hsBuf.begin(), hsBuf.begin() + 4 + static_cast<long>(n));
                co_return msg;
            }
        }
        if (quic) {
            co_await WaitQuic();
            continue;
        }
        uint8_t type;
        size_t off = 0, len = 0;
        Bytes scratch(kMaxCiphertext12);
        Error err = co_await ReadRecord(scratch, off, len, type);
        if (err) co_return err;
        // recLen decides where the record lies and has to be read before it is cleared. Clearing
        // it keeps Conn::Read from handing out handshake bytes as application data.
        const uint8_t* data = (recLen ? rec.data() : scratch.data()) + off;
        recLen = 0;
        switch (type) {
            case kRecordHandshake:
                hsBuf.insert(hsBuf.end(), data, data + len);
                break;
            case kRecordCCS:
                // The record must be the single byte 1. It may not fall in the middle of a
                // handshake message, or one message would be read partly under the old keys and
                // partly under the new.
                if (len != 1 || data[0] != 1 || !hsBuf.empty()) {
                    co_await SendAlert(alertUnexpectedMessage);
                    co_return AlertErr(alertUnexpectedMessage, false);
                }
                // TLS 1.2 switches to the read keys here; TLS 1.3 ignores it.
                if (pendingRead12) {
                    // pendingRead12 holds the key and the IV in that order. It is used up here, so
                    // a second ChangeCipherSpec under TLS 1.2 ends in the branch below.
                    in.Set12(*suite, pendingRead12->first, pendingRead12->second);
                    pendingRead12.reset();
                } else if (state.Version == VersionTLS12) {
                    co_await SendAlert(alertUnexpectedMessage);
                    co_return AlertErr(alertUnexpectedMessage, false);
                }
                break;
            case kRecordAlert:
                // The level in data[0] is not looked at: close_notify becomes EOF, and any other
                // alert becomes an error marked as coming from the peer. No alert is sent in
                // answer.
                if (len != 2) co_return AlertErr(alertDecodeError, false);
                if (data[1] == alertCloseNotify) co_return errors::ErrEOF;
                co_return AlertErr(data[1], true);
            default:
                co_await SendAlert(alertUnexpectedMessage);
                co_return AlertErr(alertUnexpectedMessage, false);
        }
    }
}

// Over QUIC the keys also go to the QUIC library. The read level moves from Initial to Handshake
// on the first call and to Application on the second. A failure cannot be returned here, so it
// goes into quicErr, where the first error is kept and ReadHandshake finds it.
void Conn::Impl::SetIn13(const CipherSuiteInfo& cs, ByteView secret) {
    in.Set13(cs, secret);
    if (!quic) return;
    quicRead = quicRead == quic::CryptoLevel::Initial ? quic::CryptoLevel::Handshake : quic::CryptoLevel::Application;
    if (Error err = quic->SetReadSecret(quicRead, cs.id, secret); err && !quicErr) quicErr = err;
}

// The write level moves separately from the read level, because the two directions change keys at
// different moments of the handshake.
void Conn::Impl::SetOut13(const CipherSuiteInfo& cs, ByteView secret) {
    out.Set13(cs, secret);
    if (!quic) return;
    quicWrite =
        quicWrite == quic::CryptoLevel::Initial ? quic::CryptoLevel::Handshake : quic::CryptoLevel::Application;
    if (Error err = quic->SetWriteSecret(quicWrite, cs.id, secret); err && !quicErr) quicErr = err;
}

// Entry point for bytes from QUIC CRYPTO frames. Before the end of the handshake they feed hsBuf
// and wake ReadHandshake; at the application level they are parsed here directly, as no handshake
// coroutine is waiting any more.
Error Conn::Impl::ProvideQuic(quic::CryptoLevel level, ByteView data) {
    if (quicErr) return quicErr;
    // After the handshake the application level carries tickets only (RFC 9001 section 4.1.3).
    if (level == quic::CryptoLevel::Application) {
        // Tickets that could not be used are dropped without being parsed, and the caller sees
        // success. Without a resumption secret no PSK could be derived from them.
        if (!isClient || resumptionSecret.empty() || config.SessionTicketsDisabled ||
            !config.ClientSessionCache)
            return Error();
        // Bounds what a peer can make this side hold: the largest allowed message plus its 4-byte
        // header.
        if (quicTickets.size() + data.size() > kMaxHandshakeMessage + 4)
            return errors::New("tls: ticket too large");
        quicTickets.insert(quicTickets.end(), data.begin(), data.end());
        // A call may bring part of a ticket or several at once. Whole messages are cut off the
        // front, and the rest waits for the next call.
        while (quicTickets.size() >= 4) {
            const size_t n = size_t{quicTickets[1]} << 16 | size_t{quicTickets[2]} << 8 | quicTickets[3];
            if (quicTickets.size() < 4 + n) break;
            Bytes msg(quicTickets.begin(), quicTickets.begin() + 4 + static_cast<long>(n));
            quicTickets.erase(quicTickets.begin(), quicTickets.begin() + 4 + static_cast<long>(n));
            if (msg[0] != kTypeNewSessionTicket) return AlertErr(alertUnexpectedMessage, false);
            if (Error err = HandlePostHandshake(msg)) return err;
        }
        return Error();
    }
    // Data must belong to the level whose read keys were installed last. This stops bytes sent
    // under weaker, earlier keys from joining a later part of the handshake.
    if (level != quicRead) {
        AbortQuic(AlertErr(alertUnexpectedMessage, false));
        quicAlert = alertUnexpectedMessage;
        return quicErr;
    }
    if (hsBuf.size() + data.size() > kMaxHandshakeMessage + 4) {
        AbortQuic(errors::New("tls: handshake message too large"));
        quicAlert = alertDecodeError;
        return quicErr;
    }
    hsBuf.insert(hsBuf.end(), data.begin(), data.end());
    if (quicWaiter) {
        // The callback is moved out and the field cleared before the call, because the resumed
        // coroutine may wait again and store a new callback, which clearing afterwards would
        // erase.
        auto resume = std::move(quicWaiter);
        quicWaiter = nullptr;
        resume();
    }
    return Error();
}

// Ends a QUIC handshake from outside. The first error wins, and it is set before the waiter is
// resumed, so that ReadHandshake sees it at the top of its loop.
void Conn::Impl::AbortQuic(Error err) {
    if (!quicErr) quicErr = std::move(err);
    if (quicWaiter) {
        auto resume = std::move(quicWaiter);
        quicWaiter = nullptr;
        resume();
    }
}

// Resumed by ProvideQuic on the thread that calls it, so the keys the bytes lead to are in place
// before the QUIC library reads the next packet.
Task<void> Conn::Impl::WaitQuic() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<runtime::Executor>&, void()>(
        [this](auto handler) {
            // The completion handler may be movable only, while a stored callback may need
            // copying; the shared_ptr makes the closure copyable. The field holds one waiter, so
            // one coroutine at a time may wait here.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            quicWaiter = [h] { std::move(*h)(); };
        },
        boost::asio::use_awaitable_t<runtime::Executor>());
}

// Splits `data` into records, protects them with `out` and sends them, or hands handshake bytes to
// QUIC. Calls must not overlap: each record takes the next sequence number, and records have to
// reach the wire in that order.
Task<Error> Conn::Impl::WriteRecords(uint8_t type, ByteView data) {
    if (quic) {
        if (quicErr) co_return quicErr;
        // QUIC does not use ChangeCipherSpec, so the record is dropped without an error and the
        // handshake code need not treat QUIC specially.
        if (type == kRecordCCS) co_return Error();
        if (type == kRecordAlert) {
            // QUIC reports alerts through its own connection close, so just the code is noted, and
            // the first one is kept. The level byte is dropped.
            if (data.size() == 2 && !quicAlert) quicAlert = data[1];
            co_return Error();
        }
        if (type != kRecordHandshake) co_return errors::New("tls: no records over QUIC");
        quicWrote = true;
        if (Error err = quic->WriteHandshake(quicWrite, data)) {
            quicErr = err;
            co_return err;
        }
        co_return Error();
    }
    // Up to three full records go out in one write.
    constexpr size_t kPerWrite = 3;
    // The worst case per record: header, TLS 1.2 explicit nonce, TLS 1.3 inner type and tag. No
    // record uses all of it, so the buffer has a little to spare.
    constexpr size_t kOverhead = 5 + 8 + 1 + crypto::kAeadTagSize;
    size_t done = 0;
    do {
        size_t chunk = std::min(data.size() - done, kPerWrite * kMaxPlaintext);
        // Rounds up: 2 * kMaxPlaintext + 1 bytes make three records, the last with one byte. Empty
        // data still makes one record, which is why the outer loop tests its condition at the end.
        size_t records = std::max<size_t>(1, (chunk + kMaxPlaintext - 1) / kMaxPlaintext);
        pool::Bytes buf = pool::Get(static_cast<int64_t>(chunk + records * kOverhead));
        size_t w = 0;
        for (size_t r = 0; r < records; ++r) {
            size_t n = std::min(kMaxPlaintext, chunk - r * kMaxPlaintext);
            const uint8_t* src = data.data() + done + r * kMaxPlaintext;
            uint8_t* h = buf.data() + w;
            // TLS 1.3 hides the true type: the header says application data, and the type follows
            // the plaintext inside the encrypted part.
            h[0] = out.version == VersionTLS13 ? uint8_t{kRecordApplicationData} : type;
            h[1] = 3;
            // The first hello goes out as TLS 1.0, as browsers send it.
            h[2] = out.version == 0 && sendingFirstHello ? 1 : 3;
            uint8_t* body = h + 5;
            size_t bodyLen;
            if (out.version == 0) {
                std::memcpy(body, src, n);
                bodyLen = n;
            } else if (out.version == VersionTLS13) {
                std::memmove(body, src, n);
                body[n] = type;
                bodyLen = n + 1 + crypto::kAeadTagSize;
                // The length goes into the header before sealing, because the five header bytes
                // are the additional data. It counts the inner type and the tag, as the peer will
                // check it that way.
                h[3] = static_cast<uint8_t>(bodyLen >> 8);
                h[4] = static_cast<uint8_t>(bodyLen);
                uint8_t nonce[12];
                out.Nonce(nonce);
                out.aead.Seal({nonce, 12}, {h, 5}, {body, n + 1}, body);
                ++out.seq;
            } else {
                const size_t explicitLen = out.explicitNonce ? 8 : 0;
                uint8_t nonce[12];
                out.Nonce(nonce);
                // The explicit part must be sent along for AES-GCM, since the peer builds its
                // nonce from it. It stands before the ciphertext and is not encrypted.
                if (explicitLen) std::memcpy(body, nonce + 4, 8);
                std::memmove(body + explicitLen, src, n);
                uint8_t aad[13];
                for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(out.seq >> (56 - 8 * i));
                // These 13 bytes mirror what ReadRecord builds on the other side: sequence number,
                // type, version 3.3 and the plaintext length without explicit nonce and tag.
                aad[8] = type;
                aad[9] = 3;
                aad[10] = 3;
                aad[11] = static_cast<uint8_t>(n >> 8);
                aad[12] = static_cast<uint8_t>(n);
                out.aead.Seal({nonce, 12}, {aad, 13}, {body + explicitLen, n}, body + explicitLen);
                ++out.seq;
                bodyLen = explicitLen + n + crypto::kAeadTagSize;
            }
            h[3] = static_cast<uint8_t>(bodyLen >> 8);
            h[4] = static_cast<uint8_t>(bodyLen);
            w += 5 + bodyLen;
        }
        // Handshake flights are held and go out in one write, so that no record waits for the
        // acknowledgement of the one before it.
        if (holdOut || !heldOut.empty()) {
            // The second condition above matters when holding has ended: the new records must go
            // behind those already held, since their sequence numbers are higher.
            heldOut.insert(heldOut.end(), buf.data(), buf.data() + w);
            (void)pool::Put(std::move(buf));
            if (!holdOut) {
                // The bytes move into a local that lives in the coroutine until the write is done,
                // so heldOut is free for new data meanwhile. The clear puts the moved-from buffer
                // into a known empty state.
                Bytes flight = std::move(heldOut);
                heldOut.clear();
                auto wr = co_await conn->Write(flight);
                if (wr.err) co_return wr.err;
            }
        } else {
            auto wr = co_await conn->Write({buf.data(), w});
            (void)pool::Put(std::move(buf));
            if (wr.err) co_return wr.err;
        }
        done += chunk;
    } while (done < data.size());
    co_return Error();
}

// Best effort: there is no result, and a failed write goes unreported, because callers already
// have the error that led to the alert.
Task<void> Conn::Impl::SendAlert(uint8_t alert) {
    // Does not wait for the lock, so a reader that found an error is not stuck behind a writer
    // blocked on the same peer. If a write is under way, the alert is left out.
    if (!writeMu.TryLock()) co_return;
    holdOut = false;  // an alert goes out with whatever was held
    // The first byte is the level: 1, warning, for close_notify and 2, fatal, for the rest.
    uint8_t body[2] = {static_cast<uint8_t>(alert == alertCloseNotify ? 1 : 2), alert};
    (void)co_await WriteRecords(kRecordAlert, {body, 2});
    writeMu.Unlock();
}

Task<Error> Conn::Impl::Fail(uint8_t alert, Error err) {
    co_await SendAlert(alert);
    co_return err;
}

// Handles one whole message that arrives after the handshake: KeyUpdate from either side or
// NewSessionTicket to a client. It is not a coroutine and sends nothing itself; alerts come back
// as AlertError and a key update reply is left to Write.
Error Conn::Impl::HandlePostHandshake(ByteView msg) {
    if (state.Version != VersionTLS13) return AlertErr(alertUnexpectedMessage, false);
    wire::Reader r(msg);
    uint8_t t;
    wire::Reader body;
    if (!r.U8(t) || !r.Vec24(body)) return AlertErr(alertDecodeError, false);
    if (t == kTypeKeyUpdate) {
        uint8_t req;
        // The body is exactly one byte, 0 or 1. Anything else is a decoding error.
        if (!body.U8(req) || !body.Empty() || req > 1) return AlertErr(alertDecodeError, false);
        const CipherSuiteInfo* cs = CipherSuiteByID(state.CipherSuite);
        // The next secret comes from the current one, and Set13 restarts the sequence at 0. The
        // sender uses the new keys from its very next record, so this must happen before another
        // record is opened.
        in.Set13(*cs, HkdfExpandLabel(in.hash, in.secret, "traffic upd", {}, crypto::HashSize(in.hash)));
        // The reply needs writeMu and a write, so Write sends it before its next data. Several
        // requests before that write are met by a single reply.
        if (req == 1) keyUpdatePending = true;
        return Error();
    }
    if (t == kTypeNewSessionTicket && isClient) {
        uint32_t lifetime, ageAdd;
        ByteView nonce, ticket;
        wire::Reader exts;
        // The whole message is parsed before the configuration is consulted, so a malformed ticket
        // is an error even for a client that does not keep tickets.
        if (!body.U32(lifetime) || !body.U32(ageAdd) || !body.Vec8(nonce) || !body.Vec16(ticket) ||
            ticket.empty() || !body.Vec16(exts) || !body.Empty())
            return AlertErr(alertDecodeError, false);
        uint32_t maxEarlyData = 0;
        while (!exts.Empty()) {
            uint16_t et;
            wire::Reader d;
            if (!exts.U16(et) || !exts.Vec16(d)) return AlertErr(alertDecodeError, false);
            // Unknown extensions are skipped. For early data the value must be exactly four bytes;
            // without the extension maxEarlyData stays 0.
            if (et == extEarlyData && (!d.U32(maxEarlyData) || !d.Empty()))
                return AlertErr(alertDecodeError, false);
        }
        // A lifetime of 0 tells the client to discard the ticket at once.
        if (config.SessionTicketsDisabled || !config.ClientSessionCache || lifetime == 0) return Error();
        auto s = std::make_shared<ClientSessionState>();
        s->cipherSuite = state.CipherSuite;
        s->ticket.assign(ticket.begin(), ticket.end());
        // The ticket's nonce enters the derivation, so several tickets from one connection lead to
        // different PSKs although they share resumptionSecret.
        s->psk =
            HkdfExpandLabel(suiteHash, resumptionSecret, "resumption", nonce, crypto::HashSize(suiteHash));
        s->ageAdd = ageAdd;
        // TLS 1.3 allows at most seven days, 604800 seconds. A server that names more, say
        // 1000000, is cut down to that.
        s->lifetime = std::min<uint32_t>(lifetime, 7 * 24 * 3600);
        s->received = Now();
        s->peerCertificates = state.PeerCertificates;
        s->alpn = state.NegotiatedProtocol;
        s->maxEarlyData = maxEarlyData;
        s->quicParams = quicPeerParams;
        // The cache keeps one entry per server name, so of several tickets the last to arrive
        // remains.
        config.ClientSessionCache->Put(config.ServerName, std::move(s));
        return Error();
    }
    return AlertErr(alertUnexpectedMessage, false);
}

// Derives keying material that both ends can compute. TLS 1.2 runs the PRF over the master secret;
// TLS 1.3 goes from the exporter secret through the label to the hashed context. Without the
// needed secret it returns an error.
Result<Bytes> Conn::Impl::Export(std::string_view label, ByteView context, size_t length) const {
    if (state.Version == VersionTLS12 && !master12.empty()) {
        Bytes seed = clientRandom;
        // The order is fixed: client random, server random, context length in two bytes, context.
        // The peer must hash the same bytes to arrive at the same key.
        seed.insert(seed.end(), serverRandom.begin(), serverRandom.end());
        seed.push_back(static_cast<uint8_t>(context.size() >> 8));
        seed.push_back(static_cast<uint8_t>(context.size()));
        seed.insert(seed.end(), context.begin(), context.end());
        return Prf12(suiteHash, master12, label, seed, length);
    }
    if (exporterSecret.empty()) return errors::New("crypto/tls: ExportKeyingMaterial is unavailable");
    // The first step uses the hash of an empty string as its transcript; the caller's context
    // comes in at the second step.
    Bytes empty = crypto::Digest(suiteHash, {});
    Bytes secret = DeriveSecret(suiteHash, exporterSecret, label, empty);
    Bytes ctxHash = crypto::Digest(suiteHash, context);
    return HkdfExpandLabel(suiteHash, secret, "exporter", ctxHash, length);
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Pooled buffers are given back here if a connection ends with unread data. A capacity of 0 means
// there is nothing to return.
Conn::~Conn() {
    if (impl_->rec.capacity()) (void)pool::Put(std::move(impl_->rec));
    if (impl_->ra.capacity()) (void)pool::Put(std::move(impl_->ra));
}

// Runs the handshake once. Concurrent callers wait on handshakeMu and then get the stored result,
// whether success or failure, so a failed handshake is not tried again. The context of the first
// caller is the one that governs the run.
Task<Error> Conn::Handshake(runtime::ContextPtr ctx) {
    Impl& s = *impl_;
    auto guard = co_await runtime::Acquire(s.handshakeMu);
    if (s.handshakeStarted) co_return s.handshakeErr;
    s.handshakeStarted = true;
    // Named first: GCC 12 mishandles a temporary task from ?: inside a co_await.
    Task<Error> run = s.isClient ? s.ClientHandshake() : s.ServerHandshake();
    Error err = co_await stdtls::UnderContext(ctx, s.conn, std::move(run));
    s.handshakeErr = err;
    s.handshakeDone = !err;
    s.state.HandshakeComplete = !err;
    co_return err;
}

// Returns a copy of the state. The exporter is added once the handshake is done, as its secrets do
// not exist earlier.
ConnectionState Conn::State() const {
    ConnectionState st = impl_->state;
    if (impl_->handshakeDone) {
        // A weak pointer lets a caller keep the state for long without keeping the connection
        // alive. The exporter then returns an error once the connection is gone.
        std::weak_ptr<const Conn> weak = weak_from_this();
        st.ExportKeyingMaterial = [weak](std::string_view label, ByteView context,
                                         size_t length) -> Result<Bytes> {
            auto self = weak.lock();
            if (!self) return errors::New("crypto/tls: connection is gone");
            return self->impl_->Export(label, context, length);
        };
    }
    return st;
}

// Fills dst from read-ahead first and from the connection for the rest. The count in the result
// includes both parts, and on a timeout ReadRecord needs it to put back exactly what was taken.
Task<net::IoResult> Conn::Impl::ReadExact(std::span<uint8_t> dst) {
    size_t got = 0;
    if (raLen) {
        got = std::min(dst.size(), raLen);
        std::memcpy(dst.data(), ra.data() + raOff, got);
        raOff += got;
        raLen -= got;
        if (!raLen) (void)pool::Put(std::move(ra));
    }
    if (got == dst.size()) co_return net::IoResult{got, Error()};
    auto r = co_await net::ReadFull(*conn, dst.subspan(got));
    // A stream that ends inside what was partly served from read-ahead ends unexpectedly.
    if (got && errors::Is(r.err, errors::ErrEOF)) r.err = errors::ErrUnexpectedEOF;
    co_return net::IoResult{got + r.n, r.err};
}

// Deals with a decrypted record that is not application data. It cannot wait, so an alert to send
// is passed out through `alert`, which is left alone when there is none. This lets both the
// waiting and the non-waiting read paths share it.
Error Conn::Impl::ProcessRecord(uint8_t type, ByteView data, uint8_t& alert) {
    if (type == kRecordAlert) {
        // An orderly close sets eof and not readErr, so later reads can tell the end of data from
        // a failure.
        if (data.size() == 2 && data[1] == alertCloseNotify) {
            eof = true;
            return errors::ErrEOF;
        }
        readErr = data.size() == 2 ? AlertErr(data[1], true) : AlertErr(alertDecodeError, false);
        return readErr;
    }
    if (type != kRecordHandshake) {
        alert = alertUnexpectedMessage;
        readErr = AlertErr(alertUnexpectedMessage, false);
        return readErr;
    }
    // Post-handshake messages may span records as well, so an incomplete one stays in hsBuf until
    // the next handshake record.
    hsBuf.insert(hsBuf.end(), data.begin(), data.end());
    while (hsBuf.size() >= 4) {
        size_t n = size_t{hsBuf[1]} << 16 | size_t{hsBuf[2]} << 8 | hsBuf[3];
        if (n > kMaxHandshakeMessage) {
            readErr = AlertErr(alertDecodeError, false);
            return readErr;
        }
        if (hsBuf.size() < 4 + n) break;
        Bytes msg(hsBuf.begin(), hsBuf.begin() + 4 + static_cast<long>(n));
        hsBuf.erase(hsBuf.begin(), hsBuf.begin() + 4 + static_cast<long>(n));
        if (Error perr = HandlePostHandshake(msg)) {
            if (auto* a = errors::As<AlertError>(perr)) alert = a->Alert();
            readErr = perr;
            return perr;
        }
    }
    return Error();
}

Task<Error> Conn::Impl::HandleRecord(uint8_t type, ByteView data) {
    uint8_t alert = 0;
    Error err = ProcessRecord(type, data, alert);
    if (alert) co_await SendAlert(alert);
    co_return err;
}

// TLS 1.3 into a buffer that holds a whole record: one read takes whatever has arrived, every
// complete record in it is opened in place and its plaintext moved to the front, and a partial
// record at the end waits in `ra` for the next call.
void Conn::Impl::KeepReadAhead(ByteView b) {
    if (b.empty()) return;
    // A new buffer is built because `b` goes in front of what is still unread; the old one is
    // returned after its bytes were copied. With 5 bytes in `b` and 100 waiting, raLen becomes
    // 105.
    pool::Bytes next = pool::Get(static_cast<int64_t>(b.size() + raLen));
    std::memcpy(next.data(), b.data(), b.size());
    if (raLen) std::memcpy(next.data() + b.size(), ra.data() + raOff, raLen);
    if (ra.capacity()) (void)pool::Put(std::move(ra));
    ra = std::move(next);
    raOff = 0;
    raLen += b.size();
}

size_t Conn::Impl::TakeReadAhead(std::span<uint8_t> p) {
    if (!raLen) return 0;
    const size_t have = raLen;
    std::memcpy(p.data(), ra.data() + raOff, raLen);
    raLen = 0;
    (void)pool::Put(std::move(ra));
    return have;
}

// Tells whether a read could proceed without new input. An application data record has to be there
// in full: a length field of 00 20 needs 5 + 32 = 37 bytes. Another type counts as soon as its
// header is present, because the record path takes over.
bool Conn::Impl::RecordWaiting() const {
    if (raLen < 5) return false;
    const uint8_t* h = ra.data() + raOff;
    return h[0] != kRecordApplicationData || raLen >= 5 + (size_t{h[3]} << 8 | h[4]);
}

// Works on p as three zones: plaintext up to `out`, spent bytes up to `pos`, and unopened input up
// to `have`. Plaintext is shorter than its record, so `out` cannot overtake `pos`. Returns without
// an error when the next record is incomplete or is not one for this path.
Error Conn::Impl::OpenRecords(std::span<uint8_t> p, size_t have, size_t& pos, size_t& out, uint8_t& alert) {
    while (have - pos >= 5) {
        uint8_t* h = p.data() + pos;
        const size_t len = size_t{h[3]} << 8 | h[4];
        if (h[0] != kRecordApplicationData || h[1] != 3 || len > kMaxCiphertext13 ||
            len < crypto::kAeadTagSize + 1) {
            // Let the record path report it.
            return Error();
        }
        if (have - pos < 5 + len) return Error();
        uint8_t* body = h + 5;
        uint8_t nonce[12];
        in.Nonce(nonce);
        if (!in.aead.Open({nonce, 12}, {h, 5}, {body, len}, body)) {
            alert = alertBadRecordMAC;
            readErr = AlertErr(alertBadRecordMAC, false);
            return readErr;
        }
        ++in.seq;
        size_t n = len - crypto::kAeadTagSize;
        while (n > 0 && body[n - 1] == 0) --n;
        // As in ReadRecord, a record without an inner type and one with too much plaintext are
        // refused, each with its own alert.
        if (n == 0 || n - 1 > kMaxPlaintext) {
            alert = n == 0 ? alertUnexpectedMessage : alertRecordOverflow;
            readErr = AlertErr(alert, false);
            return readErr;
        }
        const uint8_t type = body[n - 1];
        // Moves past the record before its content is handled, so that KeepRest does not store an
        // already opened record again.
        pos += 5 + len;
        if (type == kRecordApplicationData) {
            // The source and target may overlap, since the plaintext slides towards the front of
            // the same buffer; memcpy would not do.
            std::memmove(p.data() + out, body, n - 1);
            out += n - 1;
            continue;
        }
        Bytes copy(body, body + n - 1);
        // May switch `in` to new keys on a KeyUpdate. The next turn of the loop then opens the
        // following record with them, which is why records are opened strictly one after another.
        if (Error err = ProcessRecord(type, copy, alert)) return err;
    }
    return Error();
}

// Decides whether the caller returns now. True means there is plaintext, an error, the end, or a
// record of another type at the front; the unopened bytes are then saved in `ra`. False means more
// input is needed.
bool Conn::Impl::KeepRest(std::span<uint8_t> p, size_t& have, size_t& pos, size_t out, bool failed) {
    if (!out && !failed && !(have - pos >= 5 && p[pos] != kRecordApplicationData) && !readErr && !eof) {
        if (pos) {
            // An unfinished record is moved to the front so that the next read can append to it
            // and find enough room for the rest.
            std::memmove(p.data(), p.data() + pos, have - pos);
            have -= pos;
            pos = 0;
        }
        return false;
    }
    // Must be done before returning, because the caller of Read owns p and will overwrite these
    // bytes. The earlier content of `ra` was already taken by TakeReadAhead.
    if (have > pos) {
        raLen = have - pos;
        raOff = 0;
        ra = pool::Get(static_cast<int64_t>(raLen));
        std::memcpy(ra.data(), p.data() + pos, raLen);
    }
    return true;
}

net::IoResult Conn::Impl::InputEnded(Error err, size_t have) {
    // A stream that ends inside a record ends unexpectedly.
    readErr = have && errors::Is(err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : err;
    return net::IoResult{0, readErr};
}

Task<net::IoResult> Conn::Impl::ReadAhead(std::span<uint8_t> p) {
    size_t have = TakeReadAhead(p), pos = 0, out = 0;
    for (;;) {
        uint8_t alert = 0;
        Error err = OpenRecords(p, have, pos, out, alert);
        if (alert) co_await SendAlert(alert);
        // With data before it, the data first; the error comes with the next read.
        if (err && !out) co_return net::IoResult{0, err};
        if (KeepRest(p, have, pos, out, bool(err))) {
            // Plaintext goes out without the error; that one stays in readErr or eof and is
            // returned by a later call.
            if (out || readErr || eof)
                co_return net::IoResult{out, out ? Error() : (readErr ? readErr : errors::ErrEOF)};
            co_return net::IoResult{0, Error()};  // the record path takes it from here
        }
        auto r = co_await conn->Read(p.subspan(have));
        // Bytes that come together with an error are counted and opened first; the loop ends on an
        // error only when no bytes came with it.
        have += r.n;
        if (r.err && !r.n && errors::IsTimeout(r.err)) {
            // A timeout is no failure of the connection, so the partial record is kept for the
            // next call and readErr stays unset.
            KeepReadAhead(p.first(have));
            co_return net::IoResult{0, r.err};
        }
        if (r.err && !r.n) co_return InputEnded(r.err, have);
    }
}

// The same without waiting: what the records that have arrived hold. Whatever needs a write (an
// alert) or the record path is left to Read, which the caller is sent to with ErrUnsupported.
net::IoResult Conn::Impl::TryReadAhead(std::span<uint8_t> p) {
    size_t have = TakeReadAhead(p), pos = 0, out = 0;
    for (;;) {
        uint8_t alert = 0;
        Error err = OpenRecords(p, have, pos, out, alert);
        // Sending could block, so the alert is stored and the next Read sends it.
        if (alert) alertPending = alert;
        if (KeepRest(p, have, pos, out, bool(err))) {
            if (out) return net::IoResult{out, Error()};
            // ErrUnsupported sends the caller to Read, which can send the pending alert or read a
            // record of another type in the ordinary way.
            if (alertPending || !(readErr || eof)) return net::IoResult{0, net::ErrUnsupported};
            return net::IoResult{0, readErr ? readErr : errors::ErrEOF};
        }
        net::IoResult r = conn->TryRead(p.subspan(have));
        have += r.n;
        if (r.err && !r.n) {
            if (errors::Is(r.err, net::ErrWouldBlock) || errors::Is(r.err, net::ErrUnsupported) ||
                errors::IsTimeout(r.err)) {
                // Nothing is lost when the input runs dry: the partial record goes back to `ra`,
                // where both Read and TryRead look first.
                KeepReadAhead(p.first(have));
                return net::IoResult{0, r.err};
            }
            return InputEnded(r.err, have);
        }
    }
}

// Serves data in a fixed order: leftover plaintext, a pending alert, the stored end or error, then
// new records. Records that bring no application data, such as tickets, are handled inside the
// loop, so the caller does not see an empty read for them.
Task<net::IoResult> Conn::Read(std::span<uint8_t> p) {
    Impl& s = *impl_;
    if (!s.handshakeDone) {
        Error err = co_await Handshake();
        if (err) co_return net::IoResult{0, err};
    }
    for (;;) {
        if (s.recLen) {
            size_t n = std::min(p.size(), s.recLen);
            std::memcpy(p.data(), s.rec.data() + s.recOff, n);
            s.recOff += n;
            s.recLen -= n;
            // An idle connection keeps no payload buffer.
            if (!s.recLen) (void)pool::Put(std::move(s.rec));
            co_return net::IoResult{n, Error()};
        }
        // exchange clears the field before the send suspends, so the alert cannot go out twice.
        if (s.alertPending) co_await s.SendAlert(std::exchange(s.alertPending, uint8_t{0}));
        if (s.eof) co_return net::IoResult{0, errors::ErrEOF};
        if (s.readErr) co_return net::IoResult{0, s.readErr};
        if (p.empty()) co_return net::IoResult{};
        // ReadAhead needs room for at least one record of the largest size including its header,
        // or a record might never fit. Smaller buffers take the path through ReadRecord and `rec`.
        if (s.in.version == VersionTLS13 && p.size() >= 5 + kMaxCiphertext13) {
            auto r = co_await s.ReadAhead(p);
            // Neither bytes nor an error means ReadAhead left a record for the ordinary path, so
            // control falls through to ReadRecord.
            if (r.n || r.err) co_return r;
        }
        uint8_t type;
        size_t off = 0, len = 0;
        Error err = co_await s.ReadRecord(p, off, len, type);
        if (err) co_return net::IoResult{0, err};
        const uint8_t* data = s.recLen ? s.rec.data() + off : p.data() + off;
        if (type == kRecordApplicationData) {
            // The record was too big for p and lies in `rec`. recLen changes its meaning here,
            // from ciphertext length to plaintext left, and the next turn of the loop copies it
            // out.
            if (s.recLen) {
                s.recOff = off;
                s.recLen = len;
                if (!len) (void)pool::Put(std::move(s.rec));
                continue;
            }
            // With a TLS 1.2 explicit nonce the plaintext starts at byte 8 of p, and the caller
            // expects it at byte 0.
            if (off) std::memmove(p.data(), p.data() + off, len);
            if (len == 0) continue;
            co_return net::IoResult{len, Error()};
        }
        // The data is copied because `rec` is given back before HandleRecord runs.
        Bytes copy(data, data + len);
        if (s.recLen) {
            s.recLen = 0;
            (void)pool::Put(std::move(s.rec));
        }
        err = co_await s.HandleRecord(type, copy);
        if (err) co_return net::IoResult{0, err};
    }
}

// A copier waits here holding no buffer, then drains with TryRead.
Task<Error> Conn::WaitReadable() {
    Impl& s = *impl_;
    if (!s.handshakeDone) {
        if (Error err = co_await Handshake()) co_return err;
    }
    // Bytes held here would not make the underlying connection readable, so waiting on it could
    // last forever although there is work for Read. Stored errors and the end count as readable
    // too.
    if (s.recLen || s.alertPending || s.eof || s.readErr || s.RecordWaiting()) co_return Error();
    co_return co_await s.conn->WaitReadable();
}

// What has arrived, without waiting: TLS 1.3 records into a buffer that holds a whole one. The
// rest (TLS 1.2, a smaller buffer, a record that needs an answer) is Read's: ErrUnsupported.
net::IoResult Conn::TryRead(std::span<uint8_t> p) {
    Impl& s = *impl_;
    // Leftover plaintext comes before everything else, as in Read, so data that arrived before an
    // error is still delivered.
    if (s.recLen) return net::IoResult{TakeInput(p), Error()};
    if (!s.handshakeDone || s.alertPending) return net::IoResult{0, net::ErrUnsupported};
    if (s.eof) return net::IoResult{0, errors::ErrEOF};
    if (s.readErr) return net::IoResult{0, s.readErr};
    if (p.empty()) return net::IoResult{};
    if (s.in.version != VersionTLS13 || p.size() < 5 + kMaxCiphertext13) return net::IoResult{0, net::ErrUnsupported};
    return s.TryReadAhead(p);
}

// The lock is held for the whole call, so data from concurrent writers is not interleaved and a
// key change cannot fall between two records of one call.
Task<net::IoResult> Conn::Write(std::span<const uint8_t> p) {
    Impl& s = *impl_;
    if (!s.handshakeDone) {
        Error err = co_await Handshake();
        if (err) co_return net::IoResult{0, err};
    }
    auto writing = co_await runtime::Acquire(s.writeMu);
    // exchange makes sure that one writer answers the peer's request. A new request that arrives
    // after this point is left for the next Write.
    if (s.keyUpdatePending.exchange(false)) {
        // A KeyUpdate message: type, a 24-bit length of 1, and 0 for "no update requested in
        // return", which keeps both sides from answering each other without end.
        uint8_t msg[5] = {kTypeKeyUpdate, 0, 0, 1, 0};
        Error err = co_await s.WriteHandshake({msg, 5});
        if (err) co_return net::IoResult{0, err};
        const CipherSuiteInfo* cs = CipherSuiteByID(s.state.CipherSuite);
        // The keys change after the message is sent, because the peer must be able to read the
        // KeyUpdate under the old ones.
        s.out.Set13(
            *cs, HkdfExpandLabel(s.out.hash, s.out.secret, "traffic upd", {}, crypto::HashSize(s.out.hash)));
    }
    if (p.empty()) co_return net::IoResult{};
    Error err = co_await s.WriteRecords(kRecordApplicationData, p);
    // On an error the count is 0, even if earlier chunks of p did go out.
    co_return net::IoResult{err ? 0 : p.size(), err};
}

Error Conn::Close() {
    impl_->closed = true;
    return impl_->conn->Close();
}

// After the handshake it returns before the alert is sent, so success says nothing about delivery.
// The task holds a shared_ptr as a parameter, not as a capture, because parameters live in the
// coroutine while the lambda object is gone after this statement.
Error Conn::CloseWrite() {
    if (!impl_->handshakeDone) return impl_->conn->CloseWrite();
    // The alert is a write of its own: sent from a task so that CloseWrite stays synchronous.
    runtime::Spawn([](std::shared_ptr<Conn> self) -> Task<void> {
        co_await self->impl_->SendAlert(alertCloseNotify);
        // Comes after the alert, as nothing can be sent once the write side is closed.
        self->impl_->conn->CloseWrite();
    }(shared_from_this()));
    return Error();
}

net::AddrPtr Conn::LocalAddr() const { return impl_->conn->LocalAddr(); }
net::AddrPtr Conn::RemoteAddr() const { return impl_->conn->RemoteAddr(); }
Error Conn::SetDeadline(net::Deadline t) { return impl_->conn->SetDeadline(t); }
Error Conn::SetReadDeadline(net::Deadline t) { return impl_->conn->SetReadDeadline(t); }
Error Conn::SetWriteDeadline(net::Deadline t) { return impl_->conn->SetWriteDeadline(t); }
// Exposes the wrapped connection, which is how GetTLSConnectionState walks down a chain of
// connections.
net::ConnPtr Conn::Upstream() const { return impl_->conn; }
const net::ConnPtr& Conn::NetConn() const { return impl_->conn; }

namespace {
// Moves what fits of a pooled buffer's held bytes into p, giving the buffer back once empty.
size_t takeHeld(pool::Bytes& held, size_t& off, size_t& len, std::span<uint8_t> p) {
    const size_t n = std::min(p.size(), len);
    if (!n) return 0;
    std::memcpy(p.data(), held.data() + off, n);
    off += n;
    len -= n;
    if (!len) (void)pool::Put(std::move(held));
    return n;
}
}  // namespace

// Counts decrypted bytes not yet read; the raw counterpart below counts bytes that are still
// protected records.
size_t Conn::PendingInput() const { return impl_->recLen; }
size_t Conn::TakeInput(std::span<uint8_t> p) { return takeHeld(impl_->rec, impl_->recOff, impl_->recLen, p); }
size_t Conn::PendingRawInput() const { return impl_->raLen; }
// Whoever goes on reading the underlying connection directly must take these bytes first. They
// have already left that connection and come before anything it will deliver.
size_t Conn::TakeRawInput(std::span<uint8_t> p) { return takeHeld(impl_->ra, impl_->raOff, impl_->raLen, p); }

// Null until a ClientHello is present. The pointer is into the connection's own state and is valid
// as long as that is.
const ClientHelloMsg* Conn::PeerHello() const { return impl_->peerHello ? &*impl_->peerHello : nullptr; }
ClientHelloLayout& Conn::HelloLayout() { return impl_->helloLayout; }
HandshakeState& Conn::HState() { return impl_->hs; }
const ClientHelloID& Conn::HelloID() const { return impl_->helloId; }
Error Conn::BuildHandshakeState() { return impl_->BuildHello(); }

// Starts a client whose hello follows the layout for `id`, or the default layout if the id has
// none. The config is moved last, since the default layout still reads from it.
TLSConnPtr UClient(net::ConnPtr conn, Config config, const ClientHelloID& id) {
    auto impl = std::make_unique<Conn::Impl>();
    impl->conn = std::move(conn);
    impl->helloId = id;
    auto preset = LayoutForHelloID(id);
    impl->helloLayout = preset ? std::move(*preset)
                      : DefaultHelloLayout(config.NextProtos, !config.EncryptedClientHelloConfigList.empty());
    impl->config = std::move(config);
    return std::make_shared<Conn>(std::move(impl));
}

TLSConnPtr Client(net::ConnPtr conn, Config config) {
    auto impl = std::make_unique<Conn::Impl>();
    impl->conn = std::move(conn);
    impl->helloId = ClientHelloID{"Golang", "0", {}, {}};
    impl->helloLayout = DefaultHelloLayout(config.NextProtos, !config.EncryptedClientHelloConfigList.empty());
    // The own hello offers only the versions the configuration allows (a TLS 1.2 cap is kept).
    for (auto& ext : impl->helloLayout.Extensions) {
        if (auto* sv = dynamic_cast<SupportedVersionsExtension*>(ext.get())) {
            // Works on a copy and then replaces the extension object. With MaxVersion set to TLS
            // 1.2, a list of 1.3 and 1.2 shrinks to 1.2; an unset bound counts as TLS 1.2 below
            // and TLS 1.3 above.
            std::vector<uint16_t> v = sv->Versions;
            const uint16_t lo = config.MinVersion ? config.MinVersion : VersionTLS12,
                           hi = config.MaxVersion ? config.MaxVersion : VersionTLS13;
            std::erase_if(v, [&](uint16_t x) { return x < lo || x > hi; });
            if (!v.empty()) ext = std::make_shared<SupportedVersionsExtension>(std::move(v));
        }
    }
    impl->config = std::move(config);
    return std::make_shared<Conn>(std::move(impl));
}

// The configuration is shared and read-only, so one object can serve many connections. No
// handshake runs yet; the first Handshake, Read, Write or WaitReadable starts it.
TLSConnPtr Server(net::ConnPtr conn, std::shared_ptr<const ServerConfig> config) {
    auto impl = std::make_unique<Conn::Impl>();
    impl->conn = std::move(conn);
    impl->isClient = false;
    impl->serverConfig = std::move(config);
    return std::make_shared<Conn>(std::move(impl));
}

// For a caller that has already read and parsed the ClientHello from the connection. Since that
// was the first record, sawRecord is set, and ReadRecord does not put the next one through its
// first-record test.
TLSConnPtr ServerWithHello(net::ConnPtr conn, std::shared_ptr<const ServerConfig> config,
                           ClientHelloMsg hello) {
    auto c = Server(std::move(conn), std::move(config));
    c->impl().peerHello = std::move(hello);
    c->impl().helloPreRead = true;
    c->impl().sawRecord = true;
    return c;
}

// Walks from the outermost connection inwards and stops at the first TLS layer of either kind.
// Without one, or for a null connection, the result is a default state.
ConnectionState GetTLSConnectionState(const net::ConnPtr& conn) {
    for (net::ConnPtr c = conn; c; c = c->Upstream()) {
        if (auto t = std::dynamic_pointer_cast<Conn>(c)) return t->State();
        if (auto t = std::dynamic_pointer_cast<stdtls::Conn>(c)) return t->State();
    }
    return {};
}

// Copies the settings that both configuration types share. ClientSessionCache is not among those
// set here, and without one HandlePostHandshake stores no tickets. The callback wrapper holds its
// own copy of the function, so `in` need not outlive the result.
Config UConfig(const stdtls::Config& in) {
    Config out;
    out.ServerName = in.ServerName;
    out.NextProtos = in.NextProtos;
    out.InsecureSkipVerify = in.InsecureSkipVerify;
    out.RootCAs = FromCertPool(in.RootCAs);
    out.Time = in.Time;
    if (in.VerifyPeerCertificate) {
        // This client hands over the raw chain only; the verified chains are its own business.
        out.VerifyPeerCertificate = [f = in.VerifyPeerCertificate](const std::vector<Bytes>& raw) {
            return f(raw, {});
        };
    }
    out.VerifyConnection = in.VerifyConnection;
    out.MinVersion = in.MinVersion;
    out.MaxVersion = in.MaxVersion;
    out.SessionTicketsDisabled = in.SessionTicketsDisabled;
    out.EncryptedClientHelloConfigList = in.EncryptedClientHelloConfigList;
    out.EncryptedClientHelloRejectionVerify = in.EncryptedClientHelloRejectionVerify;
    for (const stdtls::Certificate& c : in.Certificates) out.Certificates.push_back(UCertificate(c));
    out.GetClientCertificate = in.GetClientCertificate;
    return out;
}

// The vector is ordered from oldest to newest insertion, and lookups scan it from the front, which
// suits a small capacity.
struct ClientSessionCache::Impl {
    std::mutex mu;  // guards entries and order
    size_t capacity;
    std::vector<std::pair<std::string, std::shared_ptr<const ClientSessionState>>> entries;
};
ClientSessionCache::ClientSessionCache(size_t capacity) : impl_(std::make_unique<Impl>()) {
    impl_->capacity = capacity;
}
ClientSessionCache::~ClientSessionCache() = default;
// Returns shared ownership, so the session stays usable even if another thread replaces or evicts
// it right after. A hit does not change the eviction order.
std::shared_ptr<const ClientSessionState> ClientSessionCache::Get(const std::string& key) {
    std::lock_guard lock(impl_->mu);
    for (auto& [k, v] : impl_->entries)
        if (k == key) return v;
    return nullptr;
}
// Replaces the entry for the key, or just removes it when `state` is null. The oldest insertion is
// evicted first: with capacity 2 and entries a, b, storing a again gives b, a, and storing c then
// drops b.
void ClientSessionCache::Put(const std::string& key, std::shared_ptr<const ClientSessionState> state) {
    std::lock_guard lock(impl_->mu);
    auto& e = impl_->entries;
    // Removing the old entry before the size check means that an update of a known key does not
    // push out another one.
    std::erase_if(e, [&](const auto& p) { return p.first == key; });
    if (!state) return;
    if (e.size() >= impl_->capacity) e.erase(e.begin());
    e.emplace_back(key, std::move(state));
}

}  // namespace core::tls
