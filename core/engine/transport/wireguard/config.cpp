#include "core/engine/transport/wireguard/config.h"

#include <charconv>
#include <chrono>
#include <limits>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/utils/hex.h"

namespace core::wireguard {
namespace {

Error Bad(std::string_view key, std::string_view why) {
    return errors::New(gofmt::Sprintf("invalid %s: %s", std::string(key), std::string(why)));
}

Result<Key> ParseKey(std::string_view key, std::string_view value) {
    if (value.size() != 64) {
        return Bad(key, gofmt::Sprintf("expected 32 bytes of hex, got %d characters", value.size()));
    }
    Key k{};
    if (Error err = utils::DecodeHex(k, value)) return Bad(key, err.Message());
    return k;
}

template <class T>
Result<T> ParseNumber(std::string_view key, std::string_view value) {
    T v{};
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
        return Bad(key, gofmt::Sprintf("not a number in range: %q", std::string(value)));
    }
    return v;
}

Result<HeaderRange> ParseHeader(std::string_view key, std::string_view value) {
    HeaderRange r;
    const size_t dash = value.find('-');
    Result<uint32_t> low = ParseNumber<uint32_t>(key, value.substr(0, dash));
    if (!low) return low.Err();
    r.low = r.high = *low;
    if (dash != std::string_view::npos) {
        Result<uint32_t> high = ParseNumber<uint32_t>(key, value.substr(dash + 1));
        if (!high) return high.Err();
        r.high = *high;
    }
    if (r.high < r.low) return Bad(key, "range ends before it starts");
    // Values 1 to 4 are the plain message types.
    if (r.low <= 4 && r.low != 0) return Bad(key, "header values 1 to 4 are reserved");
    return r;
}

Result<bool> ParseBool(std::string_view key, std::string_view value) {
    if (value == "true") return true;
    if (value == "false") return false;
    return Bad(key, gofmt::Sprintf("expected true or false, got %q", std::string(value)));
}

}  // namespace

Result<PacketTemplate> ParsePacketTemplate(std::string_view key, std::string_view value) {
    // One datagram at most.
    constexpr size_t kMaxPacket = 65507;
    PacketTemplate t;
    t.text = std::string(value);
    std::string_view rest = value;
    auto skipSpace = [&rest] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    };
    size_t size = 0;
    for (skipSpace(); !rest.empty(); skipSpace()) {
        if (rest.front() != '<') return Bad(key, gofmt::Sprintf("expected a tag at %q", std::string(rest)));
        const size_t close = rest.find('>');
        if (close == std::string_view::npos) return Bad(key, "unterminated tag");
        std::string_view body = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        const size_t sp = body.find(' ');
        const std::string_view name = body.substr(0, sp);
        std::string_view arg = sp == std::string_view::npos ? std::string_view() : body.substr(sp + 1);
        while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
        while (!arg.empty() && arg.back() == ' ') arg.remove_suffix(1);
        PacketTemplate::Tag tag;
        if (name == "b") {
            if (arg.size() >= 2 && arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X')) arg.remove_prefix(2);
            if (arg.empty() || arg.size() % 2 != 0)
                return Bad(key, gofmt::Sprintf("invalid hex in tag %q", std::string(body)));
            tag.bytes.resize(arg.size() / 2);
            if (Error err = utils::DecodeHex(tag.bytes, arg)) return Bad(key, err.Message());
            size += tag.bytes.size();
        } else if (name == "c" || name == "t") {
            if (!arg.empty()) return Bad(key, gofmt::Sprintf("tag %q takes no value", std::string(body)));
            tag.kind = name == "c" ? PacketTemplate::Kind::Counter : PacketTemplate::Kind::Time;
            size += 4;
        } else if (name == "r" || name == "rc" || name == "rd") {
            Result<uint32_t> n = ParseNumber<uint32_t>(key, arg);
            if (!n) return n.Err();
            if (*n == 0 || *n > kMaxPacket)
                return Bad(key, gofmt::Sprintf("invalid length in tag %q", std::string(body)));
            tag.kind = name == "r"    ? PacketTemplate::Kind::Random
                       : name == "rc" ? PacketTemplate::Kind::RandomChars
                                      : PacketTemplate::Kind::RandomDigits;
            tag.n = *n;
            size += *n;
        } else {
            return Bad(key, gofmt::Sprintf("unknown tag %q", std::string(body)));
        }
        if (size > kMaxPacket) return Bad(key, "larger than one datagram");
        t.tags.push_back(std::move(tag));
    }
    if (t.tags.empty()) return Bad(key, "no tags");
    return t;
}

