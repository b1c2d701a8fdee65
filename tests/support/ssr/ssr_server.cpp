#include "tests/support/ssr/ssr_server.h"

#include <openssl/evp.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/shadowsocks/core/core.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/socks5/socks5.h"
#include "core/engine/transport/ssr/obfs/obfs.h"
#include "core/engine/transport/ssr/protocol/internal.h"

namespace tests::support {

namespace {

using core::net::ConnPtr;
using core::net::IoResult;
using Bytes = std::vector<uint8_t>;
using core::runtime::Task;
namespace tools = core::ssr::tools;
namespace proto = core::ssr::protocol;

const core::Error errRefused = core::errors::New("ssr test server: refused");

// Reads until b holds at least n bytes.
Task<core::Error> fill(core::net::Conn& c, Bytes& b, size_t n) {
    // A read may bring more than was asked for, so b can end up longer than n; callers must carry
    // the surplus on to the next stage or the stream loses bytes.
    Bytes tmp(65536);
    while (b.size() < n) {
        IoResult r = co_await c.Read(tmp);
        b.insert(b.end(), tmp.begin(), tmp.begin() + ptrdiff_t(r.n));
        // An error that arrives together with enough bytes is dropped here, as the request has
        // been met.
        if (r.err && b.size() < n) co_return r.err;
        // Without this, a read that gives neither bytes nor an error would keep the loop spinning.
        if (r.n == 0 && !r.err) co_return core::errors::ErrUnexpectedEOF;
    }
    co_return core::Error();
}

// A connection that first hands out held bytes, then reads on; writes and reads may be framed.
class serverConn : public core::obfs::ObfsConn {
  public:
    serverConn(ConnPtr inner, Bytes held) : ObfsConn(std::move(inner)), held_(std::move(held)) {}

  protected:
    // Removes what it hands out, so a short p leaves the remainder for the next call. Callers
    // check that held_ is not empty first, because a result of zero bytes without an error counts
    // as a broken stream in fill.
    size_t takeHeld(std::span<uint8_t> p) {
        size_t n = std::min(p.size(), held_.size());
        std::memcpy(p.data(), held_.data(), n);
        held_.erase(held_.begin(), held_.begin() + ptrdiff_t(n));
        return n;
    }
    Bytes held_;
};

// http_simple and http_post: the request's URL-encoded head and its body were held; the first
// answer goes behind a response head.
class httpServerConn final : public serverConn {
  public:
    using serverConn::serverConn;
    Task<IoResult> Read(std::span<uint8_t> p) override {
        // Held bytes came before anything still on the socket, so they must be used up before
        // inner_ is read.
        if (!held_.empty()) co_return IoResult{takeHeld(p), {}};
        co_return co_await inner_->Read(p);
    }
    Task<IoResult> Write(std::span<const uint8_t> p) override {
        if (sent_) co_return co_await inner_->Write(p);
        sent_ = true;
        // The head and the first payload go out in a single write; from then on the stream has no
        // framing.
        std::string head =
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n"
            "Content-Type: text/html\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\n";
        Bytes out(head.begin(), head.end());
        out.insert(out.end(), p.begin(), p.end());
        IoResult w = co_await inner_->Write(out);
        // The count covers the caller's bytes only. w.n would include the response head and could
        // exceed p.size().
        co_return IoResult{w.err ? 0 : p.size(), w.err};
    }

