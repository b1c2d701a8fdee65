#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/simple-obfs/obfs.h"

namespace core::obfs {

namespace {

constexpr size_t kMaxRecord = 16384;
constexpr size_t kRecordHead = 5;

std::mutex clockMu;  // guards clockFn
std::function<int64_t()> clockFn;

uint32_t NowSeconds() {
    {
        std::lock_guard lock(clockMu);
        if (clockFn) return uint32_t(clockFn());
    }
    return uint32_t(time(nullptr));
}

void Put16(std::vector<uint8_t>& v, size_t n) {
    v.push_back(uint8_t(n >> 8));
    v.push_back(uint8_t(n));
}
void Put32(std::vector<uint8_t>& v, uint32_t n) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(n >> s));
}
void Append(std::vector<uint8_t>& v, std::initializer_list<uint8_t> bytes) { v.insert(v.end(), bytes); }
void Random(std::vector<uint8_t>& v, size_t n) {
    size_t at = v.size();
    v.resize(at + n);
    crypto::RandomBytes({v.data() + at, n});
}

void PutRecordHead(uint8_t* p, size_t n) {
    p[0] = 0x17;
    p[1] = 0x03;
    p[2] = 0x03;
    p[3] = uint8_t(n >> 8);
    p[4] = uint8_t(n);
}

}  // namespace

void SetClock(std::function<int64_t()> unixSeconds) {
    std::lock_guard lock(clockMu);
    clockFn = std::move(unixSeconds);
}

