/*
 * Finds the server name in a new UDP flow's QUIC Initial packets while passing each datagram on to
 * the wrapped sender. Send walks the packets coalesced in a datagram, decrypts the Initials with
 * keys derived from the connection id, and copies their CRYPTO frames into one buffer at their
 * stream offsets. Once the bytes from offset 0 hold a whole ClientHello, the name is stored and
 * sniffing closes, which wakes DoSniff. A parse error, a timeout or Close also ends sniffing, and
 * later datagrams are then only forwarded. The helpers take lock_ themselves, so none may be
 * called with it held.
 */
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/component/sniffer/quic.h"
#include "core/engine/component/sniffer/sniffer.h"

namespace core::sniffer {

namespace quicdetail {

// Upper bound for any CRYPTO end offset, and for a ClientHello together with its 4-byte handshake
// header.
constexpr size_t kMaxCryptoData = 65536;
constexpr size_t kScratchSize = 16384;
constexpr auto kSniffWait = std::chrono::seconds(3);

// The two numbers after each version are the codes of Initial and Retry in the header's two type
// bits, and they differ between versions. Salt and label prefix must belong to the same version,
// or the derived keys open nothing.
constexpr std::array<quicStructure, 3> kStructures = {{
    {0xff00001d,
     0,
     3,
     {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
      0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
     "quic"},
    {0x00000001,
     0,
     3,
     {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
     "quic"},
    {0x6b3343cf,
     1,
     0,
     {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
     "quicv2"},
}};

// A QUIC variable-length integer at pos; false when the bytes end inside it.
bool ReadVarint(std::span<const uint8_t> b, size_t& pos, uint64_t& v) {
    // On failure pos and v both stay as they were. The top two bits of the first byte give the
    // length, 1, 2, 4 or 8 bytes, and the other bits start the big-endian value: 0x44 0x00 takes
    // two bytes and yields 1024.
    if (pos >= b.size()) return false;
    const size_t len = size_t(1) << (b[pos] >> 6);
    if (b.size() - pos < len) return false;
    v = b[pos] & 0x3f;
    for (size_t i = 1; i < len; ++i) v = v << 8 | b[pos + i];
    pos += len;
    return true;
}

// RFC 9000 appendix A.3.
int64_t DecodePacketNumber(int64_t largest, uint64_t truncated, size_t bits) {
    // Picks the number nearest to the expected one whose low bits match. With largest 254 and an
    // 8-bit 2, expected is 255 and the candidate 2 lies at or below 127, so 258 is returned.
    const int64_t expected = largest + 1;
    const int64_t win = int64_t(1) << bits;
    const int64_t hwin = win / 2;
    const int64_t mask = win - 1;
    const int64_t candidate = (expected & ~mask) | static_cast<int64_t>(truncated);
    if (candidate <= expected - hwin && candidate < (int64_t(1) << 62) - win) return candidate + win;
    // The test against win keeps the result from going negative at the start of a flow: with
    // largest -1, an 8-bit 200 stays 200.
    if (candidate > expected + hwin && candidate >= win) return candidate - win;
    return candidate;
}

}  // namespace quicdetail

const quicStructure* getQUICStructure(uint32_t version) {
    for (const auto& s : quicdetail::kStructures) {
        // The pointer leads into a static table, so callers can keep it without owning it.
        if (s.ver == version) return &s;
    }
    return nullptr;
}

crypto::Bytes hkdfExpandLabel(crypto::ByteView secret, std::string_view label, size_t length) {
    constexpr std::string_view kPrefix = "tls13 ";
    crypto::Bytes info;
    // Two bytes of output length, one of label length and one for the empty context make up the 4.
    // For "client in" and 32 bytes, info is 00 20 0f, then "tls13 client in", then 00.
    info.reserve(4 + kPrefix.size() + label.size());
    info.push_back(static_cast<uint8_t>(length >> 8));
    info.push_back(static_cast<uint8_t>(length));
    info.push_back(static_cast<uint8_t>(kPrefix.size() + label.size()));
    info.insert(info.end(), kPrefix.begin(), kPrefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(0);
    return crypto::HkdfExpand(crypto::Hash::SHA256, secret, info, length);
}

quicLabels expandLabels(crypto::ByteView clientSecret, std::string_view prefix) {
    quicLabels l;
    std::string label(prefix);
    // The sizes of the arrays in quicLabels set the requested lengths, 16, 16 and 12 bytes, so the
    // copies below fit exactly.
    auto hp = hkdfExpandLabel(clientSecret, label + " hp", l.hp.size());
    auto key = hkdfExpandLabel(clientSecret, label + " key", l.key.size());
    auto iv = hkdfExpandLabel(clientSecret, label + " iv", l.iv.size());
    std::copy(hp.begin(), hp.end(), l.hp.begin());
    std::copy(key.begin(), key.end(), l.key.begin());
    std::copy(iv.begin(), iv.end(), l.iv.begin());
    return l;
}

quicInitialKey::quicInitialKey(crypto::ByteView id, const quicStructure& structure)
    : destConnID(id.begin(), id.end()) {
    // The secret depends only on the version's salt and the connection id, both readable in the
    // packet header. Only the client's direction is derived, so these keys do not open the
    // server's Initials.
    crypto::Bytes initial = crypto::HkdfExtract(crypto::Hash::SHA256, structure.initialSalt, id);
    crypto::Bytes client = hkdfExpandLabel(initial, "client in", 32);
    labels = expandLabels(client, structure.labelPrefix);
    aead = crypto::Aead(crypto::AeadKind::AES128GCM, labels.key);
    hp = crypto::AesBlock(labels.hp);
}

Result<quicDecrypted> quicInitialKey::Open(std::span<const uint8_t> packet, size_t pn,
                                           std::span<uint8_t> scratch) {
    // The header-protection sample is the 16 bytes starting 4 bytes after pn, as if the packet
    // number had its full length. This check keeps the sample inside the packet and also leaves at
    // least 16 sealed bytes for the tag.
    if (packet.size() < pn + 20) return ErrNotQUIC;
    // The mask, the unprotected header and the plaintext, one after another.
    if (scratch.size() < 16 + packet.size()) return ErrQUICDecryptionFailed;
    uint8_t* mask = scratch.data();
    hp.Encrypt(packet.data() + pn + 4, mask);
    uint8_t* header = scratch.data() + 16;
    std::copy_n(packet.data(), pn, header);
    // The length of the packet number is itself masked, so the first byte must be unmasked before
    // pnLen can be read. A long header has only its low four bits protected.
    header[0] ^= mask[0] & 0x0f;
    const size_t pnLen = (header[0] & 0x03) + 1;
    if (packet.size() < pn + pnLen) return ErrNotQUIC;
    uint64_t truncated = 0;
    for (size_t i = 0; i < pnLen; ++i) {
        // Mask byte 0 went to the first byte, so the number's bytes use mask bytes 1 to 4.
        header[pn + i] = packet[pn + i] ^ mask[1 + i];
        truncated = truncated << 8 | header[pn + i];
    }
    const int64_t number = quicdetail::DecodePacketNumber(largestPacketNumber, truncated, pnLen * 8);
    std::array<uint8_t, crypto::kAeadNonceSize> nonce;
    std::copy(labels.iv.begin(), labels.iv.end(), nonce.begin());
    // XORs the full number, big-endian, into the last 8 bytes of the IV. Packet 1 changes only the
    // last byte; a wrongly rebuilt number gives another nonce and the tag check fails.
    for (size_t i = 0; i < 8; ++i)
        nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(uint64_t(number) >> (8 * i));
    const size_t headerLen = pn + pnLen;
    auto sealed = packet.subspan(headerLen);
    uint8_t* plain = header + headerLen;
    // The unprotected header is the associated data, so it has to be complete before this call.
    // The plaintext lands right behind it in scratch and is valid only until scratch is used
    // again.
    if (!aead.Open(nonce, {header, headerLen}, sealed, plain)) return ErrQUICDecryptionFailed;
    return quicDecrypted{{plain, sealed.size() - crypto::kAeadTagSize}, number};
}

void bitmap::setRange(uint64_t start, uint64_t end) {
    if (start >= end) return;
    // Grows to a power of two of words so that a stream arriving in small pieces seldom resizes.
    // An end of 1100 needs 18 words and gets 32.
    const size_t need = (end - 1) / 64 + 1;
    if (words.size() < need) {
        size_t n = 1;
        while (n < need) n <<= 1;
        words.resize(n, 0);
    }
    for (uint64_t i = start; i < end;) {
        // An aligned stretch of 64 or more bits is written as one word; the ragged ends go bit by
        // bit.
        if (i % 64 == 0 && end - i >= 64) {
            words[i / 64] = ~uint64_t(0);
            i += 64;
        } else {
            words[i / 64] |= uint64_t(1) << (i % 64);
            ++i;
        }
    }
}

uint64_t bitmap::firstUnset(uint64_t start, uint64_t end) const {
    for (uint64_t i = start; i < end; ++i) {
        // Bits beyond the stored words count as unset.
        if (i / 64 >= words.size()) return i;
        const uint64_t word = words[i / 64];
        if (word == ~uint64_t(0) && i % 64 == 0) {
            // Together with the loop's own increment this skips 64 bits. It may step past end, in
            // which case the loop stops and end is returned.
            i += 63;
            continue;
        }
        if (!(word >> (i % 64) & 1)) return i;
    }
    return end;
}

quicPacketSender::quicPacketSender(constant::PacketSenderPtr sender, constant::sniffer::ReplaceDomain replace)
    : replaceDomain_(std::move(replace)), sender_(std::move(sender)) {}

quicPacketSender::~quicPacketSender() {
    // After close() the buffer is an empty one, so the capacity test keeps it from going back to
    // the pool twice.
    if (buffer_.capacity()) pool::Put(std::move(buffer_));
}

void quicPacketSender::Send(constant::PacketAdapterPtr packet) {
    bool closed;
    {
        std::shared_lock lock(lock_);
        closed = closed_;
    }
    // The bytes are parsed before the packet is moved into the wrapped sender. An error only ends
    // sniffing; the datagram is still sent.
    if (!closed && readQUICData(packet->Data())) close();
    sender_->Send(std::move(packet));
}

Task<Error> quicPacketSender::DoSniff(constant::MetadataPtr metadata) {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), quicdetail::kSniffWait);
    Error waited = co_await done_.Wait(ctx);
    cancel();
    // No error means done_ fired, either with a name or because sniffing ended without one;
    // result_ is then empty and the metadata stays untouched.
    if (!waited) {
        std::string result;
        {
            std::shared_lock lock(lock_);
            result = result_;
        }
        if (!result.empty() && replaceDomain_) replaceDomain_(*metadata, result);
    } else {
        // On timeout sniffing is closed, so that later datagrams are no longer parsed or buffered.
        close();
    }
    co_return co_await sender_->DoSniff(std::move(metadata));
}

void quicPacketSender::Close() {
    sender_->Close();
    // Also wakes a DoSniff that is still waiting.
    close();
}

void quicPacketSender::close() {
    std::unique_lock lock(lock_);
    // Several paths can end sniffing, and this test lets only the first release the buffer and
    // fire done_. result_ is kept for DoSniff to read.
    if (closed_) return;
    closed_ = true;
    if (buffer_.capacity()) pool::Put(std::move(buffer_));
    buffer_ = pool::Bytes();
    receivedCryptoData_.words.clear();
    receivedCryptoData_.words.shrink_to_fit();
    contiguousCryptoEnd_ = 0;
    done_.Fire();
}

Error quicPacketSender::readQUICData(std::span<const uint8_t> data) {
    pool::Bytes scratch;
    Error err;
    // One datagram may carry several packets; each call returns the length of the packet at the
    // front. The scratch buffer is shared by all of them, and errors leave through break so that
    // it returns to the pool.
    for (bool coalesced = false; !data.empty(); coalesced = true) {
        auto length = readQUICPacket(data, coalesced, scratch);
        if (!length.Ok()) {
            err = length.Err();
            break;
        }
        if (*length == 0 || *length > data.size()) {
            err = ErrNotQUIC;
            break;
        }
        data = data.subspan(*length);
    }
    if (scratch.capacity()) pool::Put(std::move(scratch));
    if (err) return err;
    auto name = tryAssemble();
    if (!name.Ok()) return name.Err();
    if (!name->empty()) {
        {
            std::unique_lock lock(lock_);
            // Stored before close() fires done_, so a woken DoSniff finds the name.
            result_ = std::move(*name);
        }
        close();
    }
    return {};
}

Result<size_t> quicPacketSender::readQUICPacket(std::span<const uint8_t> b, bool coalesced,
                                                pool::Bytes& scratch) {
    const uint8_t first = b[0];
    if (!(first & 0x80)) {
        // A short header has no length field, so behind another packet it takes up the rest of the
        // datagram. At the front it means the flow does not begin with an Initial.
        if (coalesced) return b.size();
        return ErrNotQUICInitial;
    }
    if (!(first & 0x40)) return ErrNotQUICInitial;
    // One flag byte, four version bytes and the length of the destination id.
    if (b.size() < 6) return ErrNotQUIC;
    const quicStructure* structure;
    {
        std::unique_lock lock(lock_);
        // The version is read only once per flow; later packets are parsed by the same table
        // entry.
        if (!structure_) {
            const uint32_t version = uint32_t(b[1]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 8 | b[4];
            structure_ = getQUICStructure(version);
            if (!structure_) return ErrNotQUIC;
        }
        structure = structure_;
    }
    size_t pos = 5;
    const size_t dcidLen = b[pos++];
    if (dcidLen == 0 || b.size() - pos < dcidLen) return ErrNotQUIC;
    const auto dcid = b.subspan(pos, dcidLen);
    pos += dcidLen;
    if (pos >= b.size()) return ErrNotQUIC;
    const size_t scidLen = b[pos++];
    if (b.size() - pos < scidLen) return ErrNotQUIC;
    pos += scidLen;

    const uint8_t type = (first >> 4) & 0x3;
    // Retry carries no length field, so nothing can follow it in the datagram.
    if (type == structure->typeRetry) return b.size();
    uint64_t v = 0;
    if (type == structure->typeInitial) {
        // Only an Initial has a token, here skipped by its length. Comparing with the bytes left,
        // rather than adding to pos, cannot overflow.
        if (!quicdetail::ReadVarint(b, pos, v) || v > b.size() - pos) return ErrNotQUIC;
        pos += v;
    }
    if (!quicdetail::ReadVarint(b, pos, v) || v > b.size() - pos) return ErrNotQUIC;
    const size_t end = pos + v;
    // Other long-header packets are stepped over by length, since an Initial may follow them.
    if (type != structure->typeInitial) return end;

    if (!scratch.capacity()) scratch = pool::Get(quicdetail::kScratchSize);
    // Cut at end, because the tag is the packet's last bytes and a coalesced packet may follow.
    auto plain = decryptQUICInitialPacket(b.first(end), pos, dcid, scratch.span());
    if (!plain.Ok()) {
        // A packet that fails to decrypt is skipped and sniffing goes on; other errors end it.
        if (errors::Is(plain.Err(), ErrQUICDecryptionFailed)) return end;
        return plain.Err();
    }
    if (Error err = readQUICFrames(*plain)) return err;
    return end;
}

Result<std::span<const uint8_t>> quicPacketSender::decryptQUICInitialPacket(std::span<const uint8_t> packet,
                                                                            size_t pn,
                                                                            std::span<const uint8_t> dcid,
                                                                            std::span<uint8_t> scratch) {
    std::unique_lock lock(lock_);
    // structure_ is already set here, because readQUICPacket fixes it first. The first Initial's
    // connection id gives the first key set.
    if (!initialKeys_[0]) initialKeys_[0] = std::make_unique<quicInitialKey>(dcid, *structure_);
    Error last;
    bool sameID = false;
    for (auto& key : initialKeys_) {
        if (!key) continue;
        auto opened = key->Open(packet, pn, scratch);
        if (opened.Ok()) {
            key->largestPacketNumber = std::max(key->largestPacketNumber, opened->number);
            return opened->plaintext;
        }
        last = opened.Err();
        sameID =
            sameID || std::equal(dcid.begin(), dcid.end(), key->destConnID.begin(), key->destConnID.end());
    }
    // Keys for this id were already tried, and deriving them again would give the same result.
    if (sameID) return last;
    auto fresh = std::make_unique<quicInitialKey>(dcid, *structure_);
    // Packet numbers go on across a change of connection id, so the new set starts from the
    // largest seen.
    for (auto& key : initialKeys_) {
        if (key) fresh->largestPacketNumber = std::max(fresh->largestPacketNumber, key->largestPacketNumber);
    }
    auto opened = fresh->Open(packet, pn, scratch);
    if (!opened.Ok()) return opened.Err();
    fresh->largestPacketNumber = opened->number;
    // Installed only after it has opened a packet, so a stray id cannot displace a working second
    // set. The first set is never replaced.
    initialKeys_[1] = std::move(fresh);
    return opened->plaintext;
}

Error quicPacketSender::readQUICFrames(std::span<const uint8_t> b) {
    using quicdetail::ReadVarint;
    for (size_t pos = 0; pos < b.size();) {
        {
            std::shared_lock lock(lock_);
            if (closed_) return {};
        }
        while (pos < b.size() && b[pos] == 0) ++pos;  // PADDING
        if (pos == b.size()) return {};
        uint64_t type = 0;
        if (!ReadVarint(b, pos, type)) return errors::ErrUnexpectedEOF;
        uint64_t v = 0;
        switch (type) {
            case 0x01:  // PING
                break;
            case 0x02:
            case 0x03: {  // ACK
                uint64_t ranges = 0;
                // Largest acknowledged, delay, range count and first range; further ranges are
                // pairs.
                if (!ReadVarint(b, pos, v) || !ReadVarint(b, pos, v) || !ReadVarint(b, pos, ranges) ||
                    !ReadVarint(b, pos, v)) {
                    return errors::ErrUnexpectedEOF;
                }
                // A huge count ends soon, because every round consumes at least two bytes or
                // fails.
                for (uint64_t i = 0; i < ranges; ++i) {
                    if (!ReadVarint(b, pos, v) || !ReadVarint(b, pos, v)) return errors::ErrUnexpectedEOF;
                }
                if (type == 0x03) {
                    for (int i = 0; i < 3; ++i) {
                        if (!ReadVarint(b, pos, v)) return errors::ErrUnexpectedEOF;
                    }
                }
                break;
            }
            case 0x06: {  // CRYPTO
                uint64_t offset = 0, length = 0;
                if (!ReadVarint(b, pos, offset) || !ReadVarint(b, pos, length) || length > b.size() - pos) {
                    return errors::ErrUnexpectedEOF;
                }
                if (Error err = addCryptoData(offset, b.subspan(pos, length))) return err;
                pos += length;
                break;
            }
            case 0x1c: {  // CONNECTION_CLOSE
                uint64_t reason = 0;
                if (!ReadVarint(b, pos, v) || !ReadVarint(b, pos, v) || !ReadVarint(b, pos, reason) ||
                    reason > b.size() - pos) {
                    return errors::ErrUnexpectedEOF;
                }
                pos += reason;
                break;
            }
            default:
                return ErrNotQUICInitial;
        }
    }
    return {};
}

Error quicPacketSender::addCryptoData(uint64_t offset, std::span<const uint8_t> data) {
    if (data.empty()) return {};
    // The offset is tested first so that the subtraction cannot wrap.
    if (offset > quicdetail::kMaxCryptoData || data.size() > quicdetail::kMaxCryptoData - offset) {
        return ErrShortBuffer;
    }
    const size_t end = offset + data.size();
    std::unique_lock lock(lock_);
    if (closed_) return {};
    if (buffer_.capacity() < end) {
        pool::Bytes grown = pool::Get(static_cast<int64_t>(end));
        // Copied before the old buffer goes back to the pool. Gaps between segments hold no
        // meaningful bytes; only the bitmap tells which offsets arrived.
        if (buffer_.size()) std::copy_n(buffer_.data(), buffer_.size(), grown.data());
        if (buffer_.capacity()) pool::Put(std::move(buffer_));
        buffer_ = std::move(grown);
    } else if (buffer_.size() < end) {
        buffer_.resize(end);
    }
    std::copy(data.begin(), data.end(), buffer_.data() + offset);
    receivedCryptoData_.setRange(offset, end);
    // Moves on only when the segment covers the first missing byte. If 1000 to 1500 comes first,
    // the end stays 0; when 0 to 1000 follows, the scan runs on to 1500.
    if (contiguousCryptoEnd_ >= offset && contiguousCryptoEnd_ < end) {
        contiguousCryptoEnd_ = receivedCryptoData_.firstUnset(contiguousCryptoEnd_, buffer_.size());
    }
    return {};
}

Result<std::string> quicPacketSender::tryAssemble() {
    std::shared_lock lock(lock_);
    // An empty string without an error means keep sniffing.
    if (closed_ || contiguousCryptoEnd_ == 0) return std::string();
    std::span<const uint8_t> hello(buffer_.data(), contiguousCryptoEnd_);
    if (hello.size() > 3) {
        // Four bytes are enough to reject another handshake type or an oversized message without
        // waiting for the rest.
        if (hello[0] != 1) return ErrNotClientHello;
        const size_t length = size_t(hello[1]) << 16 | size_t(hello[2]) << 8 | hello[3];
        if (length + 4 > quicdetail::kMaxCryptoData) return ErrShortBuffer;
    }
    auto name = ReadClientHello(hello);
    if (name.Ok()) return name;
    // Zero marks a real parse error, which ends sniffing; a length within the limit means more
    // bytes must arrive first.
    const size_t needed = NeededLength(name.Err());
    if (needed == 0) return name;
    if (needed <= quicdetail::kMaxCryptoData) return std::string();
    return ErrShortBuffer;
}

// The bytes are ignored: names are found only through the sender that WrapperSender returns.
Result<std::string> QUICSniffer::SniffData(std::span<const uint8_t>) const { return ErrUnsupportedSniffer; }

constant::PacketSenderPtr QUICSniffer::WrapperSender(constant::PacketSenderPtr sender,
                                                     constant::sniffer::ReplaceDomain replace) {
    return std::make_shared<quicPacketSender>(std::move(sender), std::move(replace));
}

}  // namespace core::sniffer