  private:
    bool sent_ = false;
};

// tls1.2_ticket_auth after the handshake: application-data records both ways.
class tlsServerConn final : public serverConn {
  public:
    using serverConn::serverConn;
    // Works in three stages: hand out plain_, else unwrap the complete records in held_ into
    // plain_, else read more into held_. Bytes left over from the handshake are therefore parsed
    // before the socket is touched.
    Task<IoResult> Read(std::span<uint8_t> p) override {
        for (;;) {
            if (!plain_.empty()) {
                size_t n = std::min(p.size(), plain_.size());
                std::memcpy(p.data(), plain_.data(), n);
                plain_.erase(plain_.begin(), plain_.begin() + ptrdiff_t(n));
                co_return IoResult{n, {}};
            }
            while (held_.size() >= 5) {
                if (held_[0] != 0x17 || held_[1] != 3 || held_[2] != 3) co_return IoResult{0, errRefused};
                // The length is big-endian and leaves out the 5-byte header: 17 03 03 01 00
                // announces 256 bytes, so 261 must be held before the record can be taken.
                size_t len = size_t(held_[3]) << 8 | held_[4];
                // A partial record stays in held_ untouched until a later read completes it.
                if (held_.size() < 5 + len) break;
                plain_.insert(plain_.end(), held_.begin() + 5, held_.begin() + 5 + ptrdiff_t(len));
                held_.erase(held_.begin(), held_.begin() + 5 + ptrdiff_t(len));
            }
            // Still empty here means no full record, or only records of length zero; returning
            // then would report zero bytes without an error, so more is read instead.
            if (!plain_.empty()) continue;
            Bytes tmp(65536);
            IoResult r = co_await inner_->Read(tmp);
            held_.insert(held_.end(), tmp.begin(), tmp.begin() + ptrdiff_t(r.n));
            // Bytes that come with an error are kept and parsed first; the error counts only once
            // a read brings nothing.
            if (r.n == 0) co_return IoResult{0, r.err ? r.err : core::errors::ErrEOF};
        }
    }
    Task<IoResult> Write(std::span<const uint8_t> p) override {
        Bytes out;
        for (size_t at = 0; at < p.size();) {
            // 16384 is the largest plaintext a TLS record may carry. A write of 40000 bytes
            // becomes records of 16384, 16384 and 7232, all sent in one write.
            size_t n = std::min<size_t>(p.size() - at, 16384);
            out.insert(out.end(), {0x17, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n)});
            out.insert(out.end(), p.begin() + ptrdiff_t(at), p.begin() + ptrdiff_t(at + n));
            at += n;
        }
        IoResult w = co_await inner_->Write(out);
        co_return IoResult{w.err ? 0 : p.size(), w.err};
    }

