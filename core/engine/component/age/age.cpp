/*
 * Decrypts age files, binary or armored, and parses the identities that open them. The path runs
 * from DecryptBytes through DecodeArmor to Decrypt, which parses the header, offers its stanzas to
 * the identities in turn, checks the header MAC with the file key it gets, and then decrypts the
 * payload chunk by chunk. Identities share one signal, ErrIncorrectIdentity, for a stanza that is
 * not theirs; another error ends the whole attempt. Bech32 at the end serves the text form of the
 * X25519 and hybrid keys.
 */
#include "core/engine/component/age/age.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/component/age/hybrid.h"

namespace core::age {

// Compared with == to tell "not mine, go on" from a real failure, so an identity has to return
// this very value for a plain miss.
const Error ErrIncorrectIdentity = errors::Sentinel("incorrect identity for recipient block");

namespace {

using crypto::Bytes;
using crypto::ByteView;

constexpr std::string_view kIntro = "age-encryption.org/v1\n";
constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kArmorFooter = "-----END AGE ENCRYPTED FILE-----";
constexpr size_t kColumns = 64;
constexpr size_t kFileKeySize = 16;
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kTagSize = crypto::kAeadTagSize;
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";

ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Base64 without padding, canonical only: one encoding per value, no line breaks inside.
Result<std::string> DecodeRaw(std::string_view s) {
    if (s.find_first_of("\r\n") != std::string_view::npos) return errors::New("unexpected newline character");
    auto d = base64::Decode(base64::Encoding::kRawStd, s);
    if (d.err) return d.err;
    // The round trip refuses spellings that decode to the same bytes. "AB" carries leftover bits
    // that are not zero; if the decoder lets it through, its one zero byte encodes back as "AA"
    // and the comparison fails.
    if (base64::Encode(base64::Encoding::kRawStd, d.bytes) != s) return errors::New("non-canonical base64");
    return std::move(d.bytes);
}

// The ChaCha20-Poly1305 wrap of a file key under a zero nonce.
Result<std::string> UnwrapFileKey(ByteView key, std::string_view body, std::string_view kind) {
    // The length has to be settled before Open writes into a 16-byte buffer: 16 bytes of key plus
    // a 16-byte tag make 32.
    if (body.size() != kFileKeySize + kTagSize)
        return errors::New(std::string("invalid ") + std::string(kind) +
                           " recipient block: incorrect file key size");
    crypto::Aead aead(crypto::AeadKind::ChaCha20Poly1305, key);
    // The wrap key is derived from the stanza's own share or salt, so it is meant for a single
    // message and the nonce need not vary.
    std::array<uint8_t, crypto::kAeadNonceSize> nonce{};
    std::string out(kFileKeySize, '\0');
    // A failed tag looks the same whether the key is wrong or the body was changed, so it counts
    // as a miss and the search goes on.
    if (!aead.Open(nonce, {}, View(body), reinterpret_cast<uint8_t*>(out.data())))
        return ErrIncorrectIdentity;
    return out;
}

// Tries every stanza: the first that is for this identity gives the key; ErrIncorrectIdentity when
// none is.
template <class F>
Result<std::string> MultiUnwrap(const std::vector<Stanza>& stanzas, F&& unwrapOne) {
    for (const Stanza& s : stanzas) {
        Result<std::string> key = unwrapOne(s);
        if (key) return key;
        // Other errors end the loop: the stanza has this identity's type but is malformed or
        // cannot be processed, and later stanzas are not tried.
        if (key.Err() == ErrIncorrectIdentity) continue;
        return key;
    }
    return ErrIncorrectIdentity;
}

// Opens X25519 stanzas: the single argument is the sender's share, and the secret it gives with
// key_ is turned by HKDF into the key that wraps the file key.
class X25519Identity final : public Identity {
  public:
    explicit X25519Identity(crypto::EcdhKey key) : key_(std::move(key)) {}

