// Writing the extensions of a ClientHello and reading a ClientHello on the server side.

#include <cstring>
#include <set>

#include "core/engine/component/tls/handshake_internal.h"
#include "core/engine/component/tls/tls.h"

namespace core::tls {

// GREASE values have two equal bytes that end in A. 0x3A3A passes; 0x3A4A passes the mask but
// fails the comparison of its bytes; 0x1301 fails the mask.
bool IsGREASE(uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

// Returns a view into KeyShareData, so it is valid while the builder keeps that entry. A group
// without a share gives an empty view.
ByteView HelloBuilder::Share(uint16_t group) const {
    for (const auto& e : KeyShareData)
        if (e.Group == group) return e.Data;
    return {};
}

namespace {
// Presets hold a placeholder, and the value to send comes from the builder's slot for that kind of
// field. The group list and the key shares use the same slot, so their GREASE groups match.
uint16_t Grease(const HelloBuilder& b, uint16_t v, int index) {
    return v == GREASE_PLACEHOLDER ? b.Grease[index] : v;
}

// Two-byte list length, then strings with a one-byte length: "h2" and "http/1.1" take 3 + 9 = 12
// bytes, so the list begins 00 0C 02.
void WriteStrings(wire::Writer& w, const std::vector<std::string>& list) {
    auto m = w.Open(2);
    for (const auto& p : list) w.Vec8({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
    w.Close(m);
}
}  // namespace

bool SNIExtension::WriteBody(const HelloBuilder& b, wire::Writer& w) const {
    // False tells MarshalClientHello to drop the extension, header included; the other writers use
    // it the same way.
    if (b.ServerName.empty()) return false;
    auto list = w.Open(2);
    w.U8(0);
    w.Vec16({reinterpret_cast<const uint8_t*>(b.ServerName.data()), b.ServerName.size()});
    w.Close(list);
    return true;
}

bool SupportedCurvesExtension::WriteBody(const HelloBuilder& b, wire::Writer& w) const {
    auto m = w.Open(2);
    for (uint16_t c : Curves) w.U16(Grease(b, c, kGreaseGroup));
    w.Close(m);
    return true;
}

bool ALPNExtension::WriteBody(const HelloBuilder&, wire::Writer& w) const {
    if (AlpnProtocols.empty()) return false;
    WriteStrings(w, AlpnProtocols);
    return true;
}

bool SignatureAlgorithmsExtension::WriteBody(const HelloBuilder& b, wire::Writer& w) const {
    auto m = w.Open(2);
    for (uint16_t s : Schemes) w.U16(Grease(b, s, kGreaseSignature));
    w.Close(m);
    return true;
}

bool KeyShareExtension::WriteBody(const HelloBuilder& b, wire::Writer& w) const {
    auto m = w.Open(2);
    for (uint16_t g : Groups) {
        // After a HelloRetryRequest the client sends shares for the requested group alone, so the
        // preset's others and the GREASE entry are skipped.
        if (!b.KeyShareOnly.empty()) {
            if (g == GREASE_PLACEHOLDER ||
                std::find(b.KeyShareOnly.begin(), b.KeyShareOnly.end(), g) == b.KeyShareOnly.end())
                continue;
        }
        // A GREASE share has a single zero byte as its data, since an empty share is not allowed.
        if (g == GREASE_PLACEHOLDER) {
            w.U16(b.Grease[kGreaseGroup]);
            w.U16(1);
            w.U8(0);
            continue;
        }
        w.U16(g);
        w.Vec16(b.Share(g));
    }
    // A group asked for by a HelloRetryRequest that the preset did not send a share of.
    for (uint16_t g : b.KeyShareOnly) {
        // A group in the preset was already written by the loop above; a second share for it would
        // make the hello invalid.
        if (std::find(Groups.begin(), Groups.end(), g) != Groups.end()) continue;
        w.U16(g);
        w.Vec16(b.Share(g));
    }
    w.Close(m);
    return true;
}

bool SupportedVersionsExtension::WriteBody(const HelloBuilder& b, wire::Writer& w) const {
    // This list has a one-byte length, unlike the lists of groups and signature schemes.
    auto m = w.Open(1);
    for (uint16_t v : Versions) w.U16(Grease(b, v, kGreaseVersion));
    w.Close(m);
    return true;
}

bool CompressCertificateExtension::WriteBody(const HelloBuilder&, wire::Writer& w) const {
    auto m = w.Open(1);
    for (uint16_t a : Algorithms) w.U16(a);
    w.Close(m);
    return true;
}

bool ApplicationSettingsExtension::WriteBody(const HelloBuilder&, wire::Writer& w) const {
    WriteStrings(w, SupportedProtocols);
    return true;
}

bool DelegatedCredentialsExtension::WriteBody(const HelloBuilder&, wire::Writer& w) const {
    auto m = w.Open(2);
    for (uint16_t s : Schemes) w.U16(s);
    w.Close(m);
    return true;
}

bool EncryptedClientHelloExtension::WriteBody(const HelloBuilder& b, wire::Writer& w) const {
    // The inner hello carries just the type byte 1, which marks it as inner. An outer hello
    // carries the real ECH body if there is one, otherwise the GREASE body.
    if (b.EchInner) {
        w.U8(1);
        return true;
    }
    const Bytes& body = b.EchOuter.empty() ? b.GreaseEch : b.EchOuter;
    if (body.empty()) return false;
    w.Raw(body);
    return true;
}

bool PaddingExtension::WriteBody(const HelloBuilder& b, wire::Writer& w) const {
    // The flag decides, not the length: with Padding set and a length of 0, an empty extension is
    // still written.
    if (!b.Padding) return false;
    w.Raw(Bytes(b.PaddingLen, 0));
    return true;
}

bool PreSharedKeyExtension::WriteBody(const HelloBuilder& b, wire::Writer& w) const {
    if (b.PskIdentity.empty()) return false;
    auto ids = w.Open(2);
    w.Vec16(b.PskIdentity);
    w.U32(b.PskObfuscatedAge);
    w.Close(ids);
    // The binder has its final length from the start, because the length fields ahead of it are
    // part of what the binder is computed over.
    auto binders = w.Open(2);
    w.Vec8(Bytes(b.PskBinderLen, 0));  // filled in once the truncated hello is known
    w.Close(binders);
    return true;
}

ClientHelloLayout ClientHelloLayout::Clone() const {
    ClientHelloLayout c = *this;
    // The member copy shares the extension objects through their pointers. Cloning them lets a
    // caller edit one layout without changing the other.
    for (auto& e : c.Extensions) e = e->Clone();
    return c;
}

Bytes MarshalClientHello(const ClientHelloLayout& layout, const HelloBuilder& b, ByteView random,
                         ByteView sessionId, const std::vector<size_t>& order, bool withPadding) {
    Bytes out;
    wire::Writer w(out);
    w.U8(kTypeClientHello);
    auto body = w.Open(3);
    w.U16(VersionTLS12);
    w.Raw(random);
    w.Vec8(sessionId);
    auto suites = w.Open(2);
    for (uint16_t s : layout.CipherSuites) w.U16(s == GREASE_PLACEHOLDER ? b.Grease[kGreaseCipher] : s);
    w.Close(suites);
    w.Vec8(layout.CompressionMethods);
    auto exts = w.Open(2);
    // order holds indexes into layout.Extensions: {2, 0, 1} writes the third extension first. An
    // extension whose index is missing is not sent.
    for (size_t i : order) {
        const auto& e = layout.Extensions[i];
        if (!withPadding && dynamic_cast<const PaddingExtension*>(e.get())) continue;
        // WriteBody may decline after the type and length are already in out, so the position is
        // kept and the output cut back to it.
        size_t mark = out.size();
        w.U16(e->ExtType(b));
        auto len = w.Open(2);
        if (!e->WriteBody(b, w)) {
            out.resize(mark);
            continue;
        }
        w.Close(len);
    }
    // The lengths are closed from the inside out, as the outer one counts the inner bytes.
    w.Close(exts);
    w.Close(body);
    return out;
}

Result<ClientHelloMsg> ParseClientHello(ByteView message) {
    static const Error kMalformed = errors::New("tls: malformed ClientHello");
    ClientHelloMsg m;
    wire::Reader r(message);
    uint8_t type;
    wire::Reader body;
    // The message must be one complete ClientHello with its 4-byte header and nothing after it.
    if (!r.U8(type) || type != kTypeClientHello || !r.Vec24(body) || !r.Empty()) return kMalformed;
    ByteView random, sid, suites, comp;
    wire::Reader suiteR;
    // A session id has at most 32 bytes, suites come in pairs of bytes, and at least one
    // compression method is required.
    if (!body.U16(m.Vers) || !body.Fixed(32, random) || !body.Vec8(sid) || sid.size() > 32 ||
        !body.Vec16(suites) || suites.size() % 2 || !body.Vec8(comp) || comp.empty())
        return kMalformed;
    // An exact copy of the message. The binder and the transcript are computed over these bytes,
    // and the offsets stored below count from its start.
    m.Raw.assign(message.begin(), message.end());
    m.Random.assign(random.begin(), random.end());
    m.SessionId.assign(sid.begin(), sid.end());
    suiteR = wire::Reader(suites);
    for (uint16_t s; suiteR.U16(s);) m.CipherSuites.push_back(s);
    // A hello may end here without extensions. It parses, but lists no versions, so
    // ServerHandshake turns it away.
    if (body.Empty()) return m;
    wire::Reader exts;
    if (!body.Vec16(exts) || !body.Empty()) return kMalformed;
    std::set<uint16_t> seen;
    while (!exts.Empty()) {
        uint16_t et;
        ByteView data;
        // A repeated extension is malformed; otherwise the list fields would gather values from
        // both copies.
        if (!exts.U16(et) || !exts.Vec16(data) || !seen.insert(et).second) return kMalformed;
        m.ExtensionTypes.push_back(et);
        wire::Reader d(data);
        switch (et) {
            case extServerName: {
                wire::Reader list;
                if (!d.Vec16(list) || !d.Empty()) return kMalformed;
                while (!list.Empty()) {
                    uint8_t nt;
                    ByteView name;
                    if (!list.U8(nt) || !list.Vec16(name)) return kMalformed;
                    // Type 0 is a host name. The first one is kept, and names of other types are
                    // skipped.
                    if (nt == 0 && m.ServerName.empty()) m.ServerName.assign(name.begin(), name.end());
                }
                break;
            }
            case extSupportedVersions: {
                wire::Reader list;
                // An odd length would leave half a value, which the loop below would silently
                // drop.
                if (!d.Vec8(list) || !d.Empty() || list.Left() % 2) return kMalformed;
                for (uint16_t v; list.U16(v);) m.SupportedVersions.push_back(v);
                break;
            }
            case extSupportedCurves:
            case extSignatureAlgorithms: {
                wire::Reader list;
                if (!d.Vec16(list) || !d.Empty() || list.Left() % 2) return kMalformed;
                auto& dst = et == extSupportedCurves ? m.SupportedCurves : m.SignatureSchemes;
                for (uint16_t v; list.U16(v);) dst.push_back(v);
                break;
            }
            case extALPN: {
                wire::Reader list;
                if (!d.Vec16(list) || !d.Empty()) return kMalformed;
                while (!list.Empty()) {
                    ByteView p;
                    if (!list.Vec8(p) || p.empty()) return kMalformed;
                    m.AlpnProtocols.emplace_back(p.begin(), p.end());
                }
                break;
            }
            case extKeyShare: {
                wire::Reader list;
                if (!d.Vec16(list) || !d.Empty()) return kMalformed;
                while (!list.Empty()) {
                    KeyShareEntry e;
                    ByteView data;
                    if (!list.U16(e.Group) || !list.Vec16(data) || data.empty()) return kMalformed;
                    e.Data.assign(data.begin(), data.end());
                    m.KeyShares.push_back(std::move(e));
                }
                break;
            }
            case extQUICTransportParameters:
                // Kept as raw bytes. The optional tells an empty extension from a missing one,
                // which matters to a QUIC server.
                m.QuicTransportParams.emplace(data.begin(), data.end());
                break;
            case extEncryptedClientHello:
                m.HasEch = true;
                m.EchExtension.assign(data.begin(), data.end());
                // data is a view into message, so the difference is the offset of the extension's
                // body, and it holds for Raw too.
                m.EchExtensionOffset = static_cast<size_t>(data.data() - message.data());
                break;
            case extPSKModes: {
                ByteView modes;
                if (!d.Vec8(modes) || !d.Empty()) return kMalformed;
                m.PskModes.assign(modes.begin(), modes.end());
                break;
            }
            case extEarlyData:
                if (!d.Empty()) return kMalformed;
                m.EarlyData = true;
                break;
            case extPreSharedKey: {
                wire::Reader ids, id;
                ByteView ticket, binders, binder;
                uint32_t age;
                // Takes the first identity; others may follow it in the list and are not read.
                if (!d.Vec16(ids) || !ids.Vec16(ticket) || ticket.empty() || !ids.U32(age)) return kMalformed;
                // Points at the two-byte length of the binders list. TLS 1.3 computes a binder
                // over the hello up to here, length field left out.
                const size_t bindersAt = static_cast<size_t>(d.Rest().data() - message.data());
                if (!d.Vec16(binders) || !d.Empty()) return kMalformed;
                wire::Reader br(binders);
                if (!br.Vec8(binder) || binder.empty()) return kMalformed;
                // PskBindersOffset then stays 0, which acceptTicket takes as no ticket, so the
                // hello gets a full handshake.
                if (!exts.Empty()) break;  // not last: never taken
                m.PskIdentity.assign(ticket.begin(), ticket.end());
                m.PskObfuscatedAge = age;
                m.PskBinder.assign(binder.begin(), binder.end());
                m.PskBindersOffset = bindersAt;
                break;
            }
            default:
                break;
        }
    }
    return m;
}

Bytes HelloWithZeroBinders(const ClientHelloMsg& hello) {
    Bytes out = hello.Raw;
    // 0 means that no binders were recorded, and the copy is returned as it is.
    if (hello.PskBindersOffset == 0) return out;
    // Skips the list's two-byte length. In a list 00 21 20 followed by 32 bytes, the loop reads 20
    // as the binder's length and clears the 32 bytes after it, so the lengths stay as sent.
    wire::Reader r(ByteView(out).subspan(hello.PskBindersOffset + 2));
    for (ByteView b; r.Vec8(b);) std::memset(out.data() + (b.data() - out.data()), 0, b.size());
    return out;
}

}  // namespace core::tls
