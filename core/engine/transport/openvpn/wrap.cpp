/*
 * Turns control packets into wire bytes and back, either plainly or through a ControlCryptor that
 * authenticates them and, with tls-crypt, also encrypts the body. Encode builds the body with
 * EncodePlain and passes it to Wrap beside a 9-byte header, the opcode and key id byte followed by
 * the local session id. DecodeControlPacket goes the other way: Unwrap first, then
 * DecodeControlPlain on the body it gives back. The wrappers hold only key bytes and no counters,
 * so the caller supplies packet id and time when sending and gets them back unjudged when
 * receiving.
 */
#include "core/engine/transport/openvpn/wrap.h"

#include <openssl/evp.h>

#include <cstring>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/openvpn/bytes.h"
#include "core/engine/transport/openvpn/config.h"
#include "core/engine/transport/openvpn/mac.h"

namespace core::openvpn {

namespace {}  // namespace

std::string String(Opcode op) {
    switch (op) {
        case Opcode::P_CONTROL_HARD_RESET_CLIENT_V1:
            return "P_CONTROL_HARD_RESET_CLIENT_V1";
        case Opcode::P_CONTROL_HARD_RESET_SERVER_V1:
            return "P_CONTROL_HARD_RESET_SERVER_V1";
        case Opcode::P_CONTROL_SOFT_RESET_V1:
            return "P_CONTROL_SOFT_RESET_V1";
        case Opcode::P_CONTROL_V1:
            return "P_CONTROL_V1";
        case Opcode::P_ACK_V1:
            return "P_ACK_V1";
        case Opcode::P_DATA_V1:
            return "P_DATA_V1";
        case Opcode::P_CONTROL_HARD_RESET_CLIENT_V2:
            return "P_CONTROL_HARD_RESET_CLIENT_V2";
        case Opcode::P_CONTROL_HARD_RESET_SERVER_V2:
            return "P_CONTROL_HARD_RESET_SERVER_V2";
        case Opcode::P_DATA_V2:
            return "P_DATA_V2";
        case Opcode::P_CONTROL_HARD_RESET_CLIENT_V3:
            return "P_CONTROL_HARD_RESET_CLIENT_V3";
        case Opcode::P_CONTROL_WKC_V1:
            return "P_CONTROL_WKC_V1";
    }
    // Reached for a value without an enumerator: parseOpcodeKeyID casts whatever five bits arrive,
    // so an Opcode can hold 0 or 12 to 31.
    return "P_UNKNOWN";
}

// The gaps at 6 and 9 are the two data opcodes. The ranges must agree with IsControlByte, which
// tests the same set on the unshifted byte: opcodes 1 to 5 are bytes 8 to 47.
bool IsControl(Opcode op) {
    const uint8_t v = uint8_t(op);
    return (v >= 1 && v <= 5) || v == 7 || v == 8 || v == 10 || v == 11;
}
// An acknowledgement carries no id of its own, so encoder and decoder both stop after the ack part
// for it.
bool HasMessageID(Opcode op) { return IsControl(op) && op != Opcode::P_ACK_V1; }

SessionID NewSessionID() {
    SessionID s;
    crypto::RandomBytes(s);
    return s;
}

// Writes the ack count, the ids, the remote session, the message id and the payload. Two acks and
// a 5-byte payload in a P_CONTROL_V1 give 1 + 8 + 8 + 4 + 5 = 26 bytes. For P_ACK_V1 the body ends
// after the ack part, whatever MessageID and Payload hold.
Result<Bytes> ControlPacket::EncodePlain() const {
    if (!IsControl(Opcode)) return gofmt::Errorf("opcode %s is not a control opcode", String(Opcode));
    // The same limit of 8 is enforced by DecodeControlPlain, so a longer list could not be read
    // back.
    if (AckIDs.size() > 8) return gofmt::Errorf("too many ack ids: %d", AckIDs.size());
    Bytes b;
    b.reserve(1 + 4 * AckIDs.size() + 8 + 4 + Payload.size());
    b.push_back(uint8_t(AckIDs.size()));
    for (uint32_t id : AckIDs) PutU32(b, id);
    // The session id is present only beside at least one ack; the decoder decides by the count
    // whether to skip these 8 bytes, so writing them for an empty list would shift everything
    // after.
    if (!AckIDs.empty()) b.insert(b.end(), AckRemoteSession.begin(), AckRemoteSession.end());
    if (HasMessageID(Opcode)) {
        PutU32(b, MessageID);
        b.insert(b.end(), Payload.begin(), Payload.end());
    }
    return b;
}

Result<Bytes> Encode(const ControlPacket& p, const ControlCryptor* crypt, uint32_t packetID, uint32_t time) {
    Result<Bytes> body = p.EncodePlain();
    if (!body) return body.Err();
    uint8_t header[9];
    header[0] = opcodeKeyID(p.Opcode, p.KeyID);
    std::memcpy(header + 1, p.LocalSession.data(), 8);
    // Without a wrapper packetID and time are not sent at all.
    if (!crypt) {
        Bytes out(header, header + 9);
        out.insert(out.end(), body->begin(), body->end());
        return out;
    }
    return crypt->Wrap(header, packetID, time, *body);
}

Result<DecodedPlain> DecodeControlPlain(Opcode op, ByteView b) {
    if (b.empty()) return errors::New("control payload too short");
    DecodedPlain d;
    const size_t n = b[0];
    if (n > 8) return gofmt::Errorf("control ack array exceeds %d entries", 8);
    size_t off = 1;
    // Every length test subtracts off from the size, which cannot wrap because off only advances
    // past bytes already proven present. With n = 2, at least 8 bytes must follow the count byte.
    if (b.size() - off < 4 * n) return errors::New("control ack array truncated");
    for (size_t i = 0; i < n; ++i, off += 4) d.ackIDs.push_back(GetU32(b.data() + off));
    if (n > 0) {
        if (b.size() - off < 8) return errors::New("control ack remote session truncated");
        std::memcpy(d.ackRemote.data(), b.data() + off, 8);
        off += 8;
    }
    if (HasMessageID(op)) {
        if (b.size() - off < 4) return errors::New("control message id truncated");
        d.messageID = GetU32(b.data() + off);
        off += 4;
        d.payload.assign(b.begin() + off, b.end());
    } else if (op == Opcode::P_ACK_V1 && off != b.size()) {
        // An acknowledgement has to end exactly where its ack part does, while for the other
        // control opcodes the remaining bytes, possibly none, are the payload.
        return errors::New("ack packet has trailing payload");
    }
    return d;
}

Result<DecodedControl> DecodeControlPacket(const ControlCryptor* crypt, ByteView wire) {
    DecodedControl out;
    Bytes header, body;
    if (!crypt) {
        // Nine header bytes plus at least the ack count.
        if (wire.size() < 10) return errors::New("control packet too short");
        header.assign(wire.begin(), wire.begin() + 9);
        body.assign(wire.begin() + 9, wire.end());
    } else {
        Result<ControlCryptor::Unwrapped> u = crypt->Unwrap(wire);
        if (!u) return u.Err();
        // The read of header[0] and the 8-byte session copy below rely on this exact length.
        if (u->header.size() != 9) return gofmt::Errorf("invalid control header length %d", u->header.size());
        header = std::move(u->header);
        body = std::move(u->body);
        out.packetID = u->packetID;
        out.time = u->time;
    }
    // The opcode is taken from the unwrapped header, so with a wrapper it has passed
    // authentication before it steers the parsing.
    auto [op, key] = parseOpcodeKeyID(header[0]);
    if (!IsControl(op)) return gofmt::Errorf("opcode %s is not a control opcode", String(op));
    Result<DecodedPlain> d = DecodeControlPlain(op, body);
    if (!d) return d.Err();
    ControlPacket& p = out.packet;
    p.Opcode = op;
    p.KeyID = key;
    std::memcpy(p.LocalSession.data(), header.data() + 1, 8);
    p.AckIDs = std::move(d->ackIDs);
    p.AckRemoteSession = d->ackRemote;
    p.MessageID = d->messageID;
    p.Payload = std::move(d->payload);
    return out;
}

// ---- tls-auth ---------------------------------------------------------------------------------

Result<std::shared_ptr<TLSAuth>> NewTLSAuth(ByteView key, std::string_view direction) {
    if (key.size() != 256)
        return gofmt::Errorf("invalid tls-auth static key length %d, expected %d", key.size(), 256);
    if (!direction.empty() && direction != "0" && direction != "1") {
        return gofmt::Errorf("invalid tls-auth key-direction %q, expected '0', '1', or ''", direction);
    }
    auto t = std::make_shared<TLSAuth>();
    // The 256-byte key is treated as four 64-byte slots; tls-auth uses the second and the fourth,
    // at offsets 64 and 192.
    const uint8_t* k0 = key.data() + 64;
    const uint8_t* k1 = key.data() + 192;
    // Direction "0" sends with k0 and receives with k1, "1" swaps them, and an empty direction
    // uses k0 both ways. The two ends therefore need opposite directions, or both none.
    const uint8_t* send = direction == "1" ? k1 : k0;
    const uint8_t* recv = direction == "0" ? k1 : k0;
    t->encryptHMACKey.assign(send, send + 20);
    t->decryptHMACKey.assign(recv, recv + 20);
    return t;
}

Result<Bytes> TLSAuth::Wrap(ByteView header, uint32_t packetID, uint32_t time, ByteView body) const {
    if (header.size() != 9)
        return gofmt::Errorf("invalid tls-auth header length %d, expected %d", header.size(), 9);
    Bytes pt;
    PutU32(pt, packetID);
    PutU32(pt, time);
    uint8_t mac[EVP_MAX_MD_SIZE];
    // The MAC covers packet id and time first, then header and body, although on the wire the
    // header leads: header at 0, MAC at 9, packet id at 29, time at 33, body at 37. Unwrap must
    // feed the same order or no packet verifies.
    Hmac("SHA1", encryptHMACKey).Sum({pt, header, body}, mac);
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), mac, mac + 20);
    out.insert(out.end(), pt.begin(), pt.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Result<ControlCryptor::Unwrapped> TLSAuth::Unwrap(ByteView w) const {
    // 37 fixed bytes plus at least one byte of body.
    if (w.size() < 38) return errors::New("tls-auth packet too short");
    uint8_t mac[EVP_MAX_MD_SIZE];
    Hmac("SHA1", decryptHMACKey).Sum({w.subspan(29, 8), w.subspan(0, 9), w.subspan(37)}, mac);
    // Compares in constant time, so the duration does not tell how many leading MAC bytes matched.
    if (!crypto::ConstantTimeEqual(ByteView(mac, 20), w.subspan(9, 20)))
        return errors::New("tls-auth authentication failed");
    Unwrapped u;
    u.header.assign(w.begin(), w.begin() + 9);
    u.packetID = GetU32(w.data() + 29);
    u.time = GetU32(w.data() + 33);
    u.body.assign(w.begin() + 37, w.end());
    return u;
}

// ---- tls-crypt ----------------------------------------------------------------------------------

Result<Bytes> aes256ctr(ByteView key, ByteView counter, ByteView data) {
    // CTR mode uses one operation for both directions, so Wrap and Unwrap share this function. The
    // counter's length is not checked here: it must point to 16 bytes, as both callers ensure.
    if (key.size() != 32) return gofmt::Errorf("crypto/aes: invalid key size %d", key.size());
    Bytes out(data.size());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), counter.data());
    // CTR needs no padding, so the output is as long as the input and no final block has to be
    // flushed.
    if (!data.empty()) EVP_EncryptUpdate(c, out.data(), &n, data.data(), int(data.size()));
    EVP_CIPHER_CTX_free(c);
    return out;
}