    Result<std::string> Unwrap(const std::vector<Stanza>& stanzas) const override {
        return MultiUnwrap(stanzas, [this](const Stanza& s) -> Result<std::string> {
            if (s.Type != "X25519") return ErrIncorrectIdentity;
            if (s.Args.size() != 1) return errors::New("invalid X25519 recipient block");
            auto share = DecodeRaw(s.Args[0]);
            if (!share) return gofmt::Errorf("failed to parse X25519 recipient: %v", share.Err());
            if (share->size() != 32) return errors::New("invalid X25519 recipient block");
            auto shared = key_.Ecdh(View(*share));
            if (!shared) return gofmt::Errorf("invalid X25519 recipient: %v", shared.Err());
            // The salt is the 32-byte share followed by this identity's own public key. The order
            // matters, since swapping the halves derives a different wrap key.
            Bytes salt(share->begin(), share->end());
            salt.insert(salt.end(), key_.PublicKey().begin(), key_.PublicKey().end());
            Bytes prk = crypto::HkdfExtract(crypto::Hash::SHA256, salt, *shared);
            Bytes wrapKey = crypto::HkdfExpand(crypto::Hash::SHA256, prk, View(kX25519Label), 32);
            return UnwrapFileKey(wrapKey, s.Body, "X25519");
        });
    }

  private:
    crypto::EcdhKey key_;
};

// Opens mlkem768x25519 stanzas: the argument is decapsulated to a shared secret, and the context
// built from that secret opens the body.
class HybridIdentity final : public Identity {
  public:
    explicit HybridIdentity(HybridKey key) : key_(std::move(key)) {}

    Result<std::string> Unwrap(const std::vector<Stanza>& stanzas) const override {
        return MultiUnwrap(stanzas, [this](const Stanza& s) -> Result<std::string> {
            if (s.Type != "mlkem768x25519") return ErrIncorrectIdentity;
            if (s.Args.size() != 1) return errors::New("invalid mlkem768x25519 recipient block");
            auto enc = DecodeRaw(s.Args[0]);
            if (!enc || enc->size() != kHybridEncSize)
                return errors::New("invalid mlkem768x25519 recipient block");
            // Checked ahead of Open, so a body of the wrong length is a hard error and does not
            // pass for a stanza meant for someone else.
            if (s.Body.size() != kFileKeySize + kTagSize)
                return errors::New("invalid mlkem768x25519 recipient block: incorrect file key size");
            auto shared = key_.Decapsulate(View(*enc));
            // Failing to decapsulate, like failing to open the body below, is a miss; only failing
            // to build the context is a hard error.
            if (!shared) return ErrIncorrectIdentity;
            auto ctx = HybridContext(*shared);
            if (!ctx) return ctx.Err();
            auto key = ctx->Open({}, View(s.Body));
            if (!key) return ErrIncorrectIdentity;
            return Str(*key);
        });
    }