size_t PacketTemplate::Size() const {
    size_t n = 0;
    for (const Tag& t : tags) {
        n += t.kind == Kind::Bytes                             ? t.bytes.size()
             : t.kind == Kind::Counter || t.kind == Kind::Time ? 4
                                                               : t.n;
    }
    return n;
}

std::vector<uint8_t> PacketTemplate::Generate(uint32_t counter) const {
    std::vector<uint8_t> out;
    out.reserve(Size());
    auto be32 = [&out](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
    };
    for (const Tag& t : tags) {
        switch (t.kind) {
            case Kind::Bytes:
                out.insert(out.end(), t.bytes.begin(), t.bytes.end());
                break;
            case Kind::Counter:
                be32(counter);
                break;
            case Kind::Time:
                be32(uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()));
                break;
            case Kind::Random:
            case Kind::RandomChars:
            case Kind::RandomDigits: {
                const size_t at = out.size();
                out.resize(at + t.n);
                crypto::RandomBytes(std::span(out).subspan(at));
                if (t.kind == Kind::RandomChars) {
                    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
                    for (size_t k = at; k < out.size(); ++k) out[k] = uint8_t(kLetters[out[k] % 52]);
                } else if (t.kind == Kind::RandomDigits) {
                    for (size_t k = at; k < out.size(); ++k) out[k] = uint8_t('0' + out[k] % 10);
                }
                break;
            }
        }
    }
    return out;
}

std::string KeyHex(const Key& k) { return utils::EncodeHex(k); }

Result<DeviceConfig> ParseConfig(std::string_view text, bool amnezia) {
    DeviceConfig cfg;
    PeerConfig* peer = nullptr;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            return errors::New(gofmt::Sprintf("invalid line %q: expected key=value", std::string(line)));
        }
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "public_key") {
            Result<Key> k = ParseKey(key, value);
            if (!k) return k.Err();
            cfg.peers.emplace_back().publicKey = *k;
            peer = &cfg.peers.back();
            continue;
        }
        if (!peer) {
            if (key == "private_key") {
                Result<Key> k = ParseKey(key, value);
                if (!k) return k.Err();
                cfg.privateKey = *k;
            } else if (key == "listen_port") {
                Result<uint16_t> v = ParseNumber<uint16_t>(key, value);
                if (!v) return v.Err();
                cfg.listenPort = *v;
            } else if (key == "fwmark") {
                Result<uint32_t> v = ParseNumber<uint32_t>(key, value);
                if (!v) return v.Err();
            } else if (key == "replace_peers") {
                Result<bool> v = ParseBool(key, value);
                if (!v) return v.Err();
                cfg.replacePeers = *v;
            } else if (amnezia && (key == "jc" || key == "jmin" || key == "jmax" || key == "s1" || key == "s2" ||
                                   key == "s3" || key == "s4")) {
                Result<uint32_t> v = ParseNumber<uint32_t>(key, value);
                if (!v) return v.Err();
                // Paddings and junk stay inside one datagram.
                if (*v > 1280 && key != "jc") return Bad(key, "larger than 1280");
                if (key == "jc" && *v > 128) return Bad(key, "more than 128 junk packets");
                std::optional<uint32_t>& slot = key == "jc"     ? cfg.jc
                                                : key == "jmin" ? cfg.jmin
                                                : key == "jmax" ? cfg.jmax
                                                : key == "s1"   ? cfg.s1
                                                : key == "s2"   ? cfg.s2
                                                : key == "s3"   ? cfg.s3
                                                                : cfg.s4;
                slot = *v;
            } else if (amnezia && (key == "h1" || key == "h2" || key == "h3" || key == "h4")) {
                Result<HeaderRange> v = ParseHeader(key, value);
                if (!v) return v.Err();
                (key == "h1" ? cfg.h1 : key == "h2" ? cfg.h2 : key == "h3" ? cfg.h3 : cfg.h4) = *v;
            } else if (amnezia && key.size() == 2 &&
                       ((key[0] == 'i' && key[1] >= '1' && key[1] <= '5') ||
                        (key[0] == 'j' && key[1] >= '1' && key[1] <= '3'))) {
                Result<PacketTemplate> v = ParsePacketTemplate(key, value);
                if (!v) return v.Err();
                (key[0] == 'i' ? cfg.i[key[1] - '1'] : cfg.j[key[1] - '1']) = std::move(*v);
            } else if (amnezia && key == "itime") {
                Result<uint32_t> v = ParseNumber<uint32_t>(key, value);
                if (!v) return v.Err();
                cfg.itime = *v;
            } else {
                return errors::New(gofmt::Sprintf("unsupported device key %q", std::string(key)));
            }
            continue;
        }
        if (key == "update_only") {
            Result<bool> v = ParseBool(key, value);
            if (!v) return v.Err();
            peer->updateOnly = *v;
        } else if (key == "remove") {
            Result<bool> v = ParseBool(key, value);
            if (!v) return v.Err();
            peer->remove = *v;
        } else if (key == "preshared_key") {
            Result<Key> k = ParseKey(key, value);
            if (!k) return k.Err();
            peer->presharedKey = *k;
        } else if (key == "endpoint") {
            Result<netip::AddrPort> ap = netip::ParseAddrPort(value);
            if (!ap) return Bad(key, ap.Err().Message());
            peer->endpoint = *ap;
        } else if (key == "persistent_keepalive_interval") {
            Result<uint16_t> v = ParseNumber<uint16_t>(key, value);
            if (!v) return v.Err();
            peer->persistentKeepalive = *v;
        } else if (key == "replace_allowed_ips") {
            Result<bool> v = ParseBool(key, value);
            if (!v) return v.Err();
            peer->replaceAllowedIps = *v;
        } else if (key == "allowed_ip") {
            Result<netip::Prefix> p = netip::ParsePrefix(value);
            if (!p) return Bad(key, p.Err().Message());
            peer->allowedIps.push_back(p->Masked());
        } else if (key == "protocol_version") {
            if (value != "1") return Bad(key, gofmt::Sprintf("unsupported version %q", std::string(value)));
        } else {
            return errors::New(gofmt::Sprintf("unsupported peer key %q", std::string(key)));
        }
    }
    return cfg;
}

