/*
 * Turns CIDR prefixes and serialised input into inclusive integer ranges, one vector per address
 * family, and answers membership by binary search. Adding a prefix only appends a range, so Merge
 * must run after the last add and before the first lookup. ReadIpCidrSet calls it itself when the
 * ranges it reads are not ascending and disjoint. Foreach goes the other way and cuts each range
 * back into prefixes, while WriteBin stores both families as pairs of 16-byte addresses.
 */
#include "core/engine/component/cidr/ipcidr_set.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace core::cidr {

namespace {

using U128 = unsigned __int128;

const Error ErrVersionInvalid = errors::Sentinel("version is invalid");
const Error ErrLengthInvalid = errors::Sentinel("length is invalid");
const Error ErrRangeInvalid = errors::Sentinel("ipcidr range is invalid");

uint32_t ToU32(const netip::Addr& a) {
    auto b = a.As4();
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

U128 ToU128(const netip::Addr& a) {
    auto b = a.As16();
    U128 v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
}

netip::Addr FromU32(uint32_t v) {
    return netip::Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

netip::Addr FromU128(U128 v) {
    std::array<uint8_t, 16> b{};
    // Fills from the last byte back, taking the low 8 bits each time, which undoes ToU128.
    for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return netip::Addr::From16(b);
}

template <class R>
void MergeRanges(std::vector<R>& rr) {
    std::sort(rr.begin(), rr.end(),
              [](const R& a, const R& b) { return a.from != b.from ? a.from < b.from : a.to < b.to; });
    size_t kept = 0;
    for (size_t i = 1; i < rr.size(); ++i) {
        R& k = rr[kept];
        // Touching (next starts right after k) or overlapping ranges join; k.to + 1 cannot wrap
        // because a range starting after the family's last address does not exist.
        if (rr[i].from <= k.to || rr[i].from - 1 == k.to) {
            k.to = std::max(k.to, rr[i].to);
        } else {
            rr[++kept] = rr[i];
        }
    }
    // An empty vector must stay empty; kept + 1 would give it a zero range.
    if (!rr.empty()) rr.resize(kept + 1);
}

// Finds the first range starting after v; the one before it is the sole candidate, which holds
// only for sorted, disjoint ranges. With no earlier range the answer is false.
template <class R, class V>
bool Contains(const std::vector<R>& rr, V v) {
    auto it = std::upper_bound(rr.begin(), rr.end(), v, [](V x, const R& r) { return x < r.from; });
    return it != rr.begin() && v <= std::prev(it)->to;
}

// Sets the low bits: 8 gives 255. Shifting by the full width is undefined, so that case yields all
// ones directly.
template <class V>
V LowMask(int bits, int width) {
    return bits >= width ? ~V{0} : (V{1} << bits) - 1;
}

// Splits [from, to] into the fewest aligned blocks, ascending.
template <class V>
void Split(V from, V to, int width, const std::function<bool(V, int)>& emit, bool& stop) {
    for (;;) {
        int size = 0;  // log2 of the block
        while (size < width) {
            V m = LowMask<V>(size + 1, width);
            if ((from & m) != 0 || (from | m) > to) break;
            ++size;
        }
        if (!emit(from, width - size)) {
            stop = true;
            return;
        }
        V last = from | LowMask<V>(size, width);
        // Returns before last + 1 can wrap to zero at the family's last address, which would start
        // the split over.
        if (last >= to) return;
        from = last + 1;
    }
}

}  // namespace

Error IpCidrSet::AddIpCidrForString(std::string_view text) {
    auto p = netip::ParsePrefix(text);
    if (!p) return p.Err();
    return AddIpCidr(*p);
}

Error IpCidrSet::AddIpCidr(const netip::Prefix& prefix) {
    if (!prefix.IsValid()) return errors::New(fmt::format("not valid ipcidr range: {}", prefix.String()));
    const netip::Addr& a = prefix.Address();
    const int host = a.BitLen() - prefix.Bits();
    if (a.Is4()) {
        uint32_t mask = LowMask<uint32_t>(host, 32);
        uint32_t v = ToU32(a);
        v4_.push_back({v & ~mask, v | mask});
    } else {
        U128 mask = LowMask<U128>(host, 128);
        U128 v = ToU128(a);
        v6_.push_back({v & ~mask, v | mask});
    }
    return {};
}

// Each family is merged alone, and a second call changes nothing. The returned error is always
// empty.
Error IpCidrSet::Merge() {
    MergeRanges(v4_);
    MergeRanges(v6_);
    return {};
}

// Text that does not parse counts as not contained.
bool IpCidrSet::IsContainForString(std::string_view text) const {
    auto a = netip::ParseAddr(text);
    return a && IsContain(*a);
}

bool IpCidrSet::IsContain(const netip::Addr& ip) const {
    if (ip.Is4()) return Contains(v4_, ToU32(ip));
    if (ip.Is6()) return Contains(v6_, ToU128(ip));
    return false;
}

void IpCidrSet::Foreach(const std::function<bool(const netip::Prefix&)>& fn) const {
    // Split reports an early end through stop; without the check after each range, fn would be
    // called again for the next one.
    bool stop = false;
    std::function<bool(uint32_t, int)> emit4 = [&](uint32_t v, int bits) {
        return fn(netip::Prefix(FromU32(v), bits));
    };
    for (const auto& r : v4_) {
        Split<uint32_t>(r.from, r.to, 32, emit4, stop);
        if (stop) return;
    }
    std::function<bool(U128, int)> emit6 = [&](U128 v, int bits) {
        return fn(netip::Prefix(FromU128(v), bits));
    };
    for (const auto& r : v6_) {
        Split<U128>(r.from, r.to, 128, emit6, stop);
        if (stop) return;
    }
}

std::vector<IPRange> IpCidrSet::Ranges() const {
    std::vector<IPRange> out;
    out.reserve(v4_.size() + v6_.size());
    for (const auto& r : v4_) out.push_back({FromU32(r.from), FromU32(r.to)});
    for (const auto& r : v6_) out.push_back({FromU128(r.from), FromU128(r.to)});
    return out;
}

// Returns at the first failed write; bytes already written stay in w.
Error IpCidrSet::WriteBin(io::Writer& w) const {
    if (Error err = io::WriteBigEndian<uint8_t>(w, 1)) return err;
    if (Error err = io::WriteBigEndian<int64_t>(w, static_cast<int64_t>(v4_.size() + v6_.size()))) return err;
    auto write = [&](U128 v) -> Error {
        if (Error err = io::WriteBigEndian<uint64_t>(w, static_cast<uint64_t>(v >> 64))) return err;
        return io::WriteBigEndian<uint64_t>(w, static_cast<uint64_t>(v));
    };
    constexpr U128 kMapped = U128{0xffff} << 32;
    for (const auto& r : v4_) {
        if (Error err = write(kMapped | r.from)) return err;
        if (Error err = write(kMapped | r.to)) return err;
    }
    for (const auto& r : v6_) {
        if (Error err = write(r.from)) return err;
        if (Error err = write(r.to)) return err;
    }
    return {};
}

Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(io::Reader& r) {
    auto version = io::ReadBigEndian<uint8_t>(r);
    if (!version) return version.Err();
    if (*version != 1) return ErrVersionInvalid;
    auto n = io::ReadBigEndian<int64_t>(r);
    if (!n) return n.Err();
    // Checked before the cast to unsigned, which would turn a negative count into a huge one.
    if (*n <= 0) return ErrLengthInvalid;

    auto set = std::make_shared<IpCidrSet>();
    // 32768 pairs of 32 bytes make 1 MiB per read, so memory grows with the data received and not
    // with the claimed count.
    constexpr uint64_t kChunk = 1u << 15;
    std::vector<std::array<uint8_t, 32>> pairs;
    bool sorted = true;
    for (uint64_t done = 0; done < static_cast<uint64_t>(*n);) {
        uint64_t take = std::min(kChunk, static_cast<uint64_t>(*n) - done);
        if (Error err = io::ReadArray(r, take, pairs)) {
            // Running out after a completed chunk means the count promised more, hence the
            // unexpected-EOF error.
            return done > 0 && errors::Is(err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : err;
        }
        done += take;
        for (const auto& p : pairs) {
            auto from = netip::Addr::FromSlice(p.data(), 16).Unmap();
            auto to = netip::Addr::FromSlice(p.data() + 16, 16).Unmap();
            if (from.Is4() != to.Is4()) {
                // An IPv6 range that only ends inside the IPv4-mapped block (::/80) stays IPv6.
                from = netip::Addr::FromSlice(p.data(), 16);
                to = netip::Addr::FromSlice(p.data() + 16, 16);
            }
            if (to < from) return ErrRangeInvalid;
            if (from.Is4()) {
                IpCidrSet::Range4 x{ToU32(from), ToU32(to)};
                // An overlap or a step backwards calls for a merge. Ranges that merely touch stay
                // separate here, which lookups handle.
                if (!set->v4_.empty() && set->v4_.back().to >= x.from) sorted = false;
                set->v4_.push_back(x);
            } else {
                IpCidrSet::Range6 x{ToU128(from), ToU128(to)};
                if (!set->v6_.empty() && set->v6_.back().to >= x.from) sorted = false;
                set->v6_.push_back(x);
            }
        }
    }
    // Lookups need sorted, disjoint ranges; a file that is not leaves them undefined otherwise.
    if (!sorted) (void)set->Merge();
    set->v4_.shrink_to_fit();
    set->v6_.shrink_to_fit();
    return set;
}

bool IPSet::Contains(const netip::Addr& ip) const { return set_->IsContain(ip); }
std::vector<IPRange> IPSet::Ranges() const { return set_->Ranges(); }
std::vector<netip::Prefix> IPSet::Prefixes() const {
    std::vector<netip::Prefix> out;
    set_->Foreach([&](const netip::Prefix& p) {
        out.push_back(p);
        return true;
    });
    return out;
}

}  // namespace core::cidr