  private:
    Bytes plain_;
};

// Returns -1 for anything that is not a hex digit, which the caller must test before it shifts the
// value.
int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The server side of the obfuscation: the opening exchange, then the connection to read the
// cipher's stream from.
Task<core::Result<ConnPtr>> serverObfs(const std::string& name, ConnPtr conn, const Bytes& key) {
    if (name == "plain") co_return conn;
    Bytes in;
    if (name == "http_simple" || name == "http_post") {
        size_t end = std::string::npos;
        while (end == std::string::npos) {
            // Asking for one byte more than is held forces a read on every round. The whole buffer
            // is searched again because the blank line may be split between two reads.
            if (core::Error err = co_await fill(*conn, in, in.size() + 1)) co_return err;
            end = std::string_view(reinterpret_cast<const char*>(in.data()), in.size()).find("\r\n\r\n");
            // The limit counts body bytes that arrived with the head too, and applies even when
            // the blank line has been found.
            if (in.size() > 65536) co_return errRefused;
        }
        std::string_view head(reinterpret_cast<const char*>(in.data()), end);
        const std::string_view method = name == "http_post" ? "POST /" : "GET /";
        if (!head.starts_with(method)) co_return errRefused;
        Bytes first;
        size_t i = method.size();
        // The path starts with the cipher stream's first bytes in percent form: "%41%0a" gives
        // 0x41 and 0x0a, with i moving by 3 each time. The first character other than '%' ends it.
        for (; i < head.size() && head[i] == '%'; i += 3) {
            // Both digits must lie inside the head; this also keeps i from passing head.size(),
            // which substr below relies on.
            if (i + 2 >= head.size()) co_return errRefused;
            int a = hexValue(uint8_t(head[i + 1])), b = hexValue(uint8_t(head[i + 2]));
            if (a < 0 || b < 0) co_return errRefused;
            first.push_back(uint8_t(a << 4 | b));
        }
        if (!head.substr(i).starts_with(" HTTP/1.1\r\nHost: ")) co_return errRefused;
        // The stream continues in the body, so those bytes go behind the decoded ones. The blank
        // line's four bytes are skipped.
        first.insert(first.end(), in.begin() + ptrdiff_t(end + 4), in.end());
        co_return ConnPtr(std::make_shared<httpServerConn>(std::move(conn), std::move(first)));
    }
    if (name == "random_head") {
        // Eight bytes are the least that can pass, and they keep in.size() - 4 from wrapping
        // around.
        if (core::Error err = co_await fill(*conn, in, 8)) co_return err;
        // One write of 8 to 103 bytes ending in the complement of its CRC.
        if (in.size() > 103 ||
            ~tools::CRC32(std::span(in).first(in.size() - 4)) != tools::LE32(&in[in.size() - 4]))
            co_return errRefused;
        Bytes reply = core::ssr::obfs::RandomHead();
        if ((co_await conn->Write(reply)).err) co_return errRefused;
        // Nothing in the buffer is passed on: all of it was checked as the head, and the cipher's
        // stream starts with what the client sends next.
        co_return conn;
    }
    if (name == "tls1.2_ticket_auth" || name == "tls1.2_ticket_fastauth") {
        if (core::Error err = co_await fill(*conn, in, 5)) co_return err;
        const size_t helloLen = 5 + (size_t(in[3]) << 8 | in[4]);
        // The minimum is 76 bytes, which makes every fixed offset below valid: the random at 11 to
        // 42, the session id's length at 43 and the id itself at 44 to 75.
        if (in[0] != 0x16 || helloLen < 5 + 4 + 2 + 32 + 1 + 32) co_return errRefused;
        if (core::Error err = co_await fill(*conn, in, helloLen)) co_return err;
        // A view into in, so it may be taken only after the last fill of in, which can move the
        // buffer. Later reads go to rest for that reason.
        const std::span<const uint8_t> clientID = std::span(in).subspan(44, 32);
        // The client's 32-byte random is 22 free bytes followed by a 10-byte MAC over them, which
        // starts at offset 33.
        Bytes mac = core::ssr::obfs::TicketHMAC(key, clientID, std::span(in).subspan(11, 22));
        if (in[43] != 0x20 || std::memcmp(mac.data(), &in[33], 10) != 0) co_return errRefused;
        // ServerHello with the session id echoed, ChangeCipherSpec and a Finished of random bytes.
        Bytes hello = {0x16, 0x03, 0x03, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
        tools::AppendRandBytes(hello, 22);
        mac = core::ssr::obfs::TicketHMAC(key, clientID, std::span(hello).subspan(11, 22));
        hello.insert(hello.end(), mac.begin(), mac.end());
        hello.push_back(0x20);
        hello.insert(hello.end(), clientID.begin(), clientID.end());
        hello.insert(hello.end(), {0xc0, 0x2f, 0x00, 0x00, 0x0f, 0xff, 0x01, 0x00, 0x01, 0x00,
                                   0x00, 0x17, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x02, 0x01, 0x00});
        hello.insert(hello.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
        tools::AppendRandBytes(hello, 22);
        // This MAC covers everything built so far, from the ServerHello's record header on, so it
        // must be computed after the last random bytes and before it is appended itself.
        mac = core::ssr::obfs::TicketHMAC(key, clientID, hello);
        hello.insert(hello.end(), mac.begin(), mac.end());
        if ((co_await conn->Write(hello)).err) co_return errRefused;
        // The client's ChangeCipherSpec and Finished, then records.
        Bytes rest(in.begin() + ptrdiff_t(helloLen), in.end());
        // 43 bytes are a 6-byte ChangeCipherSpec record, a 5-byte record header and a 32-byte
        // Finished. The last 10 of them are a MAC over the 33 before.
        if (core::Error err = co_await fill(*conn, rest, 43)) co_return err;
        if (rest[0] != 0x14 || rest[6] != 0x16) co_return errRefused;
        mac = core::ssr::obfs::TicketHMAC(key, clientID, std::span(rest).first(33));
        if (std::memcmp(mac.data(), &rest[33], 10) != 0) co_return errRefused;
        // The client may have sent records right behind its Finished; they stay in rest and become
        // the connection's held bytes.
        rest.erase(rest.begin(), rest.begin() + 43);
        co_return ConnPtr(std::make_shared<tlsServerConn>(std::move(conn), std::move(rest)));
    }
    co_return errRefused;
}

// The protocol's server side over the cipher's stream: the first chunk, the bytes behind the
// authentication packet still to decode, then frames both ways.
class protocolServerConn final : public serverConn {
  public:
    using Decode = std::function<core::Error(Bytes&, Bytes&)>;
    using Encode = std::function<void(Bytes&, std::span<const uint8_t>)>;
    protocolServerConn(ConnPtr inner, Bytes first, Bytes undecoded, Decode decode, Encode encode)
        : serverConn(std::move(inner), std::move(first)),
          src_(std::move(undecoded)),
          decode_(std::move(decode)),
          encode_(std::move(encode)) {}
    // held_ has decoded bytes and src_ has raw ones. What came behind the authentication packet is
    // decoded before any read, as the client may be waiting for an answer to it and send nothing
    // more.
    Task<IoResult> Read(std::span<uint8_t> p) override {
        for (;;) {
            if (!held_.empty()) co_return IoResult{takeHeld(p), {}};
            if (!src_.empty()) {
                if (core::Error err = decode_(held_, src_)) co_return IoResult{0, err};
                // No output means src_ ends inside a frame, so more must be read before decoding
                // again.
                if (!held_.empty()) continue;
            }
            Bytes tmp(65536);
            IoResult r = co_await inner_->Read(tmp);
            src_.insert(src_.end(), tmp.begin(), tmp.begin() + ptrdiff_t(r.n));
            if (r.n == 0) co_return IoResult{0, r.err ? r.err : core::errors::ErrEOF};
        }
    }
    Task<IoResult> Write(std::span<const uint8_t> p) override {
        Bytes out;
        encode_(out, p);
        IoResult w = co_await inner_->Write(out);
        co_return IoResult{w.err ? 0 : p.size(), w.err};
    }

  private:
    Bytes src_;
    Decode decode_;
    Encode encode_;
};

// Opens the encrypted 16-byte block of the AES-128 protocols' authentication packet. The AES key
// comes from the user key in base64 with the protocol's salt behind it; block must point to 16
// readable bytes.
Bytes decryptBlock(std::span<const uint8_t> userKey, std::string_view salt, const uint8_t* block) {
    const std::string text =
        core::base64::Encode(core::base64::Encoding::kStd,
                             {reinterpret_cast<const char*>(userKey.data()), userKey.size()}) +
        std::string(salt);
    const Bytes key = core::shadowsocks::Kdf(text, 16);
    Bytes out(32);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    // With padding on, OpenSSL would hold back the only block until a final call, and that call
    // would expect padding which is not there.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &len, block, 16);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

// Compares only the first n bytes, since the protocols send shortened MACs. Both sides must have
// at least n bytes.
template <class Digest>
bool equalPrefix(const Digest& mac, const uint8_t* p, size_t n) {
    return std::memcmp(mac.data(), p, n) == 0;
}

Bytes tail(const Bytes& b, size_t from) { return Bytes(b.begin() + ptrdiff_t(from), b.end()); }

}  // namespace

// Held by shared pointer so that the UDP coroutines can keep it alive on their own.
struct SsrServer::State {
    core::shadowsocks::CipherPtr cipher;
    Bytes key;
    proto::ProtocolPtr protocol;
    bool hasUser = false;  // without one, any user id goes with the proxy's key
    core::net::PacketConnPtr udp;
    std::shared_ptr<core::runtime::Event> udpDone = std::make_shared<core::runtime::Event>();
};

namespace {

// Reads and checks the authentication packet; the connection that decodes and encodes from then on.
Task<core::Result<ConnPtr>> serverProtocol(SsrServer::State& st, ConnPtr conn, Bytes iv) {
    const proto::Protocol* p = st.protocol.get();
    // The packet's MACs are keyed with the stream's IV followed by the cipher key. The IV is empty
    // for ciphers that do not have one.
    Bytes m = iv;
    m.insert(m.end(), st.key.begin(), st.key.end());
    Bytes in;
    if (dynamic_cast<const proto::origin*>(p)) co_return conn;
    if (auto* sha = dynamic_cast<const proto::authSHA1V4*>(p)) {
        if (core::Error err = co_await fill(*conn, in, 7)) co_return err;
        const size_t L = size_t(in[0]) << 8 | in[1];
        // 29 is the smallest packet that adds up: 6 bytes of length and CRC, 1 of padding, 12
        // fixed and a 10-byte MAC. The bound also makes in[7] and in[8] valid.
        if (L < 29 || L > 8191) co_return errRefused;
        if (core::Error err = co_await fill(*conn, in, L)) co_return err;
        Bytes crcInput(in.begin(), in.begin() + 2);
        for (char c : std::string_view("auth_sha1_v4")) crcInput.push_back(uint8_t(c));
        crcInput.insert(crcInput.end(), st.key.begin(), st.key.end());
        if (tools::CRC32(crcInput) != tools::LE32(&in[2])) co_return errRefused;
        // The padding length counts its own bytes. A value of 1 puts the data at 6 + 1 + 12 = 19,
        // and 0xff says that a two-byte length follows.
        const size_t pad = in[6] == 0xff ? (size_t(in[7]) << 8 | in[8]) : in[6];
        const size_t dataAt = 6 + pad + 12;
        if (dataAt > L - 10 || !equalPrefix(tools::HmacSHA1(m, std::span(in).first(L - 10)), &in[L - 10], 10))
            co_return errRefused;
        auto v = sha->Value(iv);
        // Set before the first Encode so that this side counts as past its opening packet. Both
        // lambdas hold the same v, which keeps the state of both directions together.
        v->hasSentHeader = true;
        co_return ConnPtr(std::make_shared<protocolServerConn>(
            std::move(conn), Bytes(in.begin() + ptrdiff_t(dataAt), in.begin() + ptrdiff_t(L - 10)),
            tail(in, L), [v](Bytes& dst, Bytes& src) { return v->Decode(dst, src); },
            [v](Bytes& out, std::span<const uint8_t> d) { (void)v->Encode(out, d); }));
    }
    if (auto* aes = dynamic_cast<const proto::authAES128*>(p)) {
        const auto& f = aes->Function();
        const proto::userData& user = aes->User();
        // The 31 bytes are one byte with its 6-byte MAC, then a 4-byte user id and a 16-byte
        // encrypted block with a 4-byte MAC over those 20.
        if (core::Error err = co_await fill(*conn, in, 31)) co_return err;
        if (!equalPrefix(f.hmac(m, std::span(in).first(1)), &in[1], 6)) co_return errRefused;
        if (!equalPrefix(f.hmac(m, std::span(in).subspan(7, 20)), &in[27], 4)) co_return errRefused;
        if (st.hasUser && std::memcmp(&in[7], user.userID, 4) != 0) co_return errRefused;
        Bytes block = decryptBlock(user.userKey, f.salt, &in[11]);
        const size_t total = tools::LE16(&block[12]), r = tools::LE16(&block[14]);
        // A block under another key decrypts to noise: its time is far off.
        const int64_t skew = int64_t(tools::LE32(&block[0])) - int64_t(proto::unixNow());
        // total must cover the 31 bytes, r random ones and a 4-byte MAC. With r = 100 the least is
        // 135, which leaves no data. It is checked before fill waits for that many bytes.
        if (skew < -600 || skew > 600 || total < 35 + r) co_return errRefused;
        if (core::Error err = co_await fill(*conn, in, total)) co_return err;
        // Unlike the two checks above, this MAC is keyed with the user's key and covers the whole
        // packet before it.
        if (!equalPrefix(f.hmac(user.userKey, std::span(in).first(total - 4)), &in[total - 4], 4))
            co_return errRefused;
        auto v = aes->Value(iv);
        v->hasSentHeader = true;
        co_return ConnPtr(std::make_shared<protocolServerConn>(
            std::move(conn), Bytes(in.begin() + ptrdiff_t(31 + r), in.begin() + ptrdiff_t(total - 4)),
            tail(in, total), [v](Bytes& dst, Bytes& src) { return v->Decode(dst, src); },
            [v](Bytes& out, std::span<const uint8_t> d) { (void)v->Encode(out, d); }));
    }
    if (auto* chain = dynamic_cast<const proto::authChainA*>(p)) {
        const proto::userData& user = chain->User();
        // The 36 bytes are 4 with an 8-byte MAC, then 20 with a 4-byte MAC. The user id is the
        // first 4 of the 20, masked with bytes 8 to 11 of the client hash.
        if (core::Error err = co_await fill(*conn, in, 36)) co_return err;
        Bytes clientHash = tools::HmacMD5(m, std::span(in).first(4));
        if (!equalPrefix(clientHash, &in[4], 8)) co_return errRefused;
        if (st.hasUser && (tools::LE32(&in[12]) ^ tools::LE32(&clientHash[8])) != tools::LE32(user.userID))
            co_return errRefused;
        Bytes serverHash = tools::HmacMD5(user.userKey, std::span(in).subspan(12, 20));
        if (!equalPrefix(serverHash, &in[32], 4)) co_return errRefused;
        auto v = chain->Value(iv);
        v->hasSentHeader = true;
        const auto key = v->rc4Key(clientHash);
        // Seen from the server: it decodes the client's side and encodes its own.
        v->recv.lastHash = clientHash;
        // Both directions use the same key but need a cipher each, as RC4's state advances with
        // every byte.
        v->recv.rc4 = core::shadowstream::NewRC4(key);
        v->send.lastHash = serverHash;
        v->send.rc4 = core::shadowstream::NewRC4(key);
        // Behind a pointer because a lambda that is not mutable cannot change a captured value.
        auto first = std::make_shared<bool>(true);
        co_return ConnPtr(std::make_shared<protocolServerConn>(
            std::move(conn), Bytes{}, tail(in, 36),
            [v](Bytes& dst, Bytes& src) { return v->decodeData(dst, src, v->recv, false); },
            [v, first](Bytes& out, std::span<const uint8_t> d) {
                // The client drops the first two bytes of the first packet.
                Bytes data;
                if (*first) tools::AppendRandBytes(data, 2);
                *first = false;
                data.insert(data.end(), d.begin(), d.end());
                for (std::span<const uint8_t> rest(data); !rest.empty();) {
                    // A first write of 6000 bytes becomes 6002 with the two extra ones and is
                    // packed as 2800, 2800 and 402.
                    size_t n = std::min<size_t>(rest.size(), 2800);
                    v->packData(out, rest.first(n), v->send);
                    rest = rest.subspan(n);
                }
            }));
    }
    co_return errRefused;
}

// A client's datagram to the server, past the cipher: the SOCKS address and payload inside.
core::Result<std::span<uint8_t>> decodeUp(const proto::Protocol* p, std::span<uint8_t> b, const Bytes& key,
                                          bool hasUser) {
    if (auto* aes = dynamic_cast<const proto::authAES128*>(p)) {
        if (b.size() < 8) return errRefused;
        const auto& user = aes->User();
        if (hasUser && std::memcmp(&b[b.size() - 8], user.userID, 4) != 0) return errRefused;
        if (!equalPrefix(aes->Function().hmac(user.userKey, b.first(b.size() - 4)), &b[b.size() - 4], 4))
            return errRefused;
        return b.first(b.size() - 8);
    }
    if (auto* chain = dynamic_cast<const proto::authChainA*>(p)) {
        const size_t mlen = b.size();
        const auto& user = chain->User();
        // The trailer is 8 bytes: 3 that seed the hash, a masked 4-byte user id and 1 check byte.
        // Nine is thus the shortest datagram with anything in front of it.
        if (mlen < 9 || tools::HmacMD5(user.userKey, b.first(mlen - 1))[0] != b[mlen - 1]) return errRefused;
        const Bytes d = tools::HmacMD5(key, b.subspan(mlen - 8, 3));
        if (hasUser && (tools::LE32(&b[mlen - 5]) ^ tools::LE32(d.data())) != tools::LE32(user.userID))
            return errRefused;
        tools::XorShift128Plus g;
        g.InitFromBin(d);
        // The padding length is never sent; both ends draw it from the same hash. With 100 bytes
        // and r = 20, the payload is the first 100 - 8 - 20 = 72.
        const size_t r = size_t(g.Next() % 127);
        if (mlen < 8 + r) return errRefused;
        std::span<uint8_t> payload = b.first(mlen - 8 - r);
        if (!payload.empty())
            core::shadowstream::NewRC4(chain->rc4Key(d))
                ->XORKeyStream(payload.data(), payload.data(), payload.size());
        return payload;
    }
    return b;
}

// The server's answer datagram before the cipher.
Bytes encodeDown(const proto::Protocol* p, std::span<const uint8_t> data, const Bytes& key) {
    Bytes out(data.begin(), data.end());
    if (auto* aes = dynamic_cast<const proto::authAES128*>(p)) {
        // Answers carry only a 4-byte MAC under the cipher key, while the client's datagrams have
        // a user id and a MAC under the user's key.
        tools::Mac mac = aes->Function().hmac(key, data);
        out.insert(out.end(), mac.begin(), mac.begin() + 4);
    } else if (auto* chain = dynamic_cast<const proto::authChainA*>(p)) {
        Bytes seven;
        tools::AppendRandBytes(seven, 7);
        const Bytes d = tools::HmacMD5(key, seven);
        tools::XorShift128Plus g;
        g.InitFromBin(d);
        const size_t r = size_t(g.Next() % 127);
        if (!out.empty())
            core::shadowstream::NewRC4(chain->rc4Key(d))->XORKeyStream(out.data(), out.data(), out.size());
        // The order matters: padding, the seven seed bytes, then one check byte over all of it. A
        // 72-byte answer with r = 20 grows to 72 + 20 + 7 + 1 = 100.
        tools::AppendRandBytes(out, r);
        out.insert(out.end(), seven.begin(), seven.end());
        out.push_back(tools::HmacMD5(chain->User().userKey, out)[0]);
    }
    return out;
}

}  // namespace

SsrServer::SsrServer(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {
    const std::string cipher = options_.cipher == "none" ? "dummy" : options_.cipher;
    state_->cipher = *core::shadowsocks::PickCipher(cipher, {}, options_.password);
    // A stream cipher brings its own key; for the others the protocol gets 16 bytes derived from
    // the password.
    if (auto* s = dynamic_cast<const core::shadowsocks::StreamCipher*>(state_->cipher.get())) {
        state_->key = s->Key;
    } else {
        state_->key = core::shadowsocks::Kdf(options_.password, 16);
    }
    core::Result<core::ssr::obfs::Picked> obfs = core::ssr::obfs::PickObfs(options_.obfs, {});
    state_->protocol = *proto::PickProtocol(
        options_.protocol,
        {.Key = state_->key, .Overhead = obfs ? obfs->overhead : 0, .Param = options_.protocolParam});
    // A colon means the parameter names a user and a key, so the user ids that clients send are
    // compared.
    state_->hasUser = options_.protocolParam.find(':') != std::string::npos;
    // The UDP socket takes the TCP port's number; another try when something holds it.
    for (int attempt = 0; attempt < 20 && !state_->udp; attempt++) {
        server_ = std::make_unique<LoopbackServer>(
            [this](ConnPtr conn, LoopbackServer&) { return serve(std::move(conn)); });
        auto udp =
            core::net::ListenUDP(*core::netip::ParseAddrPort("127.0.0.1:" + std::to_string(server_->Port())));
        if (udp) state_->udp = *udp;
    }
    udpPort_ = server_->Port();
    // State and options are passed as parameters, not captured: the lambda object dies at the end
    // of this statement, while parameters live in the coroutine's frame. The plain self pointer
    // holds because the destructor waits for this loop to finish.
    core::runtime::Spawn([](std::shared_ptr<State> st, Options o, SsrServer* self) -> Task<void> {
        core::net::EnhancePacketConnPtr pc = st->cipher->PacketConn(core::net::NewEnhancePacketConn(st->udp));
        std::vector<ConnPtr> targets;
        Bytes b(65536);
        for (;;) {
            core::net::ReadFromResult r = co_await pc->ReadFrom(b);
            if (r.err) {
                // Only a closed socket ends the loop; any other error costs one datagram.
                if (core::errors::Is(r.err, core::net::ErrClosed)) break;
                continue;
            }
            // inner and addr point into b, so they must be used up before the next ReadFrom
            // overwrites it.
            core::Result<std::span<uint8_t>> inner =
                decodeUp(st->protocol.get(), std::span(b).first(r.n), st->key, st->hasUser);
            if (!inner) continue;
            std::span<const uint8_t> addr = core::socks5::SplitAddr(*inner);
            if (addr.empty()) continue;
            self->datagrams++;
            core::net::Dialer dialer;
            core::Result<ConnPtr> up = co_await dialer.DialContext(core::runtime::Context::Background(),
                                                                   "udp", core::socks5::Addr(addr).String());
            if (!up) continue;
            // Kept so that the targets can be closed when the loop ends, which makes the reads of
            // their answer coroutines fail.
            targets.push_back(*up);
            (void)co_await (*up)->Write(inner->subspan(addr.size()));
            // Each datagram gets a target socket and an answer loop of its own. With
            // replyFromDomain the answers name their source as the domain "localhost" (type 3,
            // length 9), followed by the two port bytes of the address asked for.
            core::runtime::Spawn(
                [](ConnPtr up, core::net::EnhancePacketConnPtr pc, std::shared_ptr<State> st,
                   core::net::AddrPtr client,
                   Bytes source) -> Task<void> {
                    Bytes answer(65536);
                    for (;;) {
                        IoResult got = co_await up->Read(answer);
                        if (got.err) break;
                        Bytes data = source;
                        data.insert(data.end(), answer.begin(), answer.begin() + ptrdiff_t(got.n));
                        (void)co_await pc->WriteTo(encodeDown(st->protocol.get(), data, st->key), client);
                    }
                }(*up, pc, st, r.addr,
                                 o.replyFromDomain ? Bytes{3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't',
                                                           addr[addr.size() - 2], addr[addr.size() - 1]}
                                                   : Bytes(addr.begin(), addr.end())));
        }
        for (auto& t : targets) (void)t->Close();
        st->udpDone->Fire();
    }(state_, options_, this));
}

// Closing the socket makes the UDP loop's read fail with ErrClosed; the wait then lets it finish
// its last use of this object. The TCP server goes afterwards, while the members its handler uses
// still exist.
SsrServer::~SsrServer() {
    (void)state_->udp->Close();
    state_->udpDone->WaitBlocking();
    server_.reset();
}

Task<void> SsrServer::serve(ConnPtr raw) {
    // Closes the client's socket on every way out, including the early returns.
    struct closer {
        ConnPtr c;
        ~closer() { (void)c->Close(); }
    } guard{raw};
    ++streams;
    core::Result<ConnPtr> obfs = co_await serverObfs(options_.obfs, raw, state_->key);
    if (!obfs) {
        ++refused;
        co_return;
    }
    ConnPtr c = state_->cipher->StreamConn(*obfs);
    Bytes iv;
    // Only stream ciphers send an IV, and the protocol needs it for its MAC keys, so it is read
    // before any payload. A client that leaves here is not counted as refused.
    if (auto* s = dynamic_cast<core::shadowstream::Conn*>(c.get())) {
        core::Result<std::vector<uint8_t>> got = co_await s->ObtainReadIV();
        if (!got) co_return;
        iv = *got;
    }
    core::Result<ConnPtr> conn = co_await serverProtocol(*state_, c, iv);
    if (!conn) {
        ++refused;
        co_return;
    }
    // The target's address is the first thing in the decoded stream, whichever protocol was used.
    core::socks5::AddrResult target = co_await core::socks5::ReadAddr0(**conn);
    if (target.err) {
        ++refused;
        co_return;
    }
    // Counted before dialling, so a client whose target cannot be reached still counts as
    // authenticated.
    ++authenticated;
    core::net::Dialer dialer;
    core::Result<ConnPtr> up =
        co_await dialer.DialContext(core::runtime::Context::Background(), "tcp", target.addr.String());
    if (!up) co_return;
    server_->Track(*up);
    co_await core::net::Relay(*conn, *up);
}

}  // namespace tests::support
