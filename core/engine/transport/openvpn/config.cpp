/*
 * Turns the text settings of an OpenVPN profile into canonical values, checks them and decodes the
 * inline key blocks. Prepare drives this: it normalises the names in place, runs
 * ValidateInstallScriptSubset, which compares exact canonical strings, and then decodes the
 * control-channel key that is set. NegotiateCipher later weighs the prepared record against what
 * the server offers, and CipherKeyLength turns a cipher name into a key size. Nothing is kept
 * between calls except in the ClientConfig the caller passes, so Prepare has to succeed before the
 * rest relies on that record.
 */
#include "core/engine/transport/openvpn/config.h"

#include <algorithm>
#include <cctype>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/transport/openvpn/wrap.h"

namespace core::openvpn {

// The error text in ValidateInstallScriptSubset indexes all seven entries by hand, so a new cipher
// needs a change there, and CipherKeyLength must know its size unless that is 16 bytes.
const char* const kSupportedCiphers[7] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM",      "AES-128-CBC",
                                          "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
const char* const kSupportedDigests[5] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

namespace {

// The unsigned char parameter matters here and in Lower: toupper and tolower are undefined for
// negative values, which a plain char can hold for non-ASCII bytes.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}
// A block of nothing but whitespace counts as not set, so an empty inline tag in a profile behaves
// like a missing one.
bool Blank(const Bytes& b) { return TrimSpace({reinterpret_cast<const char*>(b.data()), b.size()}).empty(); }
// Checks only the frame: a BEGIN marker, the dashes that close its label, and an END marker after
// them. The base64 body is not decoded and the two labels are not compared, so a damaged
// certificate still passes here.
bool HasPEM(const Bytes& b) {
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    const size_t begin = s.find("-----BEGIN ");
    if (begin == std::string_view::npos) return false;
    // Skips the 11 characters of the BEGIN marker, so that its own leading dashes are not taken
    // for the end of the label.
    const size_t endLabel = s.find("-----", begin + 11);
    if (endLabel == std::string_view::npos) return false;
    return s.find("-----END ", endLabel + 5) != std::string_view::npos;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return std::string(s.substr(a, b - a));
}

bool IsSupportedCipher(std::string_view c) {
    return std::any_of(std::begin(kSupportedCiphers), std::end(kSupportedCiphers),
                       [&](const char* s) { return c == s; });
}

// Folds the client spellings into "udp" or "tcp", with empty meaning udp; " TCP4-client " becomes
// "tcp". Any other value, such as "udp6", passes through in lower case so that validation can name
// it in its error.
std::string normalizeProto(std::string_view v) {
    std::string s = Lower(TrimSpace(v));
    if (s.empty() || s == "udp" || s == "udp4") return "udp";
    if (s == "tcp" || s == "tcp4" || s == "tcp-client" || s == "tcp4-client") return "tcp";
    return s;
}

// Also applied to names the server pushes, so both sides compare in the same form: "aes-256-gcm"
// matches "AES-256-GCM". Unknown names come back in upper case and are left to the caller to
// refuse.
std::string normalizeCipher(std::string_view v) {
    std::string s = Upper(TrimSpace(v));
    if (s.empty()) return "AES-128-GCM";
    if (s == "AES-CBC") return "AES-128-CBC";
    return s;
}

std::string normalizeAuth(std::string_view v) {
    std::string s = Upper(TrimSpace(v));
    if (s.empty()) return "SHA256";
    if (s == "SHA-1") return "SHA1";
    return s;
}

// "adaptive" collapses into "yes"; other values, the empty one included, are only trimmed and
// lowered, and validation does not look at them.
std::string normalizeCompLZO(std::string_view v) {
    std::string s = Lower(TrimSpace(v));
    if (s == "yes" || s == "adaptive") return "yes";
    return s;
}

// Reports the first rule broken and changes nothing. The comparisons are case-sensitive, so a
// record that has not been through the normalisers can fail on spelling alone: "TUN" is refused
// although Prepare would have made it "tun".
Error ValidateInstallScriptSubset(const ClientConfig* c) {
    if (!c) return errors::New("nil openvpn client config");
    if (c->RemoteHost.empty() || c->RemotePort == 0)
        return errors::New("openvpn config requires remote host and port");
    if (c->Dev != "tun")
        return gofmt::Errorf("unsupported openvpn dev %q: only dev tun is supported", c->Dev);
    if (c->Proto != "udp" && c->Proto != "tcp") {
        return gofmt::Errorf("unsupported openvpn proto %q: only udp and tcp are supported", c->Proto);
    }
    if (!IsSupportedCipher(c->Cipher)) {
        const auto& s = kSupportedCiphers;
        return gofmt::Errorf(
            "unsupported openvpn cipher %q: only %s, %s, %s, %s, %s, %s and %s are supported", c->Cipher,
            s[0], s[1], s[2], s[3], s[4], s[5], s[6]);
    }
    if (std::none_of(std::begin(kSupportedDigests), std::end(kSupportedDigests),
                     [&](const char* d) { return c->Auth == d; })) {
        const auto& d = kSupportedDigests;
        return gofmt::Errorf("unsupported openvpn auth %q: only %s, %s, %s, %s and %s are supported", c->Auth,
                             d[0], d[1], d[2], d[3], d[4]);
    }
    if (!c->KeyDirection.empty() && c->KeyDirection != "0" && c->KeyDirection != "1") {
        return gofmt::Errorf("unsupported openvpn key-direction %q: only '1' and '0' are supported",
                             c->KeyDirection);
    }
    // At most one form of control-channel protection may be set; this check and the next rule out
    // each pair of the three.
    if (!Blank(c->TLSAuth) && !Blank(c->TLSCrypt))
        return errors::New("openvpn tls-auth and tls-crypt are mutually exclusive");
    if (!Blank(c->TLSCryptV2) && (!Blank(c->TLSAuth) || !Blank(c->TLSCrypt))) {
        return errors::New("openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt");
    }
    if (Blank(c->CA)) return gofmt::Errorf("openvpn config requires inline <%s> block", "ca");
    if (!HasPEM(c->CA)) return errors::New("inline <ca> block is not PEM");
    // A certificate and key together are enough without a username. One without the other is an
    // error even when a username is present, rather than a silent switch to password login.
    if (!Blank(c->Cert) || !Blank(c->Key)) {
        if (Blank(c->Cert) || Blank(c->Key)) {
            return errors::New("openvpn cert and key must both be set when using client certificate auth");
        }
        if (!HasPEM(c->Cert)) return errors::New("inline <cert> block is not PEM");
        if (!HasPEM(c->Key)) return errors::New("inline <key> block is not PEM");
    } else if (TrimSpace(c->Username).empty()) {
        return errors::New("openvpn requires either cert+key or username (auth-user-pass)");
    }
    if (c->PingInterval < Duration(0)) return errors::New("openvpn ping interval must be positive");
    if (c->PingRestart < Duration(0)) return errors::New("openvpn ping restart must be positive");
    if (c->TransitionWindow < Duration(0))
        return errors::New("openvpn transition window must be non-negative");
    return Error();
}

// Works on the caller's record in place, so the names stay normalised even when a later step
// fails. Validation comes before decoding, which means that at most one of the three key blocks
// below is decoded.
Error Prepare(ClientConfig* c) {
    if (!c) return errors::New("nil openvpn client config");
    c->RemoteHost = TrimSpace(c->RemoteHost);
    c->Proto = normalizeProto(c->Proto);
    if (c->Dev.empty()) c->Dev = "tun";
    c->Dev = Lower(TrimSpace(c->Dev));
    c->Cipher = normalizeCipher(c->Cipher);
    c->Auth = normalizeAuth(c->Auth);
    c->CompLZO = normalizeCompLZO(c->CompLZO);
    if (Error err = ValidateInstallScriptSubset(c)) return err;
    auto text = [](const Bytes& b) {
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    if (!Blank(c->TLSAuth)) {
        Result<Bytes> k = DecodeStaticKey(text(c->TLSAuth));
        if (!k) return gofmt::Errorf("parse tls-auth key: %w", k.Err());
        c->TLSAuthKey = *k;
    }
    if (!Blank(c->TLSCrypt)) {
        Result<Bytes> k = DecodeStaticKey(text(c->TLSCrypt));
        if (!k) return gofmt::Errorf("parse tls-crypt key: %w", k.Err());
        c->TLSCryptKey = *k;
    }
    if (!Blank(c->TLSCryptV2)) {
        Result<std::pair<Bytes, Bytes>> k = DecodeTLSCryptV2ClientKey(text(c->TLSCryptV2));
        if (!k) return gofmt::Errorf("parse tls-crypt-v2 client key: %w", k.Err());
        // The decoded pair holds the client key first and the wrapped key second.
        c->TLSCryptV2Key = k->first;
        c->TLSCryptV2WrappedKey = k->second;
    }
    return Error();
}

// Joins the hex digits of the lines between the armour and decodes them. Blank lines, lines
// starting with # and the BEGIN and END lines are skipped, and trimming removes the carriage
// return of CRLF files. The result must be exactly 256 bytes, that is 512 hex digits.
Result<Bytes> DecodeStaticKey(std::string_view text) {
    std::string hex;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string line = TrimSpace(text.substr(pos, nl - pos));
        // Moves past the newline. Without a final newline this gives size + 1, which ends the
        // loop.
        pos = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("-----BEGIN OpenVPN Static key", 0) == 0 ||
            line.rfind("-----END OpenVPN Static key", 0) == 0)
            continue;
        hex += line;
    }
    Bytes b(hex.size() / 2);
    if (Error err = utils::DecodeHex(b, hex)) return err;
    if (b.size() != 256) return gofmt::Errorf("invalid static key length %d, expected 256 bytes", b.size());
    return b;
}

// Expects cfg.Cipher in normalised form, since it is compared and returned as it stands. When the
// server names nothing, the configured cipher is used.
Result<std::string> NegotiateCipher(const ClientConfig& cfg, const std::vector<std::string>& serverList,
                                    const std::string& serverCipher) {
    if (serverList.empty() && serverCipher.empty()) return cfg.Cipher;
    if (!cfg.DataCiphers.empty()) {
        std::vector<std::string> list = serverList;
        if (list.empty()) list.push_back(serverCipher);
        // The server's order decides: with a server list of AES-256-GCM, AES-128-GCM and a client
        // list in the reverse order, the result is AES-256-GCM. The single server cipher is
        // considered only when the list is empty.
        for (const std::string& s : list) {
            const std::string n = normalizeCipher(s);
            for (const std::string& mine : cfg.DataCiphers) {
                if (normalizeCipher(mine) == n) return n;
            }
        }
        if (!cfg.FallbackCipher.empty()) return normalizeCipher(cfg.FallbackCipher);
        return gofmt::Errorf("no common data cipher between client %v and server %v", cfg.DataCiphers, list);
    }
    // Without a client list, a single cipher named by the server takes precedence over the
    // server's list.
    if (!serverCipher.empty()) {
        const std::string n = normalizeCipher(serverCipher);
        if (n == cfg.Cipher) return n;
        if (!cfg.FallbackCipher.empty()) return normalizeCipher(cfg.FallbackCipher);
        if (IsSupportedCipher(n)) return n;
        return gofmt::Errorf("server pushed unsupported cipher %q", serverCipher);
    }
    for (const std::string& s : serverList) {
        if (IsSupportedCipher(normalizeCipher(s))) {
            return cfg.FallbackCipher.empty() ? normalizeCipher(s) : normalizeCipher(cfg.FallbackCipher);
        }
    }
    return cfg.Cipher;
}

// Gives bytes and matches normalised names only; any name not listed, an unknown one included,
// yields 16.
size_t CipherKeyLength(std::string_view c) {
    if (c == "AES-256-GCM" || c == "AES-256-CBC" || c == "CHACHA20-POLY1305") return 32;
    if (c == "AES-192-GCM" || c == "AES-192-CBC") return 24;
    return 16;
}

size_t DataCipherKeyLength(const ClientConfig& cfg) { return CipherKeyLength(cfg.Cipher); }

std::string RemoteAddress(const ClientConfig& cfg) {
    const std::string port = std::to_string(cfg.RemotePort);
    // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart
    // from the one before the port.
    if (cfg.RemoteHost.find(':') != std::string::npos) return "[" + cfg.RemoteHost + "]:" + port;
    return cfg.RemoteHost + ":" + port;
}

}  // namespace core::openvpn