std::vector<uint8_t> MakeClientHelloMsg(std::span<const uint8_t> data, std::string_view server) {
    const size_t d = data.size(), s = server.size();
    std::vector<uint8_t> v;
    v.reserve(217 + d + s);
    Append(v, {0x16, 0x03, 0x01});
    Put16(v, 212 + d + s);
    Append(v, {0x01, 0x00});
    Put16(v, 208 + d + s);
    Append(v, {0x03, 0x03});
    Put32(v, NowSeconds());
    Random(v, 28);
    v.push_back(32);
    Random(v, 32);
    Put16(v, 56);
    Append(v, {0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b,
               0xc0, 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27,
               0x00, 0x67, 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33,
               0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff});
    Append(v, {0x01, 0x00});
    Put16(v, 79 + d + s);
    Append(v, {0x00, 0x23});
    Put16(v, d);
    v.insert(v.end(), data.begin(), data.end());
    Append(v, {0x00, 0x00});
    Put16(v, s + 5);
    Put16(v, s + 3);
    v.push_back(0);
    Put16(v, s);
    v.insert(v.end(), server.begin(), server.end());
    Append(v, {0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
    Append(v, {0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
    Append(v, {0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03,
               0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03,
               0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03});
    Append(v, {0x00, 0x16, 0x00, 0x00});
    Append(v, {0x00, 0x17, 0x00, 0x00});
    return v;
}

std::vector<uint8_t> MakeServerHello(std::span<const uint8_t> data) {
    std::vector<uint8_t> v;
    v.reserve(107 + data.size());
    Append(v, {0x16, 0x03, 0x01, 0x00, 91, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03});
    Put32(v, uint32_t(time(nullptr)));
    Random(v, 28);
    v.push_back(32);
    Random(v, 32);
    Append(v, {0xcc, 0xa8, 0x00, 0x00, 0x00});
    Append(v, {0xff, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x02, 0x01, 0x00});
    Append(v, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03});
    Put16(v, data.size());
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

std::span<uint8_t> TLSRecordReader::Target(std::span<uint8_t> p) {
    if (skip_ > 0) return {scratch_, std::min(skip_, sizeof scratch_)};
    if (!inPayload_) return {len_ + lenHave_, 2 - lenHave_};
    if (discard_) return {scratch_, std::min(remain_, sizeof scratch_)};
    return p.first(std::min(p.size(), remain_));
}

void TLSRecordReader::RecordDone() {
    inPayload_ = false;
    lenHave_ = 0;
    if (server_ && stage_ == 0) {
        // The rest of the ClientHello: server_name's type, lengths and name type, the name, then
        // the 66 bytes of the other extensions.
        stage_ = 1;
        skip_ = 7;
        discard_ = true;
    } else if (server_ && stage_ == 1) {
        stage_ = 2;
        skip_ = 66 + 3;
        discard_ = false;
    } else {
        skip_ = 3;
    }
}

size_t TLSRecordReader::Consumed(size_t n) {
    if (skip_ > 0) {
        skip_ -= n;
        return 0;
    }
    if (!inPayload_) {
        lenHave_ += n;
        if (lenHave_ == 2) {
            remain_ = size_t(len_[0]) << 8 | len_[1];
            inPayload_ = true;
            if (remain_ == 0) RecordDone();
        }
        return 0;
    }
    remain_ -= n;
    bool discarded = discard_;
    if (remain_ == 0) RecordDone();
    return discarded ? 0 : n;
}

namespace {

// Reads through the record reader until payload bytes (or an error) come.
Task<net::IoResult> ReadRecords(net::Conn& inner, TLSRecordReader& reader, std::span<uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    for (;;) {
        std::span<uint8_t> target = reader.Target(p);
        net::IoResult r = co_await inner.Read(target);
        size_t got = r.n ? reader.Consumed(r.n) : 0;
        if (got > 0) co_return net::IoResult{got, Error()};
        if (r.err) co_return net::IoResult{0, errors::Is(r.err, errors::ErrEOF) ? r.err : r.err};
    }
}

net::IoResult TryReadRecords(net::Conn& inner, TLSRecordReader& reader, std::span<uint8_t> p) {
    if (p.empty()) return {};
    for (;;) {
        std::span<uint8_t> target = reader.Target(p);
        net::IoResult r = inner.TryRead(target);
        size_t got = r.n ? reader.Consumed(r.n) : 0;
        if (got > 0) return {got, Error()};
        if (r.err) return {0, r.err};
    }
}

// Cuts p into records of at most 16384 bytes behind the greeting; records go out together in
// writes of at most one pooled buffer.
Task<net::IoResult> WriteRecords(net::Conn& inner, std::vector<uint8_t> greeting,
                                 std::span<const uint8_t> p) {
    size_t done = 0;
    pool::Bytes out = pool::Get(pool::kMaxClass);
    while (done < p.size() || !greeting.empty()) {
        size_t off = 0;
        if (!greeting.empty()) {
            net::IoResult w = co_await inner.Write(greeting);
            if (w.err) {
                (void)pool::Put(std::move(out));
                co_return net::IoResult{0, w.err};
            }
            greeting.clear();
            continue;
        }
        while (done < p.size() && off + kRecordHead < out.size()) {
            size_t n = std::min({kMaxRecord, p.size() - done, out.size() - off - kRecordHead});
            PutRecordHead(out.data() + off, n);
            std::memcpy(out.data() + off + kRecordHead, p.data() + done, n);
            off += kRecordHead + n;
            done += n;
        }
        net::IoResult w = co_await inner.Write({out.data(), off});
        if (w.err) {
            (void)pool::Put(std::move(out));
            co_return net::IoResult{0, w.err};
        }
    }
    (void)pool::Put(std::move(out));
    co_return net::IoResult{p.size(), Error()};
}

Task<Error> WriteRecordInPlace(net::Conn& inner, buf::Buffer& buffer) {
    std::span<uint8_t> head = buffer.ExtendHeader(kRecordHead);
    PutRecordHead(head.data(), buffer.Len() - kRecordHead);
    net::IoResult w = co_await inner.Write(buffer.Bytes());
    co_return w.err;
}

}  // namespace

Task<net::IoResult> TLSObfs::Read(std::span<uint8_t> p) { return ReadRecords(*inner_, reader_, p); }
net::IoResult TLSObfs::TryRead(std::span<uint8_t> p) { return TryReadRecords(*inner_, reader_, p); }
Task<Error> TLSObfs::WaitReadable() { return inner_->WaitReadable(); }

Task<net::IoResult> TLSObfs::Write(std::span<const uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    std::vector<uint8_t> hello;
    if (firstRequest_) {
        size_t n = std::min(p.size(), kMaxRecord);
        hello = MakeClientHelloMsg(p.first(n), server_);
        firstRequest_ = false;
        net::IoResult w = co_await inner_->Write(hello);
        if (w.err) co_return net::IoResult{n, w.err};
        if (n == p.size()) co_return net::IoResult{n, Error()};
        net::IoResult rest = co_await WriteRecords(*inner_, {}, p.subspan(n));
        co_return net::IoResult{n + rest.n, rest.err};
    }
    co_return co_await WriteRecords(*inner_, {}, p);
}

Task<Error> TLSObfs::WriteBuffer(buf::Buffer& buffer) {
    if (!firstRequest_ && !buffer.IsEmpty() && buffer.Len() <= kMaxRecord && buffer.Start() >= kRecordHead) {
        co_return co_await WriteRecordInPlace(*inner_, buffer);
    }
    net::IoResult w = co_await Write(buffer.Bytes());
    co_return w.err;
}

Task<net::IoResult> TLSObfsServer::Read(std::span<uint8_t> p) { return ReadRecords(*inner_, reader_, p); }
net::IoResult TLSObfsServer::TryRead(std::span<uint8_t> p) { return TryReadRecords(*inner_, reader_, p); }
Task<Error> TLSObfsServer::WaitReadable() { return inner_->WaitReadable(); }

Task<net::IoResult> TLSObfsServer::Write(std::span<const uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    if (firstResponse_) {
        size_t n = std::min(p.size(), kMaxRecord);
        std::vector<uint8_t> hello = MakeServerHello(p.first(n));
        firstResponse_ = false;
        net::IoResult w = co_await WriteRecords(*inner_, std::move(hello), p.subspan(n));
        co_return net::IoResult{w.err ? 0 : p.size(), w.err};
    }
    co_return co_await WriteRecords(*inner_, {}, p);
}

Task<Error> TLSObfsServer::WriteBuffer(buf::Buffer& buffer) {
    if (!firstResponse_ && !buffer.IsEmpty() && buffer.Len() <= kMaxRecord && buffer.Start() >= kRecordHead) {
        co_return co_await WriteRecordInPlace(*inner_, buffer);
    }
    net::IoResult w = co_await Write(buffer.Bytes());
    co_return w.err;
}

net::ConnPtr NewTLSObfs(net::ConnPtr conn, std::string server) {
    return std::make_shared<TLSObfs>(std::move(conn), std::move(server));
}

net::ConnPtr NewTLSObfsServer(net::ConnPtr conn) { return std::make_shared<TLSObfsServer>(std::move(conn)); }

}  // namespace core::obfs
