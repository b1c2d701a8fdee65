#include "core/engine/transport/ssr/tools/tools.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "core/engine/common/crypto/crypto.h"

namespace core::ssr::tools {

namespace {

Mac mac(const EVP_MD* md, ByteView key, ByteView data) {
    Mac out;
    unsigned len = 0;
    HMAC(md, key.data(), int(key.size()), data.data(), data.size(), out.b, &len);
    out.n = uint8_t(len);
    return out;
}

Bytes hmac(const EVP_MD* md, ByteView key, ByteView data) {
    const Mac m = mac(md, key, data);
    return Bytes(m.begin(), m.end());
}

Bytes digest(const EVP_MD* md, ByteView data) {
    Bytes out(EVP_MD_get_size(md));
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return out;
}

}  // namespace

Mac MacMD5(ByteView key, ByteView data) { return mac(EVP_md5(), key, data); }
Mac MacSHA1(ByteView key, ByteView data) { return mac(EVP_sha1(), key, data); }
Bytes HmacMD5(ByteView key, ByteView data) { return hmac(EVP_md5(), key, data); }
Bytes HmacSHA1(ByteView key, ByteView data) { return hmac(EVP_sha1(), key, data); }
Bytes MD5Sum(ByteView data) { return digest(EVP_md5(), data); }
Bytes SHA1Sum(ByteView data) { return digest(EVP_sha1(), data); }

uint32_t CRC32(ByteView data) {
    return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}
uint32_t Adler32(ByteView data) {
    return uint32_t(adler32(1, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}

void AppendRandBytes(Bytes& b, size_t n) {
    const size_t at = b.size();
    b.resize(at + n);
    crypto::RandomBytes(std::span(b).subspan(at));
}

uint64_t RandIntn(uint64_t n) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return n <= 1 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

namespace {
thread_local std::vector<Bytes> freeBuffers;
}

Bytes TakeBuffer() {
    if (freeBuffers.empty()) return Bytes();
    Bytes b = std::move(freeBuffers.back());
    freeBuffers.pop_back();
    return b;
}

void GiveBuffer(Bytes&& b) {
    if (freeBuffers.size() >= 8 || b.capacity() > 65536 + 4096) return;
    b.clear();
    freeBuffers.push_back(std::move(b));
}

void ReleaseBuffer(Bytes& b) {
    GiveBuffer(std::move(b));
    Bytes().swap(b);
}

void XorShift128Plus::InitFromBin(ByteView seed) {
    uint8_t block[16] = {};
    std::memcpy(block, seed.data(), std::min<size_t>(seed.size(), 16));
    s[0] = s[1] = 0;
    for (int i = 7; i >= 0; i--) {
        s[0] = s[0] << 8 | block[i];
        s[1] = s[1] << 8 | block[8 + i];
    }
}

void XorShift128Plus::InitFromBinAndLength(ByteView seed, int length) {
    uint8_t block[16] = {};
    std::memcpy(block, seed.data(), std::min<size_t>(seed.size(), 16));
    PutLE16(block, uint16_t(length));
    InitFromBin(block);
    for (int i = 0; i < 4; i++) Next();
}

}  // namespace core::ssr::tools
