/*
 * Seals and opens OpenVPN data packets for one key, and handles the LZO framing of their payloads.
 * NewDataChannel checks the key material and loads it into one cipher context per direction;
 * Encrypt then draws a packet id and builds the packet, while Decrypt authenticates, decrypts and
 * finally checks the id against a replay window. AEAD ciphers and CBC with HMAC use different
 * packet layouts. Separate locks guard the send context, the receive context, the packet id state
 * and the pool of random IVs, so the two directions can run at the same time.
 */
#include "core/engine/transport/openvpn/data.h"

#include <lzo/lzo1x.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/openvpn/bytes.h"
#include "core/engine/transport/openvpn/mac.h"

namespace core::openvpn {

namespace {

// The last id handed out is this value itself; after that sending fails until a new key is in
// place. Stopping short of the 32-bit end keeps ids from wrapping, and with AEAD a repeated id
// would repeat a nonce under the same key.
constexpr uint32_t kPacketIDLimit = 0xFF000000;
// The AES block size, which is also the size of the CBC IV.
constexpr size_t kBlock = 16;

const EVP_CIPHER* CipherFor(std::string_view c) {
    if (c == "AES-128-GCM") return EVP_aes_128_gcm();
    if (c == "AES-192-GCM") return EVP_aes_192_gcm();
    if (c == "AES-256-GCM") return EVP_aes_256_gcm();
    if (c == "CHACHA20-POLY1305") return EVP_chacha20_poly1305();
    if (c == "AES-CBC" || c == "AES-128-CBC") return EVP_aes_128_cbc();
    if (c == "AES-192-CBC") return EVP_aes_192_cbc();
    if (c == "AES-256-CBC") return EVP_aes_256_cbc();
    return nullptr;
}

}  // namespace

// The size test comes first so that the comparison does not read past a shorter packet.
bool IsPingPacket(ByteView p) { return p.size() == 16 && std::memcmp(p.data(), kPingPayload, 16) == 0; }

bool isDataChannelAEAD(std::string_view c) {
    return c == "AES-128-GCM" || c == "AES-192-GCM" || c == "AES-256-GCM" || c == "CHACHA20-POLY1305";
}

// Bit n of window stands for the id highest - n. Starting with id 10 the window is 1; id 13 shifts
// it to binary 1001; a late id 11 has distance 2, finds its bit clear and gives 1101. A second id
// 10 has distance 3, finds its bit set and is refused.
Error DataReplay::accept(uint32_t id) {
    if (!seen) {
        seen = true;
        highest = id;
        window = 1;
        return Error();
    }
    if (id > highest) {
        const uint32_t d = id - highest;
        // A jump of 64 or more leaves no earlier id inside the window, and shifting by that much
        // would be undefined, so the window starts afresh.
        window = d < 64 ? (window << d) | 1 : 1;
        highest = id;
        return Error();
    }
    const uint32_t d = highest - id;
    // Ids 64 or more behind the highest are refused unseen, because the window can no longer tell
    // whether they came before. This test also keeps the shift after it in range.
    if (d >= 64 || (window >> d & 1)) return gofmt::Errorf("openvpn replayed data packet id %d", id);
    window |= uint64_t(1) << d;
    return Error();
}

DataChannel::~DataChannel() {
    EVP_CIPHER_CTX_free(send_);
    EVP_CIPHER_CTX_free(recv_);
}

// Every size is checked before the key bytes reach OpenSSL, whose init calls take bare pointers
// and would read past a short key. Names must be in normalised form.
Result<std::unique_ptr<DataChannel>> NewDataChannel(const KeyMaterial* km, std::string_view cipher,
                                                    std::string_view auth, uint32_t peerID, uint8_t keyID) {
    if (!km) return errors::New("nil openvpn key material");
    std::unique_ptr<DataChannel> d(new DataChannel());
    // The key id shares its byte with the opcode and has three bits, so ids run from 0 to 7.
    d->keyID_ = keyID & 7;
    d->peerID_ = peerID & 0xFFFFFF;
    // Without a peer id the header is the single opcode byte; otherwise three big-endian bytes of
    // peer id follow it. Peer id 0x010203 gives 01 02 03.
    if (d->peerID_ == kNoPeerID) {
        d->header_ = {opcodeKeyID(Opcode::P_DATA_V1, d->keyID_)};
    } else {
        d->header_ = {opcodeKeyID(Opcode::P_DATA_V2, d->keyID_), uint8_t(peerID >> 16), uint8_t(peerID >> 8),
                      uint8_t(peerID)};
    }
    const EVP_CIPHER* c = CipherFor(cipher);
    if (!c) return gofmt::Errorf("unsupported openvpn cipher %q", cipher);
    d->aead_ = isDataChannelAEAD(cipher);
    d->chacha_ = cipher == "CHACHA20-POLY1305";
    const size_t keyLen = size_t(EVP_CIPHER_get_key_length(c));
    if (d->aead_) {
        // Checked ahead of the general size test below, whose error text speaks of AES.
        if (d->chacha_ && (km->SendCipherKey.size() != 32 || km->RecvCipherKey.size() != 32)) {
            return errors::New("chacha20poly1305: bad key length");
        }
        if (km->SendHMACKey.size() < 8 || km->RecvHMACKey.size() < 8) {
            return errors::New("openvpn implicit IV keys are too short");
        }
        // With AEAD the HMAC key material serves as the implicit part of the nonce: its first 8
        // bytes fill positions 4 to 11, and the packet id fills the first 4 for each packet.
        std::memcpy(d->sendIV_ + 4, km->SendHMACKey.data(), 8);
        std::memcpy(d->recvIV_ + 4, km->RecvHMACKey.data(), 8);
    } else {
        static const std::pair<const char*, size_t> kDigests[] = {
            {"MD5", 16}, {"SHA1", 20}, {"SHA256", 32}, {"SHA384", 48}, {"SHA512", 64}};
        const char* md = nullptr;
        for (const auto& [name, size] : kDigests) {
            if (auth == name) {
                md = name;
                d->authSize_ = size;
            }
        }
        if (!md) return gofmt::Errorf("unsupported openvpn auth %q", auth);
        if (km->SendHMACKey.size() < d->authSize_ || km->RecvHMACKey.size() < d->authSize_) {
            return errors::New("openvpn HMAC keys are too short");
        }
        // Only as many key bytes as the digest is long are used; anything beyond them in the key
        // material is ignored.
        d->sendMac_ = std::make_unique<Hmac>(md, ByteView(km->SendHMACKey.data(), d->authSize_));
        d->recvMac_ = std::make_unique<Hmac>(md, ByteView(km->RecvHMACKey.data(), d->authSize_));
    }
    if (km->SendCipherKey.size() != keyLen) {
        return gofmt::Errorf("create send cipher: %w",
                             gofmt::Errorf("crypto/aes: invalid key size %d", km->SendCipherKey.size()));
    }
    if (km->RecvCipherKey.size() != keyLen) {
        return gofmt::Errorf("create recv cipher: %w",
                             gofmt::Errorf("crypto/aes: invalid key size %d", km->RecvCipherKey.size()));
    }
    d->send_ = EVP_CIPHER_CTX_new();
    d->recv_ = EVP_CIPHER_CTX_new();
    // Sets the cipher and key once. The null IV is supplied later for each packet, which spares a
    // key setup every time.
    EVP_EncryptInit_ex(d->send_, c, nullptr, km->SendCipherKey.data(), nullptr);
    EVP_DecryptInit_ex(d->recv_, c, nullptr, km->RecvCipherKey.data(), nullptr);
    if (!d->aead_) {
        // Encrypt writes the padding itself and decryptInPlace removes it after the MAC check.
        // With OpenSSL's own padding on, decryption would hold back the last block until a final
        // call that is not made.
        EVP_CIPHER_CTX_set_padding(d->send_, 0);
        EVP_CIPHER_CTX_set_padding(d->recv_, 0);
    }
    return d;
}

// Ids start at 1 and rise by one. An id is used up even if the packet is never sent, which the
// receiver's window tolerates as a gap.
Result<uint32_t> DataChannel::nextPacketID() {
    std::lock_guard lock(mu_);
    if (sendPacketID_ >= kPacketIDLimit) return errors::New("openvpn data packet id reached rekey threshold");
    return ++sendPacketID_;
}

Error DataChannel::acceptPacketID(uint32_t id) {
    std::lock_guard lock(mu_);
    return replay_.accept(id);
}

void DataChannel::MarkPeerActive() {
    std::lock_guard lock(mu_);
    recvEvidence_ = true;
}
bool DataChannel::PeerActive() const {
    std::lock_guard lock(mu_);
    return recvEvidence_;
}

// Hands out IVs from a pool of 32768 random bytes, so the generator is called once for 2048
// packets instead of once for each. Every 16-byte slice is used a single time, and the lock keeps
// two callers from getting the same one.
Error DataChannel::fillCBCIV(uint8_t* iv) {
    std::lock_guard lock(randMu_);
    if (randBuf_.empty() || randOffset_ + kBlock > randBuf_.size()) {
        randBuf_.resize(32768);
        crypto::RandomBytes(randBuf_);
        randOffset_ = 0;
    }
    std::memcpy(iv, randBuf_.data() + randOffset_, kBlock);
    randOffset_ += kBlock;
    return Error();
}

// A lead of zero or more is one byte put in front of the payload inside the encrypted part, which
// saves the caller a copy; a negative lead means none. Ids are drawn before sendMu_ is taken, so
// concurrent calls may finish out of id order; the client's writeMu_ is what keeps packets leaving
// in order.
Error DataChannel::Encrypt(ByteView payload, Packet& out, int lead) {
    Result<uint32_t> id = nextPacketID();
    if (!id) return id.Err();
    const size_t h = header_.size();
    const uint8_t leadByte = uint8_t(lead);
    const size_t lead1 = lead >= 0 ? 1 : 0;
    const size_t len = lead1 + payload.size();
    if (aead_) {
        // The layout is header, packet id, 16-byte tag, ciphertext. A 100-byte payload with a
        // 4-byte header and no lead makes 4 + 4 + 16 + 100 = 124 bytes.
        out = Packet::Make(h + 4 + 16 + len);
        uint8_t* o = out.data();
        std::memcpy(o, header_.data(), h);
        PutU32(o + h, *id);
        uint8_t nonce[12];
        std::memcpy(nonce, sendIV_, 12);
        // The id takes the first 4 nonce bytes, and since ids do not repeat under one key, neither
        // does the nonce.
        PutU32(nonce, *id);
        std::lock_guard lock(sendMu_);
        int n = 0;
        EVP_EncryptInit_ex(send_, nullptr, nullptr, nullptr, nonce);
        // A null output marks this as associated data: the header and packet id travel in the
        // clear but are covered by the tag.
        EVP_EncryptUpdate(send_, nullptr, &n, o, int(h + 4));
        // The lead and the payload can go in as separate updates because these AEAD modes return
        // exactly as many bytes as they take, so the ciphertext stays contiguous.
        if (lead1) EVP_EncryptUpdate(send_, o + h + 20, &n, &leadByte, 1);
        if (!payload.empty())
            EVP_EncryptUpdate(send_, o + h + 20 + lead1, &n, payload.data(), int(payload.size()));
        // Adds no ciphertext here, but it completes the tag, which can be read only afterwards.
        EVP_EncryptFinal_ex(send_, o + h + 20 + len, &n);
        EVP_CIPHER_CTX_ctrl(send_, EVP_CTRL_AEAD_GET_TAG, 16, o + h + 4);
        return Error();
    }
    // In CBC mode the packet id is encrypted along with the payload. Padding always adds 1 to 16
    // bytes: 104 bytes of plaintext get 8, and 112, already a multiple of 16, get a full block.
    const size_t plain = 4 + len;
    const size_t pad = kBlock - plain % kBlock;
    out = Packet::Make(h + authSize_ + kBlock + plain + pad);
    uint8_t* o = out.data();
    std::memcpy(o, header_.data(), h);
    // The layout is header, HMAC, IV, ciphertext. The plaintext is assembled where the ciphertext
    // will stand and encrypted in place.
    uint8_t* iv = o + h + authSize_;
    uint8_t* ct = iv + kBlock;
    if (Error err = fillCBCIV(iv)) return err;
    PutU32(ct, *id);
    if (lead1) ct[4] = leadByte;
    if (!payload.empty()) std::memcpy(ct + 4 + lead1, payload.data(), payload.size());
    std::memset(ct + plain, int(pad), pad);
    std::lock_guard lock(sendMu_);
    int n = 0;
    EVP_EncryptInit_ex(send_, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(send_, ct, &n, ct, int(plain + pad));
    uint8_t mac[EVP_MAX_MD_SIZE];
    // The MAC is taken over the IV and the finished ciphertext, so it has to follow encryption;
    // the receiver can then check it before decrypting. The Hmac object is shared between calls
    // and stays under sendMu_.
    sendMac_->Sum({ByteView(iv, kBlock + plain + pad)}, mac);
    std::memcpy(o + h, mac, authSize_);
    return Error();
}

Result<Bytes> DataChannel::Encrypt(ByteView payload) {
    Packet out;
    if (Error err = Encrypt(payload, out)) return err;
    return Bytes(out.data(), out.data() + out.size());
}

// Decrypts within the packet's own buffer and narrows the view to the payload, with no copy. After
// an error the buffer may already be overwritten, so its contents should be dropped.
Error DataChannel::Decrypt(Packet& packet) {
    Result<std::span<uint8_t>> plain = decryptInPlace(packet.span());
    if (!plain) return plain.Err();
    packet.Narrow(size_t(plain->data() - packet.data()), plain->size());
    return Error();
}

// Works on a copy, so the caller's bytes stay as they were.
Result<Bytes> DataChannel::Decrypt(ByteView packet) {
    Bytes copy(packet.begin(), packet.end());
    Result<std::span<uint8_t>> plain = decryptInPlace(copy);
    if (!plain) return plain.Err();
    return Bytes(plain->begin(), plain->end());
}

// Returns a span into p that covers the payload alone, so it is valid only as long as p's buffer.
Result<std::span<uint8_t>> DataChannel::decryptInPlace(std::span<uint8_t> p) {
    if (p.empty()) return errors::New("empty openvpn data packet");
    auto [op, key] = parseOpcodeKeyID(p[0]);
    size_t h = 0;
    if (op == Opcode::P_DATA_V1) {
        h = 1;
    } else if (op == Opcode::P_DATA_V2) {
        if (p.size() < 4) return errors::New("openvpn P_DATA_V2 packet missing peer id");
        h = 4;
    } else {
        return gofmt::Errorf("not an openvpn data packet: %s", String(op));
    }
    if (aead_) {
        // The 21 bytes are the 4-byte id, the 16-byte tag and at least one byte of ciphertext.
        if (p.size() < h + 21) return errors::New("openvpn data packet too short");
        const uint32_t id = GetU32(p.data() + h);
        uint8_t nonce[12];
        std::memcpy(nonce, recvIV_, 12);
        PutU32(nonce, id);
        const size_t ctLen = p.size() - h - 20;
        uint8_t* ct = p.data() + h + 20;
        {
            std::lock_guard lock(recvMu_);
            int n = 0;
            EVP_DecryptInit_ex(recv_, nullptr, nullptr, nullptr, nonce);
            EVP_DecryptUpdate(recv_, nullptr, &n, p.data(), int(h + 4));
            EVP_DecryptUpdate(recv_, ct, &n, ct, int(ctLen));
            EVP_CIPHER_CTX_ctrl(recv_, EVP_CTRL_AEAD_SET_TAG, 16, p.data() + h + 4);
            // The plaintext is already in the buffer at this point but is not yet authenticated;
            // it is handed back only if the tag matches.
            if (EVP_DecryptFinal_ex(recv_, ct + ctLen, &n) <= 0) {
                return errors::New(chacha_ ? "chacha20poly1305: message authentication failed"
                                           : "cipher: message authentication failed");
            }
        }
        // The id is recorded only after authentication. Done earlier, a corrupted packet with a
        // high id would move the window forward and cause genuine packets to be refused.
        if (Error err = acceptPacketID(id)) return err;
        return std::span<uint8_t>(ct, ctLen);
    }
    // Room for the HMAC, the IV and at least one block of ciphertext.
    if (p.size() < h + authSize_ + 2 * kBlock) return errors::New("openvpn CBC data packet too short");
    uint8_t* iv = p.data() + h + authSize_;
    uint8_t* ct = iv + kBlock;
    const size_t ctLen = p.size() - h - authSize_ - kBlock;
    {
        std::lock_guard lock(recvMu_);
        uint8_t mac[EVP_MAX_MD_SIZE];
        recvMac_->Sum({ByteView(iv, kBlock + ctLen)}, mac);
        // Compared in constant time, and before any decryption, so neither the timing of the
        // comparison nor a padding error tells anything about a packet with a wrong MAC.
        if (!crypto::ConstantTimeEqual(ByteView(mac, authSize_), p.subspan(h, authSize_))) {
            return errors::New("openvpn CBC data packet HMAC authentication failed");
        }
        if (ctLen == 0 || ctLen % kBlock != 0) return errors::New("invalid openvpn CBC ciphertext length");
        int n = 0;
        EVP_DecryptInit_ex(recv_, nullptr, nullptr, nullptr, iv);
        EVP_DecryptUpdate(recv_, ct, &n, ct, int(ctLen));
    }
    size_t len = 0;
    if (Error err = pkcs7Unpad(ByteView(ct, ctLen), kBlock, &len)) return err;
    // The id sits in the first 4 plaintext bytes; without this test padding could be read as part
    // of it, and len - 4 below would wrap around.
    if (len < 4) return errors::New("openvpn CBC plaintext missing packet id");
    if (Error err = acceptPacketID(GetU32(ct))) return err;
    return std::span<uint8_t>(ct + 4, len - 4);
}

// Reads the pad length from the last byte and requires that many equal bytes at the end: 112 bytes
// ending in eight bytes of value 8 give 104. outLen is written only on success.
Error pkcs7Unpad(ByteView d, size_t block, size_t* outLen) {
    if (d.empty() || d.size() % block != 0) return errors::New("invalid openvpn CBC padding length");
    const uint8_t p = d.back();
    if (p == 0 || p > block || p > d.size()) return errors::New("invalid openvpn CBC padding");
    for (size_t i = d.size() - p; i < d.size(); ++i) {
        if (d[i] != p) return errors::New("invalid openvpn CBC padding");
    }
    *outLen = d.size() - p;
    return Error();
}

// Does no compression: it puts the 0xFA marker before the unchanged packet, so the result is
// always one byte longer and the decompressors below take it as raw data.
Bytes lzo1xCompressSafe(ByteView packet) {
    Bytes out;
    out.reserve(packet.size() + 1);
    out.push_back(0xFA);
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

namespace {

const Error kLZOFailed = errors::Sentinel("lzo decompression failed");

// Decompresses the body behind the 0x66 marker into out (of at least limit bytes); the length made.
Result<size_t> lzoExpand(ByteView payload, uint8_t* out, size_t limit) {
    // Runs lzo_init once per process; the language makes the initialisation of a local static
    // thread-safe, and a failure is remembered for all later calls.
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) return kLZOFailed;
    // The safe decoder stops at the bound rather than overrunning it; only what it produced is kept.
    lzo_uint n = limit;
    if (lzo1x_decompress_safe(payload.data() + 1, payload.size() - 1, out, &n, nullptr) != LZO_E_OK) {
        return kLZOFailed;
    }
    return size_t(n);
}

}  // namespace

// The first byte selects the form: 0xFA is raw data, 0x66 is compressed, anything else fails.
// Output that would exceed limit is an error, not a shortened result; limit does not apply to raw
// data.
Result<Bytes> lzo1xDecompressSafe(ByteView payload, size_t limit) {
    if (payload.empty()) return kLZOFailed;
    if (payload[0] == 0xFA) return Bytes(payload.begin() + 1, payload.end());
    if (payload[0] != 0x66) return kLZOFailed;
    if (payload.size() == 1) return Bytes();
    Packet scratch = Packet::Make(limit);
    Result<size_t> n = lzoExpand(payload, scratch.data(), limit);
    if (!n) return n.Err();
    return Bytes(scratch.data(), scratch.data() + *n);
}

// The same rules as lzo1xDecompressSafe, applied to a packet in place. Raw data only needs the
// marker cut off, while compressed data goes to a new buffer because it can outgrow the old one.
// On failure p is left unchanged.
Error lzo1xDecompressPacket(Packet& p, size_t limit) {
    if (p.empty()) return kLZOFailed;
    if (p[0] == 0xFA) {
        p.Narrow(1, p.size() - 1);
        return Error();
    }
    if (p[0] != 0x66) return kLZOFailed;
    if (p.size() == 1) {
        p.Narrow(1, 0);
        return Error();
    }
    Packet out = Packet::Make(limit);
    Result<size_t> n = lzoExpand(p, out.data(), limit);
    if (!n) return n.Err();
    out.Resize(*n);
    p = std::move(out);
    return Error();
}

}  // namespace core::openvpn
