/*
 * Converts the module's values to text or bytes and back: addresses, network IDs, identities,
 * worlds and network configurations, plus the login URL. An address is a hash of its public key,
 * so an identity can be checked from its own contents; World::Parse does this for each root it
 * reads. Binary data goes through Put64 and Reader, hex text through ParseHex and Unhex, and
 * configurations through JSON. StateStore checks each object name with ValidObjectName before it
 * touches the file system, and RotateIdentity is built from its Get, Put and Delete.
 */
#include "core/engine/transport/zerotier/zerotier.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/utils/hex.h"

namespace core::zerotier {

namespace {

// The text must have exactly the given number of digits, in either case; digits may be at most 16,
// or the top bits would be shifted out. "1f" gives (1 << 4) | 15 = 31.
Result<uint64_t> ParseHex(std::string_view text, size_t digits) {
    if (text.size() != digits) return errors::New("wrong length");
    uint64_t v = 0;
    for (char c : text) {
        int d = 0;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return errors::New(gofmt::Sprintf("encoding/hex: invalid byte: U+%04X '", int(static_cast<unsigned char>(c))) +
                               std::string(1, c) + "'");
        }
        v = (v << 4) | uint64_t(d);
    }
    return v;
}

std::string Hex(ByteView b) { return utils::EncodeHex(b); }

Result<Bytes> Unhex(std::string_view s) {
    if (s.size() % 2 != 0) return errors::New("odd length hex");
    Bytes out(s.size() / 2);
    if (Error err = utils::DecodeHex(out, s)) return err;
    return out;
}

void Put64(Bytes& b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// A cursor over binary data. A read that does not fit returns 0 or an empty view, leaves at where
// it was and clears ok, which is not set again, so World::Parse can read a run of fields before
// testing it.
struct Reader {
    ByteView data;
    size_t at = 0;
    bool ok = true;
    uint64_t Get(int bytes) {
        if (at + size_t(bytes) > data.size()) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | data[at++];
        return v;
    }
    ByteView Take(size_t n) {
        if (at + n > data.size()) {
            ok = false;
            return {};
        }
        ByteView v = data.subspan(at, n);
        at += n;
        return v;
    }
};

}  // namespace

// An address is a nonzero 40-bit number whose top byte is not 0xff: ff00000001 shifted right by 32
// gives 0xff and is refused.
bool ValidAddress(Address a) { return a != 0 && a <= 0xffffffffffULL && (a >> 32) != 0xff; }

std::string AddressString(Address a) { return gofmt::Sprintf("%010x", a); }

Result<Address> ParseAddress(std::string_view text) {
    Result<uint64_t> v = ParseHex(text, 10);
    if (!v || !ValidAddress(*v)) return errors::New("invalid ZeroTier node address");
    return *v;
}

Result<NetworkID> ParseNetworkID(std::string_view text) {
    if (text.size() != 16) return errors::New("invalid ZeroTier network ID");
    Result<uint64_t> v = ParseHex(text, 16);
    if (!v) return errors::New("invalid ZeroTier network ID: " + v.Err().Message());
    // A value up to 0xffffff has nothing set above its low 24 bits; that is accepted only for an
    // ad hoc ID. 0000000000ffffff fails this test unless it is ad hoc, while 0000000001000000
    // passes.
    if (*v == 0 || (!IsAdHoc(*v) && *v <= 0xffffff)) return errors::New("invalid ZeroTier network ID");
    return *v;
}

// Only the low 40 bits of the network ID take part. Address 0102030405 on a network ending in
// 1111111111 gives 32:10:13:12:15:14.
MAC MacFor(Address a, NetworkID nwid) {
    // 0x32: locally administered, unicast; the rest mixes the network in so that one node has a
    // different MAC on each network.
    return (uint64_t(0x32) << 40) | ((a ^ nwid) & 0xffffffffffULL);
}

// Undoes MacFor, since XOR with the same network ID cancels out. The top byte is masked off
// without being checked, so a MAC that MacFor did not make also yields a number, which need not be
// a valid address.
Address AddressOfMac(MAC mac, NetworkID nwid) { return (mac ^ nwid) & 0xffffffffffULL; }

// ---- identity ---------------------------------------------------------------------------------

Address DeriveAddress(ByteView publicKey) {
    // The label goes into the hash along with the key; changing it would change the derived
    // addresses, and stored identities would no longer pass Valid.
    static const uint8_t label[] = {'z', 'v', '-', 'n', 'o', 'd', 'e'};
    uint8_t digest[32];
    crypto::Digest(crypto::Hash::SHA256, {ByteView(label, sizeof label), publicKey}, digest);
    Address a = 0;
    // The first five digest bytes, most significant first, form the 40-bit address.
    for (int i = 0; i < 5; ++i) a = (a << 8) | digest[i];
    return a;
}

Identity Identity::Generate() {
    for (;;) {
        Result<crypto::EcdhKey> k = crypto::EcdhKey::Generate(crypto::Curve::X25519);
        if (!k) continue;
        Identity id;
        id.publicKey = k->PublicKey();
        id.privateKey = k->PrivateKey();
        id.address = DeriveAddress(id.publicKey);
        // The hash can land on an address that ValidAddress refuses, roughly once in 256 keys
        // because of the 0xff top byte; a new key pair is then made.
        if (ValidAddress(id.address)) return id;
    }
}

// An empty private key is allowed, as for the roots of a world, whose private keys are not known.
// Of a private key only the length is checked here; Parse checks that it belongs to the public
// key.
bool Identity::Valid() const {
    return publicKey.size() == 32 && ValidAddress(address) && DeriveAddress(publicKey) == address &&
           (privateKey.empty() || privateKey.size() == 32);
}

std::string Identity::PublicText() const { return AddressString(address) + ":" + Hex(publicKey); }

std::string Identity::SecretText() const { return PublicText() + ":" + Hex(privateKey); }

Result<Identity> Identity::Parse(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::vector<std::string_view> parts;
    // Splits at each colon and keeps empty parts, so a trailing colon adds a part of its own.
    for (size_t at = 0;;) {
        size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    if (parts.size() != 2 && parts.size() != 3) return errors::New("invalid ZeroTier identity");
    Identity id;
    Result<Address> a = ParseAddress(parts[0]);
    Result<Bytes> pub = Unhex(parts[1]);
    if (!a || !pub) return errors::New("invalid ZeroTier identity");
    id.address = *a;
    id.publicKey = *pub;
    if (parts.size() == 3) {
        Result<Bytes> priv = Unhex(parts[2]);
        if (!priv) return errors::New("invalid ZeroTier identity");
        id.privateKey = *priv;
        // The private key must be the public key's.
        Result<crypto::EcdhKey> k = crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, id.privateKey);
        if (!k || k->PublicKey() != id.publicKey) return errors::New("invalid ZeroTier identity");
    }
    // Ties the written address to the key: text whose address is well formed but is not the hash
    // of its public key is refused here.
    if (!id.Valid()) return errors::New("invalid ZeroTier identity");
    return id;
}

// ---- worlds -----------------------------------------------------------------------------------

namespace {
constexpr uint8_t kWorldMagic[4] = {'Z', 'V', 'W', '1'};
}

// The fixed part takes 4 + 1 + 8 + 8 + 1 = 22 bytes, each root 5 + 32 + 1 = 38, and each endpoint
// 7 for IPv4 or 19 for IPv6, so a world with one root on one IPv4 endpoint is 67 bytes. Public
// keys carry no length, so they must be 32 bytes, as Parse expects.
Bytes World::Serialize() const {
    Bytes b(kWorldMagic, kWorldMagic + 4);
    b.push_back(uint8_t(kind));
    Put64(b, id, 8);
    Put64(b, timestamp, 8);
    b.push_back(uint8_t(roots.size()));
    for (const Root& r : roots) {
        Put64(b, r.identity.address, 5);
        b.insert(b.end(), r.identity.publicKey.begin(), r.identity.publicKey.end());
        b.push_back(uint8_t(r.endpoints.size()));
        for (const netip::AddrPort& ep : r.endpoints) {
            // Mapped IPv4 addresses are written in their 4-byte form, so the family byte and the
            // address length agree.
            const netip::Addr a = ep.Address().Unmap();
            b.push_back(a.Is4() ? 4 : 6);
            b.insert(b.end(), a.Data(), a.Data() + a.Size());
            Put64(b, ep.Port(), 2);
        }
    }
    return b;
}

Result<World> World::Parse(ByteView data) {
    Reader r{data};
    ByteView magic = r.Take(4);
    // The test of r.ok is needed as well: when data is too short magic is empty, and an empty
    // range compares equal to anything.
    if (!r.ok || !std::equal(magic.begin(), magic.end(), kWorldMagic)) return errors::New("not a ZeroTier world");
    World w;
    const uint64_t kind = r.Get(1);
    if (kind != uint64_t(Kind::Planet) && kind != uint64_t(Kind::Moon)) return errors::New("unknown world kind");
    w.kind = Kind(kind);
    w.id = r.Get(8);
    w.timestamp = r.Get(8);
    const size_t n = r.Get(1);
    // Testing r.ok ends the loop when the data runs out, whatever count was announced.
    for (size_t i = 0; i < n && r.ok; ++i) {
        Root root;
        root.identity.address = r.Get(5);
        ByteView pub = r.Take(32);
        root.identity.publicKey.assign(pub.begin(), pub.end());
        const size_t eps = r.Get(1);
        for (size_t e = 0; e < eps && r.ok; ++e) {
            const uint64_t family = r.Get(1);
            if (family != 4 && family != 6) return errors::New("bad root endpoint");
            ByteView ip = r.Take(family == 4 ? 4 : 16);
            const uint16_t port = uint16_t(r.Get(2));
            if (!r.ok) break;
            root.endpoints.emplace_back(netip::Addr::FromSlice(ip.data(), ip.size()), port);
        }
        // Skipped after a failed read, so that cut-off data is reported as truncated and not as a
        // bad identity.
        if (r.ok && !root.identity.Valid()) return errors::New("invalid root identity");
        w.roots.push_back(std::move(root));
    }
    if (!r.ok) return errors::New("truncated world");
    // A world must fill its data exactly; extra bytes are an error, not ignored.
    if (r.at != data.size()) return errors::New("trailing bytes after world");
    if (w.roots.empty()) return errors::New("world has no roots");
    return w;
}

// ---- store ------------------------------------------------------------------------------------

Error ValidObjectName(const std::string& name) {
    const Error bad = errors::New("invalid ZeroTier state object name");
    // Backslashes are refused because some platforms treat them as separators, which would give
    // one name two meanings.
    if (name.empty() || name.find('\\') != std::string::npos || name.front() == '/') return bad;
    std::filesystem::path p(name);
    // Accepts only names already in normal form: "a//b", "a/./b" and "a/b/../c" change when
    // normalised and are refused.
    if (p.lexically_normal().generic_string() != name) return bad;
    // The comparison above is not enough, because "../x" is already in normal form; looking at
    // each part catches it and keeps names below the store's root.
    for (const auto& part : p) {
        if (part == ".." || part == ".") return bad;
    }
    return Error();
}

Result<std::optional<Bytes>> StateStore::Get(const std::string& name) const {
    if (Error err = ValidObjectName(name)) return err;
    Result<Bytes> b = fs_->Open(name);
    // A failure to open counts as an absent object, so callers see an error only for an invalid
    // name.
    if (!b) return std::optional<Bytes>();
    return std::optional<Bytes>(std::move(*b));
}

Error StateStore::Put(const std::string& name, ByteView data) const {
    if (Error err = ValidObjectName(name)) return err;
    // Mode 0600 lets only the owner read and write, which matters because the secret identity is
    // stored through here.
    return fs_->WriteFile(name, data, 0600);
}

Error StateStore::Delete(const std::string& name) const {
    if (Error err = ValidObjectName(name)) return err;
    // Deleting an absent object succeeds, so RotateIdentity works even when there is no
    // identity.public.
    if (!fs_->Open(name)) return Error();
    return fs_->Remove(name);
}

Error StateStore::RotateIdentity() const {
    Result<std::optional<Bytes>> secret = Get("identity.secret");
    if (!secret) return secret.Err();
    if (!*secret) return Error();
    // The copy is written before anything is deleted: if this fails, the identity is still in
    // place. Nothing here makes a new identity; afterwards the store just has none under the usual
    // names.
    if (Error err = Put("identity.secret.saved_after_collision", **secret)) return err;
    if (Error err = Delete("identity.secret")) return err;
    return Delete("identity.public");
}

// ---- configurations -----------------------------------------------------------------------------

std::string NetworkConfig::Serialize() const {
    // The ordered type keeps fields in the order they are added, so equal configurations give
    // equal text.
    nlohmann::ordered_json j;
    // Written as a string of 16 hex digits, the exact length Parse demands, because many JSON
    // readers lose precision in large 64-bit numbers.
    j["id"] = gofmt::Sprintf("%016x", id);
    j["name"] = name;
    j["revision"] = revision;
    j["mtu"] = mtu;
    j["addresses"] = nlohmann::json::array();
    for (const netip::Prefix& p : addresses) j["addresses"].push_back(p.String());
    j["routes"] = nlohmann::json::array();
    for (const Route& r : routes) {
        nlohmann::ordered_json o;
        o["target"] = r.target.String();
        // Left out when the route has no gateway; Parse then leaves via at its default.
        if (r.via.IsValid()) o["via"] = r.via.String();
        j["routes"].push_back(o);
    }
    j["dns"] = nlohmann::json::array();
    for (const NameServer& s : dns) {
        nlohmann::ordered_json o;
        o["address"] = s.address.String();
        if (s.port != 0) o["port"] = s.port;
        j["dns"].push_back(o);
    }
    j["dnsDomain"] = dnsDomain;
    j["broadcast"] = broadcast;
    j["members"] = nlohmann::json::array();
    for (Address a : members) j["members"].push_back(AddressString(a));
    return j.dump();
}

Result<NetworkConfig> NetworkConfig::Parse(std::string_view text) {
    const Error bad = errors::New("invalid ZeroTier network configuration");
    // The last argument turns exceptions off for syntax errors, which show up as a discarded value
    // instead.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return bad;
    // A missing required field or a value of the wrong type makes the JSON library throw; the
    // catch turns that into the same error as other bad input.
    try {
        NetworkConfig c;
        Result<uint64_t> id = ParseHex(j.at("id").get<std::string>(), 16);
        if (!id) return bad;
        c.id = *id;
        c.name = j.value("name", "");
        c.revision = j.value("revision", uint64_t(0));
        c.mtu = j.value("mtu", uint32_t(0));
        for (const auto& a : j.value("addresses", nlohmann::json::array())) {
            // Kept with its host bits, unlike the route targets below, because they hold the
            // member's own address.
            Result<netip::Prefix> p = netip::ParsePrefix(a.get<std::string>());
            if (!p) return bad;
            c.addresses.push_back(*p);
        }
        for (const auto& r : j.value("routes", nlohmann::json::array())) {
            Route route;
            Result<netip::Prefix> p = netip::ParsePrefix(r.at("target").get<std::string>());
            if (!p) return bad;
            route.target = p->Masked();
            if (r.contains("via")) {
                Result<netip::Addr> via = netip::ParseAddr(r.at("via").get<std::string>());
                if (!via) return bad;
                route.via = *via;
            }
            c.routes.push_back(route);
        }
        for (const auto& s : j.value("dns", nlohmann::json::array())) {
            NameServer ns;
            Result<netip::Addr> a = netip::ParseAddr(s.at("address").get<std::string>());
            if (!a) return bad;
            ns.address = *a;
            ns.port = s.value("port", uint16_t(0));
            c.dns.push_back(ns);
        }
        c.dnsDomain = j.value("dnsDomain", "");
        // A configuration without this field has broadcast on.
        c.broadcast = j.value("broadcast", true);
        for (const auto& m : j.value("members", nlohmann::json::array())) {
            Result<Address> a = ParseAddress(m.get<std::string>());
            if (!a) return bad;
            c.members.push_back(*a);
        }
        return c;
    } catch (const std::exception&) {
        return bad;
    }
}

namespace {
std::string QueryEscape(const std::string& s) {
    std::string out;
    // Going through unsigned char keeps bytes from 0x80 up within what isalnum accepts and makes
    // them print as two digits. "a b&" becomes "a%20b%26".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(char(c));
        } else {
            out += gofmt::Sprintf("%%%02X", int(c));
        }
    }
    return out;
}
}  // namespace

Result<std::string> LoginURL(const AuthInfo& auth) {
    const std::string& u = auth.issuerURL;
    if (u.rfind("https://", 0) != 0 && u.rfind("http://", 0) != 0) {
        return errors::New("authentication issuer is not an http(s) URL");
    }
    // The issuer is copied into the result unescaped, so spaces, control characters and non-ASCII
    // bytes must be refused here.
    for (unsigned char c : u) {
        if (c <= ' ' || c >= 0x7f) return errors::New("authentication issuer URL has invalid characters");
    }
    // An issuer that already has a query is extended with "&", since a second "?" would not start
    // a new one.
    std::string out = u + (u.find('?') == std::string::npos ? "?" : "&");
    out += "client_id=" + QueryEscape(auth.clientID) + "&state=" + QueryEscape(auth.state) +
           "&nonce=" + QueryEscape(auth.nonce);
    return out;
}

}  // namespace core::zerotier
