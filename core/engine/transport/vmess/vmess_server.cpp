/*
 * Turns an accepted connection into a parsed request and a connection carrying its body.
 * Service::New prepares the keys per user; ReadRequest takes the first 16 bytes as an AEAD auth id
 * and, failing that, as a legacy hash if some user has alter IDs. Both forms end in parseRequest,
 * whose keys set up the body codecs. users_ and ids_ share one user index, which authKeys_ entries
 * carry, while mu_ guards the seen requests, their sweep time and the legacy table. A refused
 * request gets an error for the caller and no bytes for the peer.
 */
#include <cstring>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/vmess/vmess_internal.h"

namespace core::vmess {

using namespace detail::codec;

namespace {

// The one error for every refusal that is not a failed read, so the caller can't tell which check
// failed.
const Error errBadRequest = errors::Sentinel("vmess: invalid request");

int64_t secondsOf(const Clock& now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

std::string keyOf(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The plain request after the auth id: version, body keys, response byte, options, padding and
// security, the command and its address, the padding and the checksum.
struct parsedRequest {
    BodyKeys keys;
    // Sent back as the first byte of the response header.
    uint8_t v = 0;
    uint8_t option = 0;
    Security security = Security::None;
    uint8_t command = 0;
    // Keeps this empty address for a mux request, which has none on the wire.
    net::SocksAddr dest{netip::Addr(), 0};
};

// Expects the decrypted header from its version byte through its checksum. Both header forms come
// through here, so a check added here covers both.
std::optional<parsedRequest> parseRequest(std::span<const uint8_t> h) {
    // 38 bytes of fixed fields and four of checksum are the least a request can have, which makes
    // the fixed reads below stay in range.
    if (h.size() < 38 + 4 || h[0] != 1) return std::nullopt;
    parsedRequest r;
    std::memcpy(r.keys.iv.data(), h.data() + 1, 16);
    std::memcpy(r.keys.key.data(), h.data() + 17, 16);
    r.v = h[33];
    r.option = h[34];
    // One byte holds both: 0x53 means five bytes of padding and security 3, AES-128-GCM.
    const size_t padding = h[35] >> 4;
    const uint8_t sec = h[35] & 0x0F;
    r.command = h[37];
    size_t at = 38;
    if (r.command == kCommandTCP || r.command == kCommandUDP) {
        size_t n = GetAddress(h.subspan(at), &r.dest);
        if (n == 0) return std::nullopt;
        at += n;
    } else if (r.command != kCommandMux) {
        return std::nullopt;
    }
    // Must match exactly, with nothing left over. An IPv4 request takes 7 bytes for port, type and
    // address, so with five bytes of padding it is 38 + 7 + 5 + 4 = 54 bytes.
    if (h.size() != at + padding + 4) return std::nullopt;
    const uint32_t want = uint32_t(h[h.size() - 4]) << 24 | uint32_t(h[h.size() - 3]) << 16 |
                          uint32_t(h[h.size() - 2]) << 8 | h[h.size() - 1];
    // Covers everything before the last four bytes, padding included.
    if (Fnv1a(h.first(h.size() - 4)) != want) return std::nullopt;
    switch (sec) {
        case 3:
            r.security = Security::AES128GCM;
            break;
        case 4:
            r.security = Security::Chacha20Poly1305;
            break;
        case 5:
        case 6:
            r.security = Security::None;
            break;
        case 1:
            // Its bare-stream form (no chunks) is left to clients older than any in use.
            if ((r.option & kOptionChunkStream) == 0) return std::nullopt;
            r.security = Security::Legacy;
            break;
        default:
            return std::nullopt;
    }
    return r;
}

// body: the legacy security's CFB stream, which the legacy header starts.
std::vector<uint8_t> responseHeader(const BodyKeys& resp, uint8_t v, bool aead, CfbStream* body) {
    const uint8_t plain[4] = {v, 0, 0, 0};
    if (!aead) {
        std::vector<uint8_t> out(plain, plain + 4);
        if (body) {
            // Advances the body's stream by these four bytes, so the body goes on from there.
            body->Apply(out.data(), out.size());
        } else {
            CfbStream cfb(resp.key, resp.iv, true);
            cfb.Apply(out.data(), out.size());
        }
        return out;
    }
    // The length sealed to 18 bytes, then the four plain bytes with their tag. Keys come from
    // resp.key and nonces from resp.iv, under a label of their own for each seal.
    std::vector<uint8_t> out(18 + 4 + kTag);
    const uint8_t len[2] = {0, 4};
    {
        Key16 k = KDF16(resp.key, {"AEAD Resp Header Len Key"});
        std::array<uint8_t, 32> n = KDF(resp.iv, {"AEAD Resp Header Len IV"});
        crypto::Aead a(crypto::AeadKind::AES128GCM, k);
        a.Seal({n.data(), 12}, {}, {len, 2}, out.data());
    }
    Key16 k = KDF16(resp.key, {"AEAD Resp Header Key"});
    std::array<uint8_t, 32> n = KDF(resp.iv, {"AEAD Resp Header IV"});
    crypto::Aead a(crypto::AeadKind::AES128GCM, k);
    a.Seal({n.data(), 12}, {}, {plain, 4}, out.data() + 18);
    return out;
}

}  // namespace

Result<std::shared_ptr<Service>> Service::New(std::vector<ServerUser> users, Clock now) {
    auto s = std::shared_ptr<Service>(new Service());
    // An empty clock, such as the nullptr the tests pass, means system time.
    if (!now) now = [] { return std::chrono::system_clock::now(); };
    s->now_ = std::move(now);
    for (size_t i = 0; i < users.size(); ++i) {
        const ServerUser& u = users[i];
        // Checked before the cast to uint16_t below, which would otherwise cut the value silently.
        if (u.alterId < 0 || u.alterId > 65535) return gofmt::Errorf("vmess: invalid alterId %d", u.alterId);
        // The main ID stays at index 0, and alter IDs follow. The AEAD key and both header ciphers
        // use index 0.
        std::vector<ID> ids{NewID(u.uuid)};
        if (u.alterId > 0) {
            std::vector<ID> alters = NewAlterIDs(ids[0], uint16_t(u.alterId));
            ids.insert(ids.end(), alters.begin(), alters.end());
            s->anyLegacy_ = true;
        }
        // Derived once here, so matching a connection costs one AES block per user instead of a
        // nested KDF. Users with alter IDs get an entry too and can use either form.
        s->authKeys_.push_back({i, KDF16(ids[0].cmdKey, {"AES Auth ID Encryption"})});
        s->ids_.push_back(std::move(ids));
    }
    // Moved only now, since u refers into users during the loop.
    s->users_ = std::move(users);
    return s;
}

// Tries each user's key until the CRC fits. If two users share an id, the first in the list wins.
std::optional<size_t> Service::matchAEAD(const uint8_t authID[16], int64_t now) {
    for (const authKey& k : authKeys_) {
        uint8_t plain[16];
        AesDecryptBlock(k.aesKey, authID, plain);
        const uint32_t crc =
            uint32_t(plain[12]) << 24 | uint32_t(plain[13]) << 16 | uint32_t(plain[14]) << 8 | plain[15];
        if (Crc32({plain, 12}) != crc) continue;
        int64_t ts = 0;
        for (int i = 0; i < 8; ++i) ts = int64_t(uint64_t(ts) << 8 | plain[i]);
        const int64_t window = kWindow.count();
        // Both edges are inside the window. A stamp outside it ends the search, since the key has
        // already been found.
        if (ts < now - window || ts > now + window) return std::nullopt;
        std::lock_guard lock(mu_);
        // At most one sweep in 30 seconds, so that most requests don't walk the whole map.
        if (now >= nextSweep_) {
            std::erase_if(seen_, [now](const auto& e) { return e.second < now; });
            nextSweep_ = now + 30;
        }
        // Kept until its stamp leaves the window, after which the time check refuses it anyway.
        if (!seen_.emplace(keyOf(authID, 16), ts + window + 1).second) return std::nullopt;
        return k.user;
    }
    return std::nullopt;
}

std::optional<Service::legacyEntry> Service::matchLegacy(const uint8_t hash[16], int64_t now) {
    std::lock_guard lock(mu_);
    const int64_t window = kWindow.count();
    // The hash can't be decrypted to a time, so every hash the window allows is computed ahead:
    // five IDs and a window of 120 make 5 * 241 = 1205 entries. They serve for ten seconds, as
    // rebuilding on each request would be costly.
    if (legacy_.empty() || now - legacyBuilt_ >= 10) {
        legacy_.clear();
        for (size_t u = 0; u < users_.size(); ++u) {
            if (users_[u].alterId == 0) continue;
            for (size_t i = 0; i < ids_[u].size(); ++i) {
                for (int64_t ts = now - window; ts <= now + window; ++ts) {
                    uint8_t stamp[8];
                    for (int k = 0; k < 8; ++k) stamp[k] = uint8_t(uint64_t(ts) >> (56 - 8 * k));
                    std::array<uint8_t, 16> h = HmacMd5(ids_[u][i].uuid, stamp);
                    // Equal hashes overwrite, so of two legacy users with the same id the later
                    // wins, unlike in matchAEAD.
                    legacy_[keyOf(h.data(), 16)] = legacyEntry{u, i, ts};
                }
            }
        }
        legacyBuilt_ = now;
    }
    auto it = legacy_.find(keyOf(hash, 16));
    if (it == legacy_.end()) return std::nullopt;
    return it->second;
}

Task<Result<std::pair<Request, net::ConnPtr>>> Service::ReadRequest(net::ConnPtr conn) {
    uint8_t authID[16];
    if (net::IoResult r = co_await net::ReadFull(*conn, authID); r.err) co_return r.err;
    // Read after the auth id has arrived and used for all checks below, so time spent waiting for
    // the peer doesn't skew them.
    const int64_t now = secondsOf(now_);

    std::optional<parsedRequest> req;
    size_t user = 0;
    bool aead = true;
    if (std::optional<size_t> u = matchAEAD(authID, now)) {
        user = *u;
        uint8_t rest[18 + 8];
        if (net::IoResult r = co_await net::ReadFull(*conn, rest); r.err) co_return r.err;
        const Key16& cmdKey = ids_[user][0].cmdKey;
        std::optional<uint16_t> len = OpenAEADHeaderLength(cmdKey, authID, rest, rest + 18);
        if (!len) co_return errBadRequest;
        // The length has passed its tag by now, so a stranger can't choose this size. It excludes
        // the tag, which is added here.
        std::vector<uint8_t> sealed(size_t(*len) + kTag);
        if (net::IoResult r = co_await net::ReadFull(*conn, sealed); r.err) co_return r.err;
        std::optional<std::vector<uint8_t>> plain = OpenAEADHeader(cmdKey, authID, rest, rest + 18, sealed);
        if (!plain) co_return errBadRequest;
        req = parseRequest(*plain);
    } else if (anyLegacy_) {
        std::optional<legacyEntry> e = matchLegacy(authID, now);
        if (!e) co_return errBadRequest;
        aead = false;
        user = e->user;
        uint8_t stamp[8];
        for (int k = 0; k < 8; ++k) stamp[k] = uint8_t(uint64_t(e->timestamp) >> (56 - 8 * k));
        // The key is the main ID's, whichever ID matched, and the IV comes from the stamp that
        // matchLegacy found.
        CfbStream cfb(ids_[e->user][0].cmdKey, Md5({stamp, stamp, stamp, stamp}), false);
        // This form has no length field, so its size emerges while decrypting: 41 bytes reach
        // through the port to the address type.
        std::vector<uint8_t> h(41);
        if (net::IoResult r = co_await net::ReadFull(*conn, h); r.err) co_return r.err;
        cfb.Apply(h.data(), h.size());
        size_t more = 0;
        if (h[37] == kCommandMux) {
            // No address: the three bytes read as one were padding or checksum already.
            more = 0;
        } else if (h[40] == 1) {
            more = 4;
        } else if (h[40] == 3) {
            more = 16;
        } else if (h[40] == 2) {
            // A domain name starts with a length byte, which has to be decrypted before the name's
            // size is known.
            more = 1;
        } else {
            co_return errBadRequest;
        }
        auto readMore = [&](size_t n) -> Task<Error> {
            if (n == 0) co_return Error();
            // An index and not a pointer, because resize may move the buffer.
            const size_t at = h.size();
            h.resize(at + n);
            if (net::IoResult r = co_await net::ReadFull(*conn, {h.data() + at, n}); r.err) co_return r.err;
            // The cipher must see each byte once and in wire order, so only the new bytes go
            // through it.
            cfb.Apply(h.data() + at, n);
            co_return Error();
        };
        if (h[37] != kCommandMux) {
            if (Error err = co_await readMore(more)) co_return err;
            if (h[40] == 2) {
                if (Error err = co_await readMore(h[41])) co_return err;
            }
            if (Error err = co_await readMore(size_t(h[35] >> 4) + 4)) co_return err;
        } else {
            // 38 bytes of fields, then padding and the checksum; three of those are read.
            const size_t total = 38 + size_t(h[35] >> 4) + 4;
            if (total < h.size()) co_return errBadRequest;
            if (Error err = co_await readMore(total - h.size())) co_return err;
        }
        req = parseRequest(h);
        if (req) {
            std::lock_guard lock(mu_);
            // The hash itself can't mark a replay, since requests with the same ID in the same
            // second share it. The request's key and IV are used instead, and their longer entries
            // can't equal a 16-byte auth id.
            std::string session =
                std::to_string(user) + keyOf(req->keys.key.data(), 16) + keyOf(req->keys.iv.data(), 16);
            if (!seen_.emplace(std::move(session), now + 180).second) co_return errBadRequest;
        }
    } else {
        co_return errBadRequest;
    }
    if (!req) co_return errBadRequest;

    const BodyKeys resp = ResponseKeys(req->keys, aead);
    ChunkCodec writer, reader;
    // The writer uses the response keys, the reader the request's own.
    writer.Init(req->security, req->option, resp, true);
    reader.Init(req->security, req->option, req->keys, false);
    // Must run before writer is moved, and before any body is written: with the legacy security
    // the header may take the first bytes of the writer's stream.
    std::vector<uint8_t> head = responseHeader(resp, req->v, aead, writer.Stream());
    auto body = std::make_shared<BodyConn>(std::move(conn), std::move(writer), std::move(head),
                                           req->command == kCommandUDP);
    body->SetReader(std::move(reader));
    Request out;
    out.command = req->command;
    // A mux request names no destination, so the caller gets a fixed host to recognise it by.
    out.destination = req->command == kCommandMux ? net::SocksAddr(std::string(kMuxCoolHost), 0) : req->dest;
    out.user = users_[user].name;
    co_return std::pair<Request, net::ConnPtr>(std::move(out), net::ConnPtr(std::move(body)));
}

}  // namespace core::vmess