  private:
    HybridKey key_;
};

// A decimal without sign or leading zeros.
bool ParseWorkFactor(std::string_view s, int& out) {
    // At most two digits and no leading zero: "18" gives 1, then 1 * 10 + 8 = 18, while "0", "08"
    // and "100" are refused. The result lies between 1 and 99, so it cannot overflow.
    if (s.empty() || s.size() > 2 || s[0] < '1' || s[0] > '9') return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// Opens scrypt stanzas by deriving the wrap key from the passphrase. The derivation runs anew for
// each scrypt stanza it is given, at the cost the stanza names.
class ScryptIdentity final : public Identity {
  public:
    ScryptIdentity(std::string passphrase, int maxWorkFactor)
        : passphrase_(std::move(passphrase)), maxWorkFactor_(maxWorkFactor) {}

    Result<std::string> Unwrap(const std::vector<Stanza>& stanzas) const override {
        return MultiUnwrap(stanzas, [this](const Stanza& s) -> Result<std::string> {
            if (s.Type != "scrypt") return ErrIncorrectIdentity;
            if (s.Args.size() != 2) return errors::New("invalid scrypt recipient block");
            auto salt = DecodeRaw(s.Args[0]);
            if (!salt) return gofmt::Errorf("failed to parse scrypt salt: %v", salt.Err());
            if (salt->size() != 16) return errors::New("invalid scrypt recipient block");
            int logN = 0;
            if (!ParseWorkFactor(s.Args[1], logN))
                return gofmt::Errorf("invalid scrypt work factor: %q", s.Args[1]);
            // The work factor comes from a header whose MAC is not checked yet, and each step up
            // doubles time and memory, so the cap has to apply before the derivation starts.
            if (logN > maxWorkFactor_) return gofmt::Errorf("scrypt work factor too large: %d", logN);
            std::string fullSalt = std::string(kScryptLabel) + *salt;
            const uint64_t n = uint64_t{1} << logN, r = 8, p = 1;
            // Passed explicitly because OpenSSL's default ceiling of 32 MiB is too low for larger
            // factors. For logN = 18 this is 1024 * (262144 + 3) + 1048576 = 269487104 bytes, the
            // working memory plus 1 MiB of slack.
            const uint64_t maxMem = 128 * r * (n + p + 2) + (1 << 20);
            std::array<uint8_t, 32> key{};
            if (EVP_PBE_scrypt(passphrase_.data(), passphrase_.size(),
                               reinterpret_cast<const unsigned char*>(fullSalt.data()), fullSalt.size(), n, r,
                               p, maxMem, key.data(), key.size()) != 1)
                return errors::New("scrypt: key derivation failed");
            return UnwrapFileKey(key, s.Body, "scrypt");
        });
    }

  private:
    std::string passphrase_;
    int maxWorkFactor_;
};

// macInput and payload are views into the file text given to ParseHeaderOnly, so that text has to
// outlive the Header; stanzas and mac are copies.
struct Header {
    std::vector<Stanza> stanzas;
    std::string_view macInput;  // the header up to and including "---"
    std::string mac;
    std::string_view payload;
};

// Printable ASCII without the space, which separates arguments. Bytes from 0x80 up fail whether
// char is signed or not.
bool IsArgChar(char c) { return c >= 33 && c <= 126; }

// The next line without its "\n"; false at the end of the input (a line must end in "\n").
bool NextLine(std::string_view& rest, std::string_view& line) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return true;
}

// Reads stanzas until the closing "--- " line and hands back what follows as the payload. Nothing
// is authenticated here, and a header without stanzas is accepted; Decrypt then finds no match for
// it.
Result<Header> ParseHeaderOnly(std::string_view file) {
    if (file.substr(0, kIntro.size()) != kIntro) {
        std::string_view first = file.substr(0, std::min(file.find('\n'), file.size()));
        return gofmt::Errorf("unexpected intro: %q", first);
    }
    Header h;
    std::string_view rest = file.substr(kIntro.size());
    std::string_view line;
    for (;;) {
        // Taken before NextLine moves rest on, as it is the offset in file where the MAC input is
        // cut.
        size_t lineStart = file.size() - rest.size();
        if (!NextLine(rest, line)) return errors::ErrUnexpectedEOF;
        if (line.substr(0, 4) == "--- ") {
            // The MAC covers the three dashes but not the space after them, nor the MAC itself.
            h.macInput = file.substr(0, lineStart + 3);
            auto mac = DecodeRaw(line.substr(4));
            if (!mac || mac->size() != 32) return gofmt::Errorf("malformed closing line: %q", line);
            h.mac.assign(mac->data(), mac->size());
            h.payload = rest;
            return h;
        }
        if (line.substr(0, 3) != "-> ") return gofmt::Errorf("malformed stanza opening line: %q", line);
        Stanza s;
        std::string_view args = line.substr(3);
        for (;;) {
            size_t sp = args.find(' ');
            std::string_view arg = args.substr(0, sp);
            // Two spaces in a row, or one at the end of the line, give an empty argument and are
            // refused. The Type test below relies on this: it is empty only before the first word.
            if (arg.empty() || !std::all_of(arg.begin(), arg.end(), IsArgChar))
                return gofmt::Errorf("malformed stanza opening line: %q", line);
            if (s.Type.empty())
                s.Type = std::string(arg);
            else
                s.Args.emplace_back(arg);
            if (sp == std::string_view::npos) break;
            args.remove_prefix(sp + 1);
        }
        for (;;) {
            if (!NextLine(rest, line)) return errors::ErrUnexpectedEOF;
            if (line.size() > kColumns)
                return gofmt::Errorf("malformed body line %q: line is too long", line);
            auto part = DecodeRaw(line);
            if (!part) return gofmt::Errorf("malformed body line %q: %v", line, part.Err());
            s.Body += *part;
            // A line under 64 columns ends the body. 64 columns hold 48 bytes, so a 32-byte body
            // fits on one line of 43, while a body of exactly 48 bytes needs an empty line after
            // its full one.
            if (line.size() < kColumns) break;
        }
        h.stanzas.push_back(std::move(s));
    }
}

// Takes the input key before the salt, the reverse of crypto::HkdfExtract; both are byte views, so
// the compiler will not catch a swap.
Bytes HkdfSha256(ByteView ikm, ByteView salt, std::string_view info, size_t n) {
    return crypto::HkdfExpand(crypto::Hash::SHA256, crypto::HkdfExtract(crypto::Hash::SHA256, salt, ikm),
                              View(info), n);
}

// The payload is a 16-byte nonce, which salts the payload key, and then chunks of up to 64 KiB,
// each with its own tag. Plaintext is returned only once the last chunk has passed; an error on
// the way drops what was gathered.
Result<std::string> DecryptPayload(std::string_view fileKey, std::string_view payload) {
    constexpr size_t kNonceSize = 16;
    if (payload.size() < kNonceSize)
        return gofmt::Errorf("failed to read nonce: %w", errors::ErrUnexpectedEOF);
    Bytes key = HkdfSha256(View(fileKey), View(payload.substr(0, kNonceSize)), "payload", 32);
    payload.remove_prefix(kNonceSize);
    crypto::Aead aead(crypto::AeadKind::ChaCha20Poly1305, key);
    std::string out;
    std::array<uint8_t, crypto::kAeadNonceSize> nonce{};
    for (uint64_t counter = 0;; ++counter) {
        if (payload.size() < kTagSize) return errors::ErrUnexpectedEOF;
        // A full-sized chunk is the last one only when nothing follows it.
        const bool last = payload.size() <= kChunkSize + kTagSize;
        const size_t n = last ? payload.size() : kChunkSize + kTagSize;
        // An empty last chunk is valid only as the sole chunk, which is how an empty plaintext is
        // stored.
        if (last && n == kTagSize && counter > 0)
            return errors::New("last chunk is empty, try age v1.0.0, and please consider reporting this");
        // The counter is big-endian and ends at byte 10: chunk 258 sets byte 9 to 1 and byte 10 to
        // 2. Reordered chunks therefore fail to open.
        for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
        // The final byte marks the last chunk, so a file cut off at a chunk border fails: the
        // chunk now at the end was sealed with 0 here.
        nonce[11] = last ? 1 : 0;
        size_t at = out.size();
        // Grown before the pointer is taken, since resize may move the buffer.
        out.resize(at + n - kTagSize);
        if (!aead.Open(nonce, {}, View(payload.substr(0, n)), reinterpret_cast<uint8_t*>(out.data() + at)))
            return errors::New("failed to decrypt and authenticate payload chunk");
        payload.remove_prefix(n);
        if (last) return out;
    }
}

}  // namespace

Result<IdentityPtr> ParseX25519Identity(std::string_view text) {
    auto d = Bech32Decode(text);
    if (!d) return gofmt::Errorf("malformed secret key: %v", d.Err());
    // Bech32Decode returns the prefix in the case it was written in, so a key in lower case passes
    // the checksum but is refused here.
    if (d->first != "AGE-SECRET-KEY-")
        return gofmt::Errorf("malformed secret key: unknown type %q", d->first);
    if (d->second.size() != 32) return errors::New("malformed secret key: invalid X25519 secret key");
    auto key = crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, View(d->second));
    if (!key) return gofmt::Errorf("malformed secret key: %v", key.Err());
    return IdentityPtr(std::make_shared<X25519Identity>(std::move(*key)));
}

