#include "core/engine/transport/openvpn/keymethod.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/openvpn/config.h"

namespace core::openvpn {

namespace {

const Error kStringTruncated = errors::Sentinel("openvpn string truncated");

Result<std::pair<std::string, size_t>> readOpenVPNString(ByteView b, size_t off) {
    if (b.size() < off + 2) return kStringTruncated;
    const size_t n = size_t(b[off]) << 8 | b[off + 1];
    off += 2;
    if (n == 0) return std::pair<std::string, size_t>(std::string(), off);
    if (b.size() - off < n) return kStringTruncated;
    std::string s(reinterpret_cast<const char*>(b.data() + off), n);
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return std::pair<std::string, size_t>(std::move(s), off + n);
}

bool km2StrComplete(ByteView b, size_t& off) {
    if (b.size() < off + 2) return false;
    const size_t n = size_t(b[off]) << 8 | b[off + 1];
    if (b.size() - off - 2 < n) return false;
    off += 2 + n;
    return true;
}

bool looksLikeFollowingTLSControl(ByteView b) {
    size_t i = 0;
    while (i < b.size() && b[i] == 0) ++i;
    std::string_view s(reinterpret_cast<const char*>(b.data() + i), b.size() - i);
    for (const char* w : {"PUSH_REPLY", "AUTH_FAILED", "PUSH_REQUEST", "AUTH_PENDING", "INFO_PRE", "INFO",
                          "RESTART", "HALT", "EXIT", "CR_RESPONSE"}) {
        if (s.rfind(w, 0) == 0) return true;
    }
    return false;
}

}  // namespace

void appendOpenVPNString(Bytes& b, std::string_view s) {
    if (s.empty()) {
        b.push_back(0);
        b.push_back(0);
        return;
    }
    if (s.size() > 65534) s = s.substr(0, 65534);
    const size_t n = s.size() + 1;
    b.push_back(uint8_t(n >> 8));
    b.push_back(uint8_t(n));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

KeyMethod2Record NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string user,
                                           std::string pass) {
    KeyMethod2Record r;
    crypto::RandomBytes(r.Sources.Client.PreMaster);
    crypto::RandomBytes(r.Sources.Client.Random1);
    crypto::RandomBytes(r.Sources.Client.Random2);
    r.Options = std::move(options);
    r.PeerInfo = std::move(peerInfo);
    r.Username = std::move(user);
    r.Password = std::move(pass);
    return r;
}

Bytes KeyMethod2Record::MarshalClient() const {
    Bytes b(5, 0);
    b[4] = 2;
    const KeySource& c = Sources.Client;
    b.insert(b.end(), c.PreMaster.begin(), c.PreMaster.end());
    b.insert(b.end(), c.Random1.begin(), c.Random1.end());
    b.insert(b.end(), c.Random2.begin(), c.Random2.end());
    appendOpenVPNString(b, Options);
    appendOpenVPNString(b, Username);
    appendOpenVPNString(b, Password);
    appendOpenVPNString(b, PeerInfo);
    return b;
}

std::pair<bool, size_t> RecordComplete(ByteView b) {
    if (b.size() < 69 || b[0] || b[1] || b[2] || b[3] || (b[4] & 0x0F) != 2 || b.size() < 71)
        return {false, 0};
    size_t off = 69;
    for (int i = 0; i < 4; ++i) {
        if (!km2StrComplete(b, off)) return {false, 0};
    }
    return {true, off};
}

Result<std::pair<KeyMethod2Record, size_t>> ParseServerKeyMethod2RecordConsumed(ByteView b) {
    if (b.size() < 69) return errors::New("key method 2 packet too short");
    if (b[0] || b[1] || b[2] || b[3]) return errors::New("invalid key method 2 prefix");
    if ((b[4] & 0x0F) != 2) return gofmt::Errorf("unsupported key method %d", b[4]);
    KeyMethod2Record r;
    std::memcpy(r.Sources.Server.Random1.data(), b.data() + 5, 32);
    std::memcpy(r.Sources.Server.Random2.data(), b.data() + 37, 32);
    auto opt = readOpenVPNString(b, 69);
    if (!opt) return gofmt::Errorf("read options: %w", opt.Err());
    r.Options = opt->first;
    size_t off = opt->second;
    std::string* rest[] = {&r.Username, &r.Password, &r.PeerInfo};
    for (std::string* s : rest) {
        auto v = readOpenVPNString(b, off);
        if (!v) {
            if (looksLikeFollowingTLSControl(b.subspan(off))) break;
            return v.Err();
        }
        *s = v->first;
        off = v->second;
    }
    return std::pair<KeyMethod2Record, size_t>(std::move(r), off);
}

Bytes openvpnPRF(ByteView secret, std::string_view label, std::initializer_list<ByteView> seed, size_t n) {
    Bytes out(n);
    Bytes fullSeed(label.begin(), label.end());
    for (ByteView s : seed) fullSeed.insert(fullSeed.end(), s.begin(), s.end());
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    char md[] = "MD5-SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, fullSeed.data(), fullSeed.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx, out.data(), out.size(), params) <= 0) out.assign(n, 0);
    EVP_KDF_CTX_free(ctx);
    return out;
}

Result<KeyMaterial> DeriveClientKeyMaterial(size_t keyLength, const KeySource2& src, const SessionID& client,
                                            const SessionID& server) {
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) {
        return gofmt::Errorf("unsupported data cipher key length %d", keyLength);
    }
    const Bytes master = openvpnPRF(src.Client.PreMaster, "OpenVPN master secret",
                                    {src.Client.Random1, src.Server.Random1}, 48);
    const Bytes block = openvpnPRF(master, "OpenVPN key expansion",
                                   {src.Client.Random2, src.Server.Random2, client, server}, 256);
    KeyMaterial k;
    k.SendCipherKey.assign(block.begin(), block.begin() + keyLength);
    k.SendHMACKey.assign(block.begin() + 64, block.begin() + 128);
    k.RecvCipherKey.assign(block.begin() + 128, block.begin() + 128 + keyLength);
    k.RecvHMACKey.assign(block.begin() + 192, block.begin() + 256);
    return k;
}

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO) {
    const bool lzo = compLZO == "yes";
    const bool big = cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305";
    return gofmt::Sprintf(
        "V4,dev-type tun,link-mtu %s,tun-mtu 1500,proto %s,%scipher %s,auth %s,keysize %s,key-method "
        "2,tls-client",
        lzo ? "1544" : "1550", proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4", lzo ? "comp-lzo," : "", cipher,
        auth, big ? "256" : "128");
}

std::string InstallScriptPeerInfo(std::string_view cipher, const std::vector<std::string>& dataCiphers,
                                  std::string_view compLZO,
                                  const std::map<std::string, std::string>& peerInfo) {
    const bool lzo = compLZO == "yes";
    auto ver = peerInfo.find("IV_VER");
    std::string ciphers;
    for (const std::string& c : dataCiphers) {
        if (!ciphers.empty()) ciphers += ":";
        ciphers += normalizeCipher(c);
    }
    if (dataCiphers.empty()) ciphers = std::string(cipher);
    std::string out = gofmt::Sprintf("IV_VER=%s\nIV_PROTO=%d\n%sIV_CIPHERS=%s\n",
                                     ver != peerInfo.end() ? ver->second : std::string("korvan-openvpn"), 22,
                                     lzo ? "IV_LZO=1\n" : "", ciphers);
    for (const auto& [k, v] : peerInfo) {  // a std::map walks its keys in byte order
        if (k == "IV_VER" || k == "IV_PROTO" || k == "IV_CIPHERS" || (lzo && k == "IV_LZO")) continue;
        out += k + "=" + v + "\n";
    }
    return out;
}

}  // namespace core::openvpn
