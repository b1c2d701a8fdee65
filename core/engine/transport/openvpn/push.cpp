/*
 * Turns the server's control text, a run of NUL-terminated messages, into push settings or an
 * error. splitControlMessages cuts a buffer into whole messages and an unfinished tail, which
 * takePushReply returns as rest so that the next bytes can be joined to it. takePushReply parses
 * each reply or AUTH_PENDING notice by itself and folds the results together with Merge, dropping
 * what does not parse. controlMessageError reads the same bytes for what must end the session,
 * including a malformed reply. A notice carries a duration, which anchorAuthPendingDeadline turns
 * into a point in time.
 */
#include "core/engine/transport/openvpn/push.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/openvpn/config.h"

namespace core::openvpn {

namespace {

// Splits on runs of whitespace, so no field is empty: "  route  a " gives "route" and "a". The
// fields are views into s and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Appends what into lacks, keeping the order of first appearance. The search covers values just
// added, so duplicates within from collapse too.
template <class T>
void Unite(std::vector<T>& into, const std::vector<T>& from) {
    for (const T& v : from) {
        if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
    }
}

}  // namespace

// The flag is true once a push reply has been merged and a token password is known; the user may
// still be empty then.
std::tuple<std::string, std::string, bool> PushReply::AuthToken() const {
    return {AuthTokenUser, AuthTokenPass, HasPushReply && !AuthTokenPass.empty()};
}

// Folds a later message into this one: lists grow without duplicates, flags once set stay set, and
// single values change just where o carries one.
void PushReply::Merge(const PushReply& o) {
    Raw = o.Raw;
    Unite(Prefixes, o.Prefixes);
    Unite(Routes, o.Routes);
    Unite(DNS, o.DNS);
    Unite(DataCiphers, o.DataCiphers);
    // 0xFFFFFF stands for no peer id, so a continuation without the option keeps the id already
    // known.
    if (o.PeerID != 0xFFFFFF) PeerID = o.PeerID;
    Redirect = Redirect || o.Redirect;
    BlockIPv6 = BlockIPv6 || o.BlockIPv6;
    if (!o.Cipher.empty()) Cipher = o.Cipher;
    if (!o.AuthTokenPass.empty()) AuthTokenPass = o.AuthTokenPass;
    if (!o.AuthTokenUser.empty()) AuthTokenUser = o.AuthTokenUser;
    // A bare AUTH_PENDING notice must not touch the continuation state, which belongs to real
    // replies.
    if (o.HasPushReply) {
        PushContinuation = o.PushContinuation;
        HasPushReply = true;
    }
    // The deadline is taken along with the timeout, even when it is still unset: a newer notice
    // thereby clears the old deadline and anchorAuthPendingDeadline can compute a fresh one.
    if (o.HasAuthPendingNotice()) {
        AuthPendingTimeout = o.AuthPendingTimeout;
        authPendingUntil = o.authPendingUntil;
        hasAuthPending = o.hasAuthPending;
    }
}

// Reads "AUTH_PENDING,timeout 2" as 2 s. Without a usable timeout the wait is 60 s, and no value
// gets past 1800 s. Other comma-separated parts are ignored, and of several timeouts the last one
// counts.
Result<PushReply> parseAuthPendingTimeout(std::string_view text) {
    constexpr auto kLimit = std::chrono::seconds(1800);
    PushReply r;
    r.AuthPendingTimeout = std::chrono::seconds(60);
    r.hasAuthPending = true;
    if (text.rfind("AUTH_PENDING", 0) != 0) return errors::New("not an auth pending message");
    text.remove_prefix(12);
    if (!text.empty() && text[0] == ',') text.remove_prefix(1);
    size_t pos = 0;
    for (;;) {
        const size_t comma = text.find(',', pos);
        const std::vector<std::string_view> f =
            Fields(text.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
        if (f.size() == 2 && f[0] == "timeout") {
            uint64_t v = 0;
            auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v);
            // The number must fill the field: "30s" stops at the "s" and leaves the timeout as it
            // was.
            const bool whole = end == f[1].data() + f[1].size();
            // More digits than 64 bits can hold is still a readable, very long wait, so it is
            // capped like 5000 would be rather than ignored.
            if (ec == std::errc::result_out_of_range && whole) {
                r.AuthPendingTimeout = kLimit;
            } else if (ec == std::errc() && whole) {
                // The comparison comes before the conversion, since a huge count of seconds would
                // overflow in nanoseconds.
                r.AuthPendingTimeout = v > 1800 ? std::chrono::nanoseconds(kLimit) : std::chrono::seconds(v);
            }
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return r;
}

// Sets the deadline once: a zero time point means not yet set, and repeated calls leave an
// existing deadline alone, so that they cannot prolong the wait. A zero start means now.
void anchorAuthPendingDeadline(PushReply& r, std::chrono::steady_clock::time_point start) {
    if (!r.HasAuthPendingNotice() || r.authPendingUntil != std::chrono::steady_clock::time_point{}) return;
    if (start == std::chrono::steady_clock::time_point{}) start = std::chrono::steady_clock::now();
    r.authPendingUntil = start + r.AuthPendingTimeout;
}

// Cuts "PUSH_REPLY,route a b,,ping 10" into "route a b" and "ping 10": the leading keyword and
// blank parts are left out, and trailing NULs are removed first.
std::vector<std::string> splitPushOptions(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    std::vector<std::string> out;
    size_t pos = 0;
    bool first = true;
    for (;;) {
        const size_t comma = text.find(',', pos);
        std::string_view part =
            text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (!(first && part == "PUSH_REPLY")) {
            std::string t = TrimSpace(part);
            if (!t.empty()) out.push_back(std::move(t));
        }
        first = false;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

int ipv4MaskSize(const netip::Addr& mask) {
    const auto b = mask.As4();
    const uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    int n = 0;
    while (n < 32 && (v >> (31 - n) & 1)) ++n;
    if (n < 32 && (uint64_t(v) & ((uint64_t(1) << (32 - n)) - 1)) != 0) return -1;
    return n;
}

Result<netip::Prefix> parseIPv4Ifconfig(std::string_view addr, std::string_view mask) {
    Result<netip::Addr> a = netip::ParseAddr(addr);
    if (!a) return gofmt::Errorf("parse pushed ipv4 address %q: %w", addr, a.Err());
    Result<netip::Addr> m = netip::ParseAddr(mask);
    if (!m) return gofmt::Errorf("parse pushed ipv4 mask %q: %w", mask, m.Err());
    if (!a->Is4() || !m->Is4()) return errors::New("openvpn ifconfig requires ipv4 address and mask");
    const int n = ipv4MaskSize(*m);
    return netip::Prefix(*a, n < 0 ? 32 : n);
}

Result<netip::Prefix> parseIPv4Route(std::string_view network, std::string_view mask) {
    Result<netip::Addr> a = netip::ParseAddr(network);
    if (!a) return gofmt::Errorf("parse route network %q: %w", network, a.Err());
    Result<netip::Addr> m = netip::ParseAddr(mask);
    if (!m) return gofmt::Errorf("parse route mask %q: %w", mask, m.Err());
    if (!a->Is4() || !m->Is4()) return errors::New("openvpn route requires ipv4 address and mask");
    const int n = ipv4MaskSize(*m);
    // Unlike for ifconfig, a second field that is no mask has no other meaning here, so it is an
    // error.
    if (n < 0) return gofmt::Errorf("invalid route mask %q", mask);
    return netip::Prefix(*a, n);
}

// Accepts base64 with or without padding: "YWxpY2U=" and "YWxpY2U" both give "alice". If both
// attempts fail, the error is that of the unpadded one.
Result<std::string> decodeAuthTokenUser(std::string_view text) {
    const std::string t = TrimSpace(text);
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, t);
    if (!d.err) return d.bytes;
    d = base64::Decode(base64::Encoding::kRawStd, t);
    if (d.err) return d.err;
    return d.bytes;
}

// Parses one PUSH_REPLY message. A bad route or DNS address is skipped, whereas a bad tunnel
// address, peer id, token user or continuation fails the whole reply. Unknown options are ignored.
Result<PushReply> parsePushReplyInner(std::string_view text) {
    if (text.rfind("PUSH_REPLY", 0) != 0) return gofmt::Errorf("unexpected openvpn push message %q", text);
    PushReply r;
    std::string_view raw = text;
    while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
    r.Raw = std::string(raw);
    r.HasPushReply = true;
    for (const std::string& opt : splitPushOptions(text)) {
        const std::vector<std::string_view> f = Fields(opt);
        // The bounds are the lengths of the shortest and longest names handled below, "route" (5)
        // and "push-continuation" (17). An option outside them needs the bounds widened, or it is
        // never reached.
        if (f.empty() || f[0].size() < 5 || f[0].size() > 17) continue;
        const std::string_view k = f[0];
        if (k == "route" && f.size() >= 3) {
            if (Result<netip::Prefix> p = parseIPv4Route(f[1], f[2])) r.Routes.push_back(*p);
        } else if (k == "route-ipv6" && f.size() >= 2) {
            if (Result<netip::Prefix> p = netip::ParsePrefix(f[1])) r.Routes.push_back(*p);
        } else if (k == "ifconfig" && f.size() >= 3) {
            Result<netip::Prefix> p = parseIPv4Ifconfig(f[1], f[2]);
            if (!p) return p.Err();
            r.Prefixes.push_back(*p);
        } else if (k == "ifconfig-ipv6" && f.size() >= 2) {
            Result<netip::Prefix> p = netip::ParsePrefix(f[1]);
            if (!p) return gofmt::Errorf("parse pushed ipv6 address %q: %w", f[1], p.Err());
            r.Prefixes.push_back(*p);
        } else if (k == "dhcp-option" && f.size() >= 3 && f[1] == "DNS") {
            if (Result<netip::Addr> a = netip::ParseAddr(f[2])) r.DNS.push_back(*a);
        } else if (k == "cipher" && f.size() >= 2) {
            r.Cipher = std::string(f[1]);
        } else if ((k == "data-ciphers" || k == "ncp-ciphers") && f.size() >= 2) {
            std::string_view list = f[1];
            size_t pos = 0;
            for (;;) {
                const size_t colon = list.find(':', pos);
                std::string name =
                    TrimSpace(list.substr(pos, colon == std::string_view::npos ? colon : colon - pos));
                if (!name.empty()) r.DataCiphers.push_back(std::move(name));
                if (colon == std::string_view::npos) break;
                pos = colon + 1;
            }
        } else if (k == "peer-id" && f.size() >= 2) {
            uint64_t v = 0;
            auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v);
            if (ec != std::errc() || end != f[1].data() + f[1].size() || v > 0xFFFFFF) {
                // "12x" is a syntax error, while 16777216, one past the 24-bit maximum, is out of
                // range.
                const Error cause = ec == std::errc::invalid_argument || end != f[1].data() + f[1].size()
                                        ? errors::New("invalid syntax")
                                        : errors::New("value out of range");
                return gofmt::Errorf("parse pushed peer-id %q: %w", f[1], cause);
            }
            r.PeerID = uint32_t(v);
        } else if (k == "auth-token" && f.size() >= 2) {
            r.AuthTokenPass = std::string(f[1]);
        } else if (k == "auth-token-user" && f.size() >= 2) {
            Result<std::string> u = decodeAuthTokenUser(f[1]);
            if (!u) return gofmt::Errorf("decode auth-token-user: %w", u.Err());
            r.AuthTokenUser = *u;
        } else if (k == "redirect-gateway") {
            r.Redirect = true;
        } else if (k == "block-ipv6") {
            r.BlockIPv6 = true;
        } else if (k == "push-continuation") {
            if (f.size() != 2) return errors::New("invalid push-continuation");
            int v = -1;
            auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v);
            // from_chars accepts a minus sign for an int, so negative values need their own check.
            if (ec != std::errc() || end != f[1].data() + f[1].size() || v < 0 || v > 2) {
                return gofmt::Errorf("invalid push-continuation %q", f[1]);
            }
            r.PushContinuation = v;
        }
    }
    return r;
}

// Each NUL ends a message: "AB", NUL, "CD" gives the message "AB" and the rest "CD". Two NULs in a
// row yield an empty message.
std::pair<std::vector<std::string>, Bytes> splitControlMessages(ByteView b) {
    std::vector<std::string> msgs;
    size_t start = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        if (b[i] == 0) {
            msgs.emplace_back(reinterpret_cast<const char*>(b.data() + start), i - start);
            start = i + 1;
        }
    }
    return {std::move(msgs), Bytes(b.begin() + start, b.end())};
}

Error controlMessageError(ByteView b) {
    static const Error kAuthFailed = errors::Sentinel("openvpn authentication failed");
    static const Error kTerminated = errors::Sentinel("openvpn server terminated the control session");
    // The unfinished tail is left out, as a message cut short could look like a malformed reply.
    const std::vector<std::string> msgs = splitControlMessages(b).first;
    // A pass of its own, so that a failed sign-in is reported even when a RESTART or HALT stands
    // before it in the buffer.
    for (const std::string& m : msgs) {
        if (m.rfind("AUTH_FAILED", 0) == 0) return gofmt::Errorf("%w: %s", kAuthFailed, TrimSpace(m));
    }
    for (const std::string& m : msgs) {
        if (m.rfind("RESTART", 0) == 0 || m.rfind("HALT", 0) == 0 || m.rfind("EXIT", 0) == 0) {
            return gofmt::Errorf("%w: %s", kTerminated, TrimSpace(m));
        }
        if (m.rfind("PUSH_REPLY", 0) == 0) {
            // takePushReply drops a reply that does not parse without a word; this is where its
            // error comes to light.
            if (Result<PushReply> r = parsePushReplyInner(m); !r)
                return gofmt::Errorf("invalid openvpn push reply: %w", r.Err());
        }
    }
    return Error();
}

// Gathers what the whole messages in b say. After AUTH_FAILED it gives no reply, even if one
// parsed, and leaves the reporting to controlMessageError. A notice alone gives a reply that is
// not complete.
TakenPush takePushReply(ByteView b) {
    auto [msgs, rest] = splitControlMessages(b);
    TakenPush out;
    out.rest = std::move(rest);
    if (msgs.empty()) return out;
    bool failed = false, sawReply = false, more = false;
    PushReply merged;
    bool any = false;
    for (const std::string& m : msgs) {
        if (m.rfind("AUTH_FAILED", 0) == 0) {
            failed = true;
        } else if (m.rfind("AUTH_PENDING", 0) == 0) {
            if (Result<PushReply> r = parseAuthPendingTimeout(m)) {
                merged.Merge(*r);
                any = true;
            }
        } else if (m.rfind("PUSH_REPLY", 0) == 0) {
            if (Result<PushReply> r = parsePushReplyInner(m)) {
                merged.Merge(*r);
                any = true;
                sawReply = true;
                // The last reply that parsed decides: 2 announces another part, so a 2 followed by
                // a 1 in the same buffer is complete.
                more = r->PushContinuation == 2;
            }
        }
    }
    if (failed || !any) return out;
    out.reply = std::move(merged);
    out.complete = sawReply && !more;
    return out;
}

// Checks the size before appending, so buf is unchanged on error; filling it to exactly the limit
// is allowed. more must not point into buf, since the insertion may move its storage.
Error appendTLSControl(Bytes& buf, ByteView more) {
    if (buf.size() + more.size() > kTLSControlLimit) {
        return gofmt::Errorf("openvpn TLS control buffer exceeds %d bytes", kTLSControlLimit);
    }
    buf.insert(buf.end(), more.begin(), more.end());
    return Error();
}

}  // namespace core::openvpn