Result<IdentityPtr> ParseHybridIdentity(std::string_view text) {
    auto d = Bech32Decode(text);
    if (!d) return gofmt::Errorf("malformed secret key: %v", d.Err());
    if (d->first != "AGE-SECRET-KEY-PQ-")
        return gofmt::Errorf("malformed secret key: unknown type %q", d->first);
    // The data part is a seed from which HybridKey::FromSeed builds the key, so its length is
    // checked against the seed size.
    if (d->second.size() != kHybridSeedSize)
        return errors::New("malformed secret key: invalid hybrid secret key");
    auto key = HybridKey::FromSeed(View(d->second));
    if (!key) return gofmt::Errorf("malformed secret key: %v", key.Err());
    return IdentityPtr(std::make_shared<HybridIdentity>(std::move(*key)));
}

// Nothing is derived here. The passphrase is kept as given, and a wrong one shows up only as a
// miss in Unwrap.
IdentityPtr NewScryptIdentity(std::string passphrase, int maxWorkFactor) {
    return std::make_shared<ScryptIdentity>(std::move(passphrase), maxWorkFactor);
}

namespace {

bool ValidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<uint8_t>(s[i]);
        // The lead byte gives the sequence length; 0 marks a stray continuation byte or a lead of
        // 0xF8 and above. E2 82 AC has n = 3 and builds 0x2, 0x82, then 0x20AC.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) {
            auto cc = static_cast<uint8_t>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

Result<IdentityPtr> parseIdentity(std::string_view line) {
    // Each prefix ends in the "1" that separates Bech32 prefix from data, so no line can match
    // both.
    if (line.substr(0, 19) == "AGE-SECRET-KEY-PQ-1") return ParseHybridIdentity(line);
    if (line.substr(0, 16) == "AGE-SECRET-KEY-1") return ParseX25519Identity(line);
    return errors::New("unknown identity type");
}

}  // namespace

