// The stored forms of the etag and storage records.

#include <limits>

#include "core/engine/common/msgpack/msgpack.h"
#include "core/engine/component/profile/cachefile/cachefile.h"

namespace core::cachefile {

namespace {

// Turns etag and storage records into MessagePack maps keyed by field name, and back. Both
// decoders give readFields a callback that matches one key and reads its value into the record, so
// field order does not matter and an absent field keeps its default. The first error ends a
// decode, and no partly filled record is returned.
constexpr int64_t kNanosPerSecond = 1000000000;

msgpack::Timestamp toStamp(TimePoint t) {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    int64_t sec = ns / kNanosPerSecond;
    int64_t rest = ns % kNanosPerSecond;
    // Division truncates toward zero, but the nanosecond part is unsigned and must count forward.
    // One nanosecond before the epoch gives sec 0 and rest -1, which becomes sec -1 and rest
    // 999999999.
    if (rest < 0) rest += kNanosPerSecond, --sec;
    return {sec, static_cast<uint32_t>(rest)};
}

// Saturated at the clock's range (about the years 1678 to 2262).
TimePoint fromStamp(const msgpack::Timestamp& s) {
    // This is 9223372035, one below the last whole second that fits, so that adding a nanosecond
    // part under one second cannot overflow the sum.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
    if (s.Seconds > kMaxSeconds) return TimePoint::max();
    if (s.Seconds < -kMaxSeconds) return TimePoint::min();
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::nanoseconds(s.Seconds * kNanosPerSecond + s.Nanoseconds)));
}

Error readTime(msgpack::Reader& r, TimePoint& out) {
    if (r.TryNil()) {
        out = {};
        return {};
    }
    Result<msgpack::Timestamp> t = r.Time();
    if (!t) return t.Err();
    out = fromStamp(*t);
    return {};
}

// A bytes or text field; nil is empty.
template <class T>
Error readBytes(msgpack::Reader& r, T& out) {
    if (r.TryNil()) {
        out.clear();
        return {};
    }
    Result<std::span<const uint8_t>> b = r.Bytes();
    if (!b) return b.Err();
    // Copies the bytes, so the field does not depend on the input buffer afterwards.
    out.assign(b->begin(), b->end());
    return {};
}

// Reads a map of the fields that field knows, skipping the others; nil is the zero record.
template <class F>
Error readFields(std::span<const uint8_t> b, F field) {
    msgpack::Reader r(b);
    if (r.TryNil()) return {};
    Result<uint32_t> n = r.MapHeader();
    if (!n) return n.Err();
    for (uint32_t i = 0; i < *n; ++i) {
        Result<std::string_view> key = r.Str();
        if (!key) return key.Err();
        // The callback returns true only after reading the value, and false with the value still
        // unread.
        Result<bool> known = field(*key, r);
        if (!known) return known.Err();
        if (!*known) {
            // Without this the unknown key's value would be read as the next key.
            if (Error err = r.Skip()) return err;
        }
    }
    return {};
}

}  // namespace

std::vector<uint8_t> EncodeEtagWithHash(const EtagWithHash& rec) {
    std::vector<uint8_t> out;
    msgpack::Writer w(out);
    // The count must equal the number of key and value pairs written below, or a reader loses its
    // place.
    w.MapHeader(3);
    w.Str("Hash");
    w.Bin(rec.Hash.Bytes());
    w.Str("ETag");
    w.Str(rec.ETag);
    w.Str("Time");
    w.Time(toStamp(rec.Time));
    return out;
}

Result<EtagWithHash> DecodeEtagWithHash(std::span<const uint8_t> b) {
    EtagWithHash rec;
    Error err = readFields(b, [&](std::string_view key, msgpack::Reader& r) -> Result<bool> {
        if (key == "Hash") {
            if (r.TryNil()) {
                rec.Hash = {};
                return true;
            }
            Result<std::span<const uint8_t>> h = r.Bytes();
            if (!h) return h.Err();
            // A hash that UnmarshalBinary rejects fails the whole record.
            if (Error e = rec.Hash.UnmarshalBinary(*h)) return e;
        } else if (key == "ETag") {
            if (Error e = readBytes(r, rec.ETag)) return e;
        } else if (key == "Time") {
            if (Error e = readTime(r, rec.Time)) return e;
        } else {
            return false;
        }
        return true;
    });
    if (err) return err;
    return rec;
}

std::vector<uint8_t> EncodeStorageData(const StorageData& rec) {
    std::vector<uint8_t> out;
    msgpack::Writer w(out);
    // The names written here must match those compared in DecodeStorageData, which skips a name it
    // does not know without an error.
    w.MapHeader(2);
    w.Str("Data");
    w.Bin(rec.Data);
    w.Str("Time");
    w.Time(toStamp(rec.Time));
    return out;
}

Result<StorageData> DecodeStorageData(std::span<const uint8_t> b) {
    StorageData rec;
    Error err = readFields(b, [&](std::string_view key, msgpack::Reader& r) -> Result<bool> {
        if (key == "Data") {
            // If the key occurs twice, the later value replaces the earlier one.
            if (Error e = readBytes(r, rec.Data)) return e;
        } else if (key == "Time") {
            if (Error e = readTime(r, rec.Time)) return e;
        } else {
            return false;
        }
        return true;
    });
    if (err) return err;
    return rec;
}

}  // namespace core::cachefile