Result<std::shared_ptr<TLSCrypt>> NewTLSCrypt(ByteView key, bool client) {
    if (key.size() != 256)
        return gofmt::Errorf("invalid tls-crypt static key length %d, expected %d", key.size(), 256);
    auto t = std::make_shared<TLSCrypt>();
    auto part = [&](size_t off) { return Bytes(key.begin() + off, key.begin() + off + 32); };
    // The client encrypts with the key at 128 and authenticates with the one at 192, and receives
    // with those at 0 and 64. The server takes the mirror image, so each side's sending pair is
    // the other's receiving pair.
    t->encryptCipherKey = part(client ? 128 : 0);
    t->encryptHMACKey = part(client ? 192 : 64);
    t->decryptCipherKey = part(client ? 0 : 128);
    t->decryptHMACKey = part(client ? 64 : 192);
    return t;
}

Result<Bytes> TLSCrypt::Wrap(ByteView header, uint32_t packetID, uint32_t time, ByteView body) const {
    if (header.size() != 9)
        return gofmt::Errorf("invalid tls-crypt header length %d, expected %d", header.size(), 9);
    Bytes out(header.begin(), header.end());
    PutU32(out, packetID);
    PutU32(out, time);
    uint8_t tag[EVP_MAX_MD_SIZE];
    // The tag is taken over header, packet id, time and the plaintext body. It must come before
    // encryption because its first 16 bytes serve as the CTR counter.
    Hmac("SHA256", encryptHMACKey).Sum({ByteView(out), body}, tag);
    Result<Bytes> ct = aes256ctr(encryptCipherKey, ByteView(tag, 16), body);
    if (!ct) return ct.Err();
    // The tag starts at offset 17 and the ciphertext at 49, so a 26-byte body makes a 75-byte
    // packet.
    out.insert(out.end(), tag, tag + 32);
    out.insert(out.end(), ct->begin(), ct->end());
    return out;
}