// Parses one identity per line, skipping empty lines and those that start with '#'. The first bad
// line fails the whole text, and a text that yields no identity is an error too.
Result<std::vector<IdentityPtr>> parseIdentities(std::string_view text) {
    constexpr size_t kSizeLimit = size_t{1} << 24;
    constexpr size_t kLineLimit = 64 * 1024;
    // Text beyond 16 MiB is dropped without an error, and a line that straddles the limit is
    // parsed as cut.
    text = text.substr(0, kSizeLimit);
    std::vector<IdentityPtr> ids;
    int n = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.size() >= kLineLimit)
            return errors::New("failed to read identities file: bufio.Scanner: token too long");
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in the text.
        ++n;
        if (!ValidUTF8(line)) return errors::New("identities file is not valid UTF-8");
        if (line.empty() || line[0] == '#') continue;
        auto id = parseIdentity(line);
        if (!id) return gofmt::Errorf("error at line %d: %v", n, id.Err());
        ids.push_back(std::move(*id));
    }
    if (ids.empty()) return errors::New("no identities found");
    return ids;
}

// Identities are tried in the given order and the first file key found is used. The returned
// plaintext has passed both the header MAC and the chunk tags.
Result<std::string> Decrypt(std::string_view file, const std::vector<IdentityPtr>& identities) {
    if (identities.empty()) return errors::New("no identities specified");
    auto h = ParseHeaderOnly(file);
    if (!h) return gofmt::Errorf("failed to read header: %w", h.Err());
    // Done before any identity is tried, so a header that mixes scrypt with other stanzas is
    // refused whichever identity is at hand.
    for (const Stanza& s : h->stanzas) {
        if (s.Type == "scrypt" && h->stanzas.size() != 1)
            return errors::New("an scrypt recipient must be the only one");
    }
    std::string fileKey;
    std::vector<Error> misses;
    for (const IdentityPtr& id : identities) {
        auto key = id->Unwrap(h->stanzas);
        if (!key && key.Err() == ErrIncorrectIdentity) {
            misses.push_back(key.Err());
            continue;
        }
        if (!key) return key.Err();
        fileKey = std::move(*key);
        break;
    }
    // Empty can only mean that no identity matched, because stanza bodies are held to a 16-byte
    // key plus its tag.
    if (fileKey.empty()) {
        // Every identity has missed by now, so one miss means one identity was given; its error is
        // wrapped to stay reachable for the caller.
        if (misses.size() == 1)
            return errors::Wrap("identity did not match any of the recipients: " + misses[0].Message(),
                                misses[0]);
        return errors::New("no identity matched any of the recipients");
    }
    // The MAC key comes from the file key, so the header can be verified only after the unwrap.
    // The "header" label and empty salt keep this key apart from the payload key.
    Bytes macKey = HkdfSha256(View(fileKey), {}, "header", 32);
    Bytes mac = crypto::Hmac(crypto::Hash::SHA256, macKey, View(h->macInput));
    if (!crypto::ConstantTimeEqual(mac, View(h->mac))) return errors::New("bad header MAC");
    return DecryptPayload(fileKey, h->payload);
}