std::string FormatConfig(const DeviceConfig& cfg) {
    std::string out;
    auto line = [&](std::string_view k, const std::string& v) {
        out.append(k);
        out.push_back('=');
        out.append(v);
        out.push_back('\n');
    };
    auto header = [](const HeaderRange& h) {
        return h.low == h.high ? std::to_string(h.low) : std::to_string(h.low) + "-" + std::to_string(h.high);
    };
    if (cfg.privateKey) line("private_key", KeyHex(*cfg.privateKey));
    if (cfg.listenPort) line("listen_port", std::to_string(*cfg.listenPort));
    if (cfg.replacePeers) line("replace_peers", "true");
    const std::pair<const char*, const std::optional<uint32_t>*> numbers[] = {
        {"jc", &cfg.jc}, {"jmin", &cfg.jmin}, {"jmax", &cfg.jmax}, {"s1", &cfg.s1},
        {"s2", &cfg.s2}, {"s3", &cfg.s3},     {"s4", &cfg.s4}};
    for (const auto& [k, v] : numbers) {
        if (*v) line(k, std::to_string(**v));
    }
    const std::pair<const char*, const std::optional<HeaderRange>*> headers[] = {
        {"h1", &cfg.h1}, {"h2", &cfg.h2}, {"h3", &cfg.h3}, {"h4", &cfg.h4}};
    for (const auto& [k, v] : headers) {
        if (*v) line(k, header(**v));
    }
    for (size_t n = 0; n < cfg.i.size(); ++n) {
        if (cfg.i[n]) line("i" + std::to_string(n + 1), cfg.i[n]->text);
    }
    for (size_t n = 0; n < cfg.j.size(); ++n) {
        if (cfg.j[n]) line("j" + std::to_string(n + 1), cfg.j[n]->text);
    }
    if (cfg.itime) line("itime", std::to_string(*cfg.itime));
    for (const PeerConfig& p : cfg.peers) {
        line("public_key", KeyHex(p.publicKey));
        if (p.remove) line("remove", "true");
        if (p.updateOnly) line("update_only", "true");
        if (p.presharedKey) line("preshared_key", KeyHex(*p.presharedKey));
        if (p.endpoint) line("endpoint", p.endpoint->String());
        if (p.persistentKeepalive) line("persistent_keepalive_interval", std::to_string(*p.persistentKeepalive));
        if (p.replaceAllowedIps) line("replace_allowed_ips", "true");
        for (const netip::Prefix& a : p.allowedIps) line("allowed_ip", a.String());
    }
    return out;
}

}  // namespace core::wireguard