Result<ControlCryptor::Unwrapped> TLSCrypt::Unwrap(ByteView w) const {
    // A packet of exactly 49 bytes passes with an empty body, which DecodeControlPlain then
    // rejects as too short.
    if (w.size() <= 48) return errors::New("tls-crypt packet too short");
    // Decryption has to precede the check since the tag covers the plaintext; the result is
    // returned only once the tag matches.
    Result<Bytes> pt = aes256ctr(decryptCipherKey, w.subspan(17, 16), w.subspan(49));
    if (!pt) return pt.Err();
    uint8_t tag[EVP_MAX_MD_SIZE];
    Hmac("SHA256", decryptHMACKey).Sum({w.subspan(0, 17), ByteView(*pt)}, tag);
    if (!crypto::ConstantTimeEqual(ByteView(tag, 32), w.subspan(17, 32)))
        return errors::New("tls-crypt authentication failed");
    Unwrapped u;
    u.header.assign(w.begin(), w.begin() + 9);
    u.packetID = GetU32(w.data() + 9);
    u.time = GetU32(w.data() + 13);
    u.body = std::move(*pt);
    return u;
}

Result<std::shared_ptr<TLSCryptV2>> NewTLSCryptV2(ByteView clientKey, ByteView wrapped) {
    if (clientKey.size() != 256) {
        return gofmt::Errorf("invalid tls-crypt-v2 key material length %d, expected %d", clientKey.size(),
                             256);
    }
    if (wrapped.empty()) return errors::New("missing wrapped tls-crypt-v2 client key");
    Result<std::shared_ptr<TLSCrypt>> base = NewTLSCrypt(clientKey, true);
    if (!base) return base.Err();
    auto t = std::make_shared<TLSCryptV2>();
    // Copies the four client-direction keys into the base part, so Wrap and Unwrap work as in
    // tls-crypt and only WrappedClientKey differs.
    static_cast<TLSCrypt&>(*t) = **base;
    t->wrappedClientKey.assign(wrapped.begin(), wrapped.end());
    return t;
}