Result<std::string> DecodeArmor(std::string_view text) {
    auto fail = [](std::string msg) { return errors::New("armor: " + msg); };
    constexpr size_t kWhitespaceLimit = 1024;
    size_t lead = text.find_first_not_of(" \t\r\n");
    if (lead == std::string_view::npos || lead > kWhitespaceLimit) return fail("invalid header");
    text.remove_prefix(lead);
    // Unlike NextLine, this accepts a last line without "\n" and strips one trailing "\r", so CRLF
    // text and a footer at the very end both work.
    auto takeLine = [&text](std::string_view& line) {
        if (text.empty()) return false;
        size_t nl = text.find('\n');
        line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
    };
    std::string_view line;
    if (!takeLine(line) || line != kArmorHeader) return fail(gofmt::Sprintf("invalid first line: %q", line));
    std::string out;
    // Only the last body line may be under 64 columns. Once one is seen, an empty line included,
    // the next line has to be the footer.
    bool shortSeen = false;
    for (;;) {
        if (!takeLine(line)) return fail("unexpected EOF");
        if (line == kArmorFooter) break;
        if (shortSeen) return fail("invalid closing line");
        if (line.size() > kColumns) return fail("column limit exceeded");
        // Armor uses padded base64, unlike the header. The round trip again allows one spelling
        // per value.
        auto d = base64::Decode(base64::Encoding::kStd, line);
        if (d.err || base64::Encode(base64::Encoding::kStd, d.bytes) != line)
            return fail("invalid base64 line");
        out += d.bytes;
        shortSeen = line.size() < kColumns;
    }
    if (text.find_first_not_of(" \t\r\n") != std::string_view::npos)
        return fail("trailing data after armored file");
    return out;
}

// Content that does not start with the armor header at its very first byte comes back unchanged
// and without an error, binary age files included. In that case the identities are not even
// parsed.
Result<std::string> DecryptBytes(std::string_view content, const std::vector<std::string>& identities) {
    if (content.substr(0, kArmorHeader.size()) != kArmorHeader) return std::string(content);
    std::vector<IdentityPtr> ids;
    for (const std::string& text : identities) {
        auto parsed = parseIdentities(text);
        if (!parsed) return parsed.Err();
        ids.insert(ids.end(), parsed->begin(), parsed->end());
    }
    auto file = DecodeArmor(content);
    if (!file) return file.Err();
    return Decrypt(*file, ids);
}

// Bech32 (BIP 173).
namespace {

// A character's position is its 5-bit value: 'q' is 0, 'p' is 1 and 'l' is 31. The digit '1' is
// absent, which leaves it free as the separator.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The Bech32 checksum over 5-bit values. chk holds 30 bits; each step shifts in one value and
// folds the five bits pushed out back in through kGen. A first value of 3 gives (1 << 5) ^ 3 = 35.
uint32_t Polymod(const std::vector<uint8_t>& values) {
    static constexpr uint32_t kGen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    uint32_t chk = 1;
    for (uint8_t v : values) {
        uint32_t top = chk >> 25;
        chk = (chk & 0x1ffffff) << 5 ^ v;
        for (int i = 0; i < 5; ++i)
            if ((top >> i) & 1) chk ^= kGen[i];
    }
    return chk;
}

// Feeds the prefix to the checksum as high bits, a zero, then low bits: "age" becomes 3 3 3 0 1 7
// 5. Expects lower case, as the high bits differ between cases.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
    std::vector<uint8_t> out;
    for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
    out.push_back(0);
    for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
    return out;
}

// Changes ASCII letters only and ignores the locale; other bytes pass through, which the case
// checks on Bech32 text depend on.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

