/*
 * Decodes ECHConfig bytes into owned structures, either a single entry or a length-prefixed list
 * of them. The list parser checks its own length, hands the rest of the input to the entry parser,
 * and uses the entry's Length to find where the next one starts. An entry is read field by field
 * through a bounds-checked cursor; the suite and extension blocks are copied out and walked with
 * cursors of their own. The first field that does not fit ends the whole parse with an error, so a
 * caller gets no partial list.
 */
#include "core/engine/component/ech/echparser/echparser.h"

namespace core::echparser {

namespace {

// Reads within a span and reports the first field that did not fit.
struct Cursor {
    // pos never exceeds b.size(), so the checks subtract rather than add and cannot wrap, however
    // large n is.
    std::span<const uint8_t> b;
    size_t pos = 0;
    bool U8(uint8_t& v) {
        if (b.size() - pos < 1) return false;
        v = b[pos++];
        return true;
    }
    bool U16(uint16_t& v) {
        if (b.size() - pos < 2) return false;
        // Big-endian: the bytes FE 0D read as 0xFE0D.
        v = static_cast<uint16_t>(b[pos] << 8 | b[pos + 1]);
        pos += 2;
        return true;
    }
    bool Bytes(size_t n, std::vector<uint8_t>& out) {
        if (b.size() - pos < n) return false;
        out.assign(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + n));
        pos += n;
        return true;
    }
    bool Vec8(std::vector<uint8_t>& out) {
        uint8_t n;
        return U8(n) && Bytes(n, out);
    }
    bool Vec16(std::vector<uint8_t>& out) {
        uint16_t n;
        return U16(n) && Bytes(n, out);
    }
};

Error Fail(std::string field) { return errors::Make<EchConfigErr>(std::move(field)); }

}  // namespace

std::string EchConfigErr::Error() const {
    if (field_.empty()) return "tls: malformed ECHConfig";
    return "tls: malformed ECHConfig, invalid " + field_ + " field";
}

Result<ParsedConfig> ParseECHConfig(std::span<const uint8_t> enc) {
    Cursor c{enc};
    ParsedConfig out;
    ECHConfig& cfg = out.config;
    if (!c.U16(cfg.Version)) return Fail("version");
    if (!c.U16(cfg.Length)) return Fail("length");
    // Length leaves out the four header bytes, so Length 9 needs 13 bytes of input. The check must
    // come before the copy into raw, which relies on it.
    if (enc.size() < size_t{cfg.Length} + 4) return Fail("length");
    cfg.raw.assign(enc.begin(), enc.begin() + cfg.Length + 4);
    if (cfg.Version != 0xFE0D) {
        out.skip = true;
        return out;
    }
    if (!c.U8(cfg.ConfigID)) return Fail("config_id");
    if (!c.U16(cfg.KemID)) return Fail("kem_id");
    if (!c.Vec16(cfg.PublicKey)) return Fail("public_key");
    std::vector<uint8_t> suites;
    if (!c.Vec16(suites)) return Fail("cipher_suites");
    Cursor s{suites};
    // A suite takes four bytes. An empty block yields no suites and is accepted, while a block of
    // 3 bytes fails at the AEAD id.
    while (s.pos < suites.size()) {
        ECHCipher cs;
        if (!s.U16(cs.KDFID)) return Fail("cipher_suites kdf_id");
        if (!s.U16(cs.AEADID)) return Fail("cipher_suites aead_id");
        cfg.SymmetricCipherSuite.push_back(cs);
    }
    if (!c.U8(cfg.MaxNameLength)) return Fail("maximum_name_length");
    if (!c.Vec8(cfg.PublicName)) return Fail("public_name");
    std::vector<uint8_t> exts;
    if (!c.Vec16(exts)) return Fail("extensions");
    Cursor e{exts};
    while (e.pos < exts.size()) {
        ECHExtension ext;
        if (!e.U16(ext.Type)) return Fail("extensions type");
        if (!e.Vec16(ext.Data)) return Fail("extensions data");
        cfg.Extensions.push_back(std::move(ext));
    }
    return out;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
    static const Error kMalformedList = errors::New("tls: malformed ECHConfigList");
    // The size test comes first because two bytes are read and 2 is subtracted from the size.
    if (data.size() < 2 ||
        static_cast<uint16_t>(data[0] << 8 | data[1]) != static_cast<uint16_t>(data.size() - 2))
        return kMalformedList;
    std::vector<ECHConfig> configs;
    size_t pos = 2;
    while (pos < data.size()) {
        if (data.size() - pos < 4) return errors::New("tls: malformed ECHConfig");
        auto parsed = ParseECHConfig(data.subspan(pos));
        if (!parsed) return parsed.Err();
        // Skipped versions advance too, which is how unknown entries are stepped over.
        pos += 4 + size_t{parsed->config.Length};
        if (!parsed->skip) configs.push_back(std::move(parsed->config));
    }
    return configs;
}

}  // namespace core::echparser