Result<std::pair<Bytes, Bytes>> DecodeTLSCryptV2ClientKey(std::string_view pem) {
    static constexpr std::string_view kBegin = "-----BEGIN OpenVPN tls-crypt-v2 client key-----";
    static constexpr std::string_view kEnd = "-----END OpenVPN tls-crypt-v2 client key-----";
    // The first BEGIN line of whatever kind must be the tls-crypt-v2 one: text ahead of it is
    // tolerated, another PEM block is not.
    const size_t anyBegin = pem.find("-----BEGIN ");
    if (anyBegin == std::string_view::npos || pem.compare(anyBegin, kBegin.size(), kBegin) != 0) {
        return errors::New("invalid tls-crypt-v2 client PEM");
    }
    const size_t start = anyBegin + kBegin.size();
    const size_t end = pem.find(kEnd, start);
    if (end == std::string_view::npos) return errors::New("invalid tls-crypt-v2 client PEM");
    std::string b64;
    // Line breaks and other whitespace are dropped before decoding, so the wrapping width does not
    // matter.
    for (char c : pem.substr(start, end - start)) {
        if (!std::isspace(static_cast<unsigned char>(c))) b64.push_back(c);
    }
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, b64);
    if (d.err) return errors::New("invalid tls-crypt-v2 client PEM");
    // The first 256 bytes are the client key and the rest is the wrapped key, which needs at least
    // one byte.
    if (d.bytes.size() <= 256) return errors::New("tls-crypt-v2 client PEM missing wrapped key");
    const auto* p = reinterpret_cast<const uint8_t*>(d.bytes.data());
    return std::pair<Bytes, Bytes>(Bytes(p, p + 256), Bytes(p + 256, p + d.bytes.size()));
}

}  // namespace core::openvpn