// Returns the prefix in its original case and the data as bytes. The checksum is verified before
// the data is regrouped.
Result<std::pair<std::string, std::string>> Bech32Decode(std::string_view text) {
    if (Lower(text) != text && Upper(text) != text) return errors::New("mixed case");
    // The last '1' is the separator, since the prefix may contain that digit but the data cannot.
    size_t pos = text.rfind('1');
    // The prefix needs at least one character, and six checksum characters have to fit after the
    // separator.
    if (pos == std::string_view::npos || pos < 1 || pos + 7 > text.size())
        return gofmt::Errorf("separator '1' at invalid position: pos=%d, len=%d",
                             pos == std::string_view::npos ? -1 : static_cast<int>(pos),
                             static_cast<int>(text.size()));
    std::string_view hrp = text.substr(0, pos);
    for (size_t i = 0; i < hrp.size(); ++i) {
        if (hrp[i] < 33 || hrp[i] > 126)
            return gofmt::Errorf("invalid character human-readable part: s[%d]=%d", static_cast<int>(i),
                                 static_cast<int>(static_cast<uint8_t>(hrp[i])));
    }
    std::string lower = Lower(text);
    std::vector<uint8_t> values = HrpExpand(Lower(hrp));
    size_t dataStart = values.size();
    for (size_t i = pos + 1; i < lower.size(); ++i) {
        size_t d = kCharset.find(lower[i]);
        if (d == std::string_view::npos)
            return gofmt::Errorf("invalid character data part: s[%d]=%d", static_cast<int>(i - pos - 1),
                                 static_cast<int>(static_cast<uint8_t>(lower[i])));
        values.push_back(static_cast<uint8_t>(d));
    }
    if (Polymod(values) != 1) return errors::New("invalid checksum");
    // 5-bit groups to bytes, without padding beyond the last byte.
    std::string data;
    uint32_t acc = 0;
    int bits = 0;
    // Stops short of the last six values, which are the checksum. A 32-byte key takes 52 groups,
    // 260 bits, and leaves 4 bits over.
    for (size_t i = dataStart; i + 6 < values.size(); ++i) {
        acc = (acc << 5) | values[i];
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            data.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Five or more bits left over mean a group that was not needed: three groups make 15 bits, one
    // byte and 7 spare, where two groups would have done.
    if (bits >= 5) return errors::New("illegal zero padding");
    // Moves the leftover bits to the top of the low byte, where they have to be zero so that each
    // value has one spelling. With no bits left the test passes.
    if ((acc << (8 - bits)) & 0xff) return errors::New("non-zero padding");
    return std::make_pair(std::string(hrp), std::move(data));
}

std::string Bech32Encode(std::string_view hrp, std::string_view data) {
    // Upper-case output needs a prefix with at least one letter and none in lower case; a
    // mixed-case prefix gives lower-case output.
    const bool upper = Upper(hrp) == hrp && Lower(hrp) != hrp;
    std::string lowHrp = Lower(hrp);
    std::vector<uint8_t> groups;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : data) {
        acc = (acc << 8) | static_cast<uint8_t>(c);
        bits += 8;
        // Up to four bits wait for the next byte. A lone 0xFF yields 31 and leaves three set bits,
        // which are padded below with zeros to 28.
        while (bits >= 5) {
            bits -= 5;
            groups.push_back((acc >> bits) & 31);
        }
    }
    if (bits > 0) groups.push_back((acc << (5 - bits)) & 31);
    std::vector<uint8_t> values = HrpExpand(lowHrp);
    values.insert(values.end(), groups.begin(), groups.end());
    // Six zeros hold the place of the checksum. The XOR with 1 then makes Polymod over the
    // finished string equal 1, which is what Bech32Decode tests for.
    values.insert(values.end(), 6, 0);
    uint32_t mod = Polymod(values) ^ 1;
    std::string out = lowHrp + "1";
    for (uint8_t g : groups) out.push_back(kCharset[g]);
    for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
    // Upper-casing comes last because the checksum is computed over the lower-case prefix.
    return upper ? Upper(out) : out;
}

}  // namespace core::age
