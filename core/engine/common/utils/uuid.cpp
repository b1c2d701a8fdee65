/*
 * Builds, prints and parses 16-byte UUIDs. Random ids are cut from a per-thread batch of system
 * random bytes, and name-based ids from a SHA-1 digest; both then pass through SetVersion, which
 * stamps the version and variant bits. Parsing picks the spelling by length alone, strips any
 * wrapper and hands the digits to DecodeHex. UUIDMap joins the two halves by hashing whatever does
 * not parse. The one piece of state shared between threads is the fork counter that tells a batch
 * it is stale.
 */
#include "core/engine/common/utils/uuid.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <pthread.h>
#include <sys/random.h>

#include <openssl/evp.h>

#include "core/engine/common/utils/hex.h"

namespace core::utils {

namespace {

// Overwrites the high four bits of byte 6 and the top two bits of byte 8, keeping the rest. With
// version 4, 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
void SetVersion(UUID& u, uint8_t version) {
    u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | version << 4);
    u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
}

// The 36-character form: digits with "-" at offsets 8, 13, 18 and 23.
std::optional<UUID> ParseCanonical(std::string_view s) {
    // The length test comes first, so the indexing after it stays in range.
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    std::string digits;
    digits.reserve(32);
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        digits += s[i];
    }
    UUID u;
    // A true result from DecodeHex means failure. A "-" at any other offset is copied into digits
    // and is left for it to refuse.
    if (DecodeHex(u.bytes, digits)) return std::nullopt;
    return u;
}

std::optional<UUID> ParseBare(std::string_view s) {
    if (s.size() != 32) return std::nullopt;
    UUID u;
    if (DecodeHex(u.bytes, s)) return std::nullopt;
    return u;
}

std::optional<UUID> ParseEither(std::string_view s) {
    return s.size() == 36 ? ParseCanonical(s) : ParseBare(s);
}

}  // namespace

std::string UUID::String() const {
    std::string hex = EncodeHex(bytes);
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < hex.size(); ++i) {
        // Offsets count hex digits, not output characters: the dashes already written shift them
        // to 8, 13, 18 and 23 in the result.
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += hex[i];
    }
    return out;
}

bool UUID::IsNil() const {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

namespace {

// Random bytes are drawn from the system 16 UUIDs at a time: one getrandom per id cost more than
// the rest of a DNS query. Each thread has its own batch; a forked child throws the batch of the
// thread that forked away, so that it never hands out the ids its parent will.
std::atomic<uint64_t> forkGeneration{0};

// `used` is the offset of the next unused byte and moves in steps of 16, so it lands exactly on
// 256 after 16 ids. It starts there, which makes the first Take fill the batch.
struct RandomBatch {
    std::array<uint8_t, 16 * 16> bytes;
    size_t used = 16 * 16;
    uint64_t generation = 0;

    void Take(std::array<uint8_t, 16>& out) {
        // Registered once per process and before the first Fill, so no filled batch can go through
        // a fork unnoticed.
        static const bool registered = [] {
            pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
            return true;
        }();
        (void)registered;
        // The handler runs in the child on its only thread, so relaxed order is enough. If the
        // parent's counter is 0, the child reads 1, differs from the copied generation and
        // refills.
        uint64_t now = forkGeneration.load(std::memory_order_relaxed);
        if (used == bytes.size() || generation != now) {
            Fill();
            // Updated only after Fill returns: if it throws, the condition above still holds and
            // the next Take tries again.
            generation = now;
        }
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(used), out.size(), out.begin());
        // Handed-out bytes are not kept.
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(used), out.size(), 0);
        used += out.size();
    }

    void Fill() {
        size_t got = 0;
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what it has.
        while (got < bytes.size()) {
            ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "secure random source");
            }
            got += static_cast<size_t>(n);
        }
        used = 0;
    }
};

}  // namespace

UUID NewUUIDV4() {
    thread_local RandomBatch batch;
    UUID u;
    batch.Take(u.bytes);
    SetVersion(u, 4);
    return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size()) == 1 &&
              EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &len) == 1;
    // Freed before the throw so that a failure does not leak the context; a null ctx is accepted.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("SHA-1 digest failed");
    UUID u;
    // SHA-1 gives 20 bytes, of which the first 16 are kept.
    std::copy(digest, digest + u.bytes.size(), u.bytes.begin());
    SetVersion(u, 5);
    return u;
}

std::optional<UUID> ParseUUID(std::string_view text) {
    constexpr std::string_view kURN = "urn:uuid:";
    // The lengths are 32 or 36, plus 2 for braces or 9 for the prefix, so ParseEither receives
    // exactly 32 or 36 characters.
    switch (text.size()) {
        case 32:
        case 36:
            return ParseEither(text);
        case 34:
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return ParseEither(text.substr(1, text.size() - 2));
        case 41:
        case 45:
            if (!text.starts_with(kURN)) return std::nullopt;
            return ParseEither(text.substr(kURN.size()));
        default:
            return std::nullopt;
    }
}

UUID UUIDMap(std::string_view text) {
    // Text that happens to be 32 hex digits is taken as a UUID and not hashed.
    if (auto u = ParseUUID(text)) return *u;
    return NewUUIDV5(UUID{}, text);
}

}  // namespace core::utils
