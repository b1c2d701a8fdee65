/*
 * Turns DNS messages from wire bytes into Msg fields and back, with helpers for names, types,
 * addresses and EDNS0 options. Reading goes through Msg::Unpack, which walks the header, the
 * questions and the three record sections with one shared offset. Names inside the record kinds of
 * kNameLayouts are stored uncompressed, so their data can be read without the message it came
 * from. Writing goes through Msg::pack, where a Packer remembers name suffixes by their offset in
 * the output, so the header has to be in the buffer before the first name. Msg::Truncate runs the
 * same Packer to measure which records fit.
 */
#include "core/engine/common/dnsmsg/dnsmsg.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>

namespace core::dnsmsg {

const Error ErrShortMessage = errors::Sentinel("dns: overflow unpacking message");
const Error ErrBadRdata = errors::Sentinel("dns: bad rdata");
const Error ErrBadName = errors::Sentinel("dns: bad domain name");
// Also returned when a name follows more than kMaxPointers pointers.
const Error ErrPointerLoop = errors::Sentinel("dns: bad compression pointer");
const Error ErrTooLarge = errors::Sentinel("dns: message too large");
// Returned by pack when Rcode is outside 0 to 0xfff, or is above 15 with no OPT record to carry
// its upper bits.
const Error ErrExtendedRcode = errors::Sentinel("dns: extended rcode without OPT record");

namespace {

// Counts the length byte of each label and the closing zero byte, not just the characters.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
// A name of at most 255 bytes has at most 127 labels, so no longer chain of pointers is needed.
constexpr int kMaxPointers = 127;

// Reads in network byte order without a bounds check: the caller must have made sure that two
// bytes (four for get32) are there.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
    // The bytes are widened before the shift, because p[0] << 24 on a promoted int could reach the
    // sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}
// Overwrites two bytes that are already in out; used for a length that is known only after the
// data behind it is written.
void set16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
}

// Characters a label shows with a backslash in front; bytes outside the printable range show as
// \DDD.
bool escaped(uint8_t c) {
    switch (c) {
        case '.':
        case ' ':
        case '\'':
        case '@':
        case ';':
        case '(':
        case ')':
        case '"':
        case '\\':
        case '$':
            return true;
        default:
            return false;
    }
}

void appendLabelText(std::string& out, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        // Bytes outside 0x21 to 0x7e become a backslash and three decimal digits, so a tab (9)
        // shows as \009. The space falls in this range too but has the shorter form of a backslash
        // and a space. appendNameWire reads both forms back.
        if (c < 0x21 || c > 0x7e) {
            if (c == ' ') {
                out += "\\ ";
                continue;
            }
            char buf[5] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                           static_cast<char>('0' + c % 10), 0};
            out.append(buf, 4);
        } else if (escaped(c)) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Reads the name at off of msg, following pointers; each must point before the start of the part
// that holds it. Gives the presentation form and moves off past the name in place.
Result<std::string> readName(std::span<const uint8_t> msg, size_t& off) {
    std::string out;
    size_t pos = off;
    // Start of the run of labels being read. Each pointer target must lie below it and then
    // becomes the new start, so the starts fall strictly and a name cannot loop.
    size_t partStart = off;
    bool jumped = false;
    int pointers = 0;
    // Starts at 1 for the closing zero byte, so the limit applies to the uncompressed length,
    // however few bytes the name takes in the message.
    size_t wireLen = 1;
    for (;;) {
        if (pos >= msg.size()) return ErrShortMessage;
        uint8_t c = msg[pos];
        if (c == 0) {
            pos++;
            break;
        }
        switch (c & 0xc0) {
            case 0x00: {
                if (pos + 1 + c > msg.size()) return ErrShortMessage;
                wireLen += 1 + c;
                if (wireLen > kMaxNameWire) return ErrBadName;
                appendLabelText(out, msg.data() + pos + 1, c);
                out += '.';
                pos += 1 + c;
                break;
            }
            case 0xc0: {
                if (pos + 2 > msg.size()) return ErrShortMessage;
                // The low six bits of the first byte and the whole second byte form a 14-bit
                // offset from the start of msg: 0xc0 0x0c points to offset 12, just behind the
                // header.
                size_t target = static_cast<size_t>(c & 0x3f) << 8 | msg[pos + 1];
                if (target >= partStart || ++pointers > kMaxPointers) return ErrPointerLoop;
                // The name ends in place right after its first pointer. Later pointers are
                // followed for their labels but must not move off again.
                if (!jumped) off = pos + 2;
                jumped = true;
                pos = target;
                partStart = target;
                break;
            }
            default:
                return ErrBadName;  // 0x40 and 0x80 label kinds are obsolete
        }
    }
    if (!jumped) off = pos;
    // The root name has no labels, so the loop adds nothing; its text is a single dot.
    if (out.empty()) out = ".";
    return out;
}

// Reads the name at off in wire form (uncompressed) into out.
Error readNameWire(std::span<const uint8_t> msg, size_t& off, std::vector<uint8_t>& out) {
    size_t pos = off;
    size_t partStart = off;
    bool jumped = false;
    int pointers = 0;
    size_t wireLen = 1;
    for (;;) {
        if (pos >= msg.size()) return ErrShortMessage;
        uint8_t c = msg[pos];
        if (c == 0) {
            pos++;
            break;
        }
        switch (c & 0xc0) {
            case 0x00:
                if (pos + 1 + c > msg.size()) return ErrShortMessage;
                wireLen += 1 + c;
                if (wireLen > kMaxNameWire) return ErrBadName;
                out.insert(out.end(), msg.begin() + pos, msg.begin() + pos + 1 + c);
                pos += 1 + c;
                break;
            case 0xc0: {
                if (pos + 2 > msg.size()) return ErrShortMessage;
                size_t target = static_cast<size_t>(c & 0x3f) << 8 | msg[pos + 1];
                if (target >= partStart || ++pointers > kMaxPointers) return ErrPointerLoop;
                if (!jumped) off = pos + 2;
                jumped = true;
                pos = target;
                partStart = target;
                break;
            }
            default:
                return ErrBadName;
        }
    }
    out.push_back(0);
    if (!jumped) off = pos;
    return {};
}

// Appends the wire form of a presentation name.
Error appendNameWire(std::string_view name, std::vector<uint8_t>& out) {
    if (name.empty()) return ErrBadName;
    if (name == ".") {
        out.push_back(0);
        return {};
    }
    size_t start = out.size();
    size_t labelAt = out.size();
    // Placeholder for the length of the coming label, filled in when its dot or the end of the
    // name is reached. After a final dot the fresh placeholder stays 0 and serves as the closing
    // root byte.
    out.push_back(0);
    size_t labelLen = 0;
    for (size_t i = 0; i < name.size(); i++) {
        uint8_t c = static_cast<uint8_t>(name[i]);
        if (c == '\\') {
            if (i + 1 >= name.size()) return ErrBadName;
            uint8_t n = static_cast<uint8_t>(name[i + 1]);
            // A digit after the backslash starts a three-digit decimal byte, so \046 is a dot
            // inside a label; any other character stands for itself. Both ways skip the dot test
            // below, which is how an escaped dot avoids ending the label.
            if (n >= '0' && n <= '9') {
                if (i + 3 >= name.size()) return ErrBadName;
                int v = 0;
                for (int k = 1; k <= 3; k++) {
                    uint8_t d = static_cast<uint8_t>(name[i + k]);
                    if (d < '0' || d > '9') return ErrBadName;
                    v = v * 10 + (d - '0');
                }
                if (v > 255) return ErrBadName;
                c = static_cast<uint8_t>(v);
                i += 3;
            } else {
                c = n;
                i += 1;
            }
        } else if (c == '.') {
            if (labelLen == 0) return ErrBadName;
            out[labelAt] = static_cast<uint8_t>(labelLen);
            labelAt = out.size();
            out.push_back(0);
            labelLen = 0;
            continue;
        }
        if (++labelLen > kMaxLabel) return ErrBadName;
        out.push_back(c);
    }
    // Without a final dot the last label is still open: its length is set here and the closing
    // zero added.
    if (labelLen > 0) {
        out[labelAt] = static_cast<uint8_t>(labelLen);
        out.push_back(0);
    }
    if (out.size() - start > kMaxNameWire) return ErrBadName;
    return {};
}

// The record kinds whose data holds names, with the layout of the data: 'n' a name, '2' and '4'
// fixed fields of that many bytes, '*' the rest as it is. Names in the RFC 1035 kinds may be
// compressed on the wire and are compressed again when packing; the later kinds are read either
// way and written plain.
struct NameLayout {
    uint16_t type;
    const char* layout;
    bool compress;
};
constexpr NameLayout kNameLayouts[] = {
    {TypeNS, "n", true},        {3, "n", true},          {4, "n", true},       {TypeCNAME, "n", true},
    {TypeSOA, "nn44444", true}, {7, "n", true},          {8, "n", true},       {9, "n", true},
    {TypePTR, "n", true},       {14, "nn", true},        {TypeMX, "2n", true}, {17, "nn", false},
    {18, "2n", false},          {21, "2n", false},       {26, "2nn", false},   {TypeSRV, "222n", false},
    {36, "2n", false},          {TypeDNAME, "n", false},
};

const NameLayout* nameLayout(uint16_t t) {
    for (const NameLayout& l : kNameLayouts) {
        if (l.type == t) return &l;
    }
    return nullptr;
}

// Reads the data of a record of type t from msg[off, end) into out, uncompressing names.
Error readRdata(std::span<const uint8_t> msg, size_t off, size_t end, uint16_t t, std::vector<uint8_t>& out) {
    switch (t) {
        case TypeA:
            if (end - off != 4) return ErrBadRdata;
            break;
        case TypeAAAA:
            if (end - off != 16) return ErrBadRdata;
            break;
        default:
            break;
    }
    const NameLayout* l = nameLayout(t);
    if (!l) {
        out.assign(msg.begin() + off, msg.begin() + end);
        return {};
    }
    // Cutting the message at end rather than slicing out the data keeps earlier bytes reachable
    // for compression pointers, while no name can run on into the next record.
    std::span<const uint8_t> bounded = msg.first(end);
    size_t pos = off;
    for (const char* f = l->layout; *f; f++) {
        switch (*f) {
            case 'n': {
                Error err = readNameWire(bounded, pos, out);
                if (err) return err;
                break;
            }
            case '2':
            case '4': {
                // The layout character is itself the field's width: '4' gives 4, so "nn44444"
                // reads two names and then 20 bytes.
                size_t n = *f - '0';
                if (pos + n > end) return ErrBadRdata;
                out.insert(out.end(), msg.begin() + pos, msg.begin() + pos + n);
                pos += n;
                break;
            }
            default:
                break;
        }
    }
    // The fields must use up the data exactly; left-over bytes make the record malformed.
    if (pos != end) return ErrBadRdata;
    return {};
}

// Writes names with compression against what was written before. Suffixes are matched on their
// exact wire bytes (letter case kept), held in an arena for the length of one pack.
class Packer {
    struct Entry {
        size_t arena;
        size_t len;
        uint16_t at;
    };
    // The working memory of one pack. Each thread keeps one set and reuses it, so a pack needs no
    // allocation of its own once the thread has packed a message that large; a Packer made while
    // another is alive on the thread has its own.
    struct Scratch {
        std::vector<uint8_t> name, arena;
        std::vector<Entry> table;
        bool busy = false;
    };
    static Scratch& threadScratch() {
        thread_local Scratch s;
        return s;
    }

  public:
    Packer(std::vector<uint8_t>& out, bool compress)
        : out_(out),
          compress_(compress),
          borrowed_(!threadScratch().busy),
          own_(borrowed_ ? nullptr : std::make_unique<Scratch>()),
          s_(borrowed_ ? threadScratch() : *own_),
          scratch_(s_.name),
          arena_(s_.arena),
          table_(s_.table) {
        s_.busy = true;
        scratch_.clear();
        arena_.clear();
        table_.clear();
    }
    ~Packer() {
        // Only the Packer that took the thread's set frees it; a nested one must leave busy alone
        // while the outer one still uses the set.
        if (borrowed_) s_.busy = false;
    }
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    Error Name(std::string_view name) {
        // The name is encoded into scratch first, so a malformed name leaves the output untouched.
        scratch_.clear();
        Error err = appendNameWire(name, scratch_);
        if (err) return err;
        WireName(scratch_);
        return {};
    }

    // wire: an uncompressed wire name.
    void WireName(std::span<const uint8_t> wire) {
        if (!compress_) {
            out_.insert(out_.end(), wire.begin(), wire.end());
            return;
        }
        size_t pos = 0;
        while (pos < wire.size() && wire[pos] != 0) {
            std::span<const uint8_t> suffix = wire.subspan(pos);
            for (const Entry& e : table_) {
                if (e.len == suffix.size() &&
                    std::memcmp(arena_.data() + e.arena, suffix.data(), e.len) == 0) {
                    put16(out_, static_cast<uint16_t>(0xc000 | e.at));
                    // A pointer ends the name, so no zero byte follows it.
                    return;
                }
            }
            // A pointer has 14 bits for its offset, so a suffix starting at 0x4000 or later can
            // never be a target and is not recorded. The entry is made before the label is
            // written, while out_.size() is still the label's own offset.
            if (out_.size() < 0x4000) {
                table_.push_back({arena_.size(), suffix.size(), static_cast<uint16_t>(out_.size())});
                arena_.insert(arena_.end(), suffix.begin(), suffix.end());
            }
            size_t n = wire[pos];
            out_.insert(out_.end(), wire.begin() + pos, wire.begin() + pos + 1 + n);
            pos += 1 + n;
        }
        out_.push_back(0);
    }

    std::vector<uint8_t>& Out() { return out_; }
    bool Compress() const { return compress_; }

    // The three sizes belong together. Undoing a record must also drop the suffixes it added, or
    // later names could point at bytes that are gone from the output.
    struct Mark {
        size_t out, table, arena;
    };
    Mark Save() const { return {out_.size(), table_.size(), arena_.size()}; }
    void Rollback(const Mark& m) {
        out_.resize(m.out);
        table_.resize(m.table);
        arena_.resize(m.arena);
    }

  private:
    std::vector<uint8_t>& out_;
    bool compress_;
    bool borrowed_;
    std::unique_ptr<Scratch> own_;
    Scratch& s_;
    std::vector<uint8_t>& scratch_;
    std::vector<uint8_t>& arena_;
    std::vector<Entry>& table_;
};

// The length of the wire name at the start of b (uncompressed data); 0 when malformed.
size_t wireNameLen(std::span<const uint8_t> b) {
    size_t pos = 0;
    while (pos < b.size()) {
        uint8_t n = b[pos];
        if (n == 0) return pos + 1;
        if (n > kMaxLabel) return 0;
        pos += 1 + n;
    }
    return 0;
}

// Relies on rr.Data holding uncompressed names, as readRdata leaves them. With compression off, or
// for a kind that may not be compressed, the data is copied as it is.
void packRdata(Packer& p, const RR& rr) {
    std::vector<uint8_t>& out = p.Out();
    const NameLayout* l = p.Compress() ? nameLayout(rr.Hdr.Rrtype) : nullptr;
    if (!l || !l->compress) {
        out.insert(out.end(), rr.Data.begin(), rr.Data.end());
        return;
    }
    std::span<const uint8_t> d(rr.Data);
    size_t pos = 0;
    for (const char* f = l->layout; *f; f++) {
        if (*f == 'n') {
            size_t n = wireNameLen(d.subspan(pos));
            if (n == 0) {
                // Data that is not in the layout's shape goes out as it is.
                out.insert(out.end(), d.begin() + pos, d.end());
                return;
            }
            p.WireName(d.subspan(pos, n));
            pos += n;
        } else {
            size_t n = *f - '0';
            // Too few bytes for a fixed field: leaving the loop lets the last line write the rest
            // unchanged.
            if (pos + n > d.size()) break;
            out.insert(out.end(), d.begin() + pos, d.begin() + pos + n);
            pos += n;
        }
    }
    out.insert(out.end(), d.begin() + pos, d.end());
}

// Takes the TTL apart from the record, so pack can fold rcode bits into the OPT record without
// altering a const message.
Error packRR(Packer& p, const RR& rr, uint32_t ttl) {
    std::vector<uint8_t>& out = p.Out();
    Error err = p.Name(rr.Hdr.Name);
    if (err) return err;
    put16(out, rr.Hdr.Rrtype);
    put16(out, rr.Hdr.Class);
    put32(out, ttl);
    // The data length is unknown until compression has run, so two zero bytes hold its place and
    // are patched afterwards.
    size_t lenAt = out.size();
    put16(out, 0);
    packRdata(p, rr);
    size_t n = out.size() - lenAt - 2;
    if (n > 0xffff) return ErrTooLarge;
    set16(out, lenAt, static_cast<uint16_t>(n));
    return {};
}

Error unpackRRs(std::span<const uint8_t> b, size_t& off, uint16_t count, std::vector<RR>& out) {
    // Each record takes at least 11 bytes: a count beyond what is left is not believed.
    size_t left = b.size() - std::min(off, b.size());
    // 11 is the one-byte root name plus 10 fixed bytes. The cap keeps a short message with a count
    // of 65535 from reserving room for that many records.
    size_t fits = std::min<size_t>(count, left / 11);
    out.reserve(fits);
    for (size_t i = 0; i < fits; i++) {
        RR rr;
        auto name = readName(b, off);
        if (!name) return name.Err();
        if (off + 10 > b.size()) return ErrShortMessage;
        rr.Hdr.Name = std::move(*name);
        rr.Hdr.Rrtype = get16(b.data() + off);
        rr.Hdr.Class = get16(b.data() + off + 2);
        rr.Hdr.Ttl = get32(b.data() + off + 4);
        // The ten fixed bytes are type, class, TTL and this data length, at 0, 2, 4 and 8 from the
        // end of the name.
        size_t rdlen = get16(b.data() + off + 8);
        off += 10;
        if (off + rdlen > b.size()) return ErrShortMessage;
        Error err = readRdata(b, off, off + rdlen, rr.Hdr.Rrtype, rr.Data);
        if (err) return err;
        // Moves by the stated length rather than by what was decoded; readRdata has already made
        // sure the two agree for kinds with a layout.
        off += rdlen;
        out.push_back(std::move(rr));
    }
    // A capped count is reported only after the records that fit have been read, so a malformed
    // record among them gives its own error first.
    if (fits < count) return ErrShortMessage;
    return {};
}

uint16_t randomId() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<uint16_t>(gen());
}

}  // namespace

std::string Question::String() const {
    std::string s = ";";
    s += Name;
    s += '\t';
    s += ClassToString(Qclass);
    s += "\t ";
    s += TypeToString(Qtype);
    return s;
}

// The sections are emptied first, so a Msg can be used again. On failure the header fields and the
// records read so far stay set, so a caller must not treat the contents as a whole message.
Error Msg::Unpack(std::span<const uint8_t> b) {
    Question.clear();
    Answer.clear();
    Ns.clear();
    Extra.clear();
    if (b.size() < HeaderSize) return ErrShortMessage;
    Id = get16(b.data());
    uint16_t bits = get16(b.data() + 2);
    Response = bits & 0x8000;
    Opcode = (bits >> 11) & 0xf;
    Authoritative = bits & 0x0400;
    Truncated = bits & 0x0200;
    RecursionDesired = bits & 0x0100;
    RecursionAvailable = bits & 0x0080;
    Zero = bits & 0x0040;
    AuthenticatedData = bits & 0x0020;
    CheckingDisabled = bits & 0x0010;
    Rcode = bits & 0xf;
    uint16_t qd = get16(b.data() + 4), an = get16(b.data() + 6), ns = get16(b.data() + 8),
             ar = get16(b.data() + 10);
    size_t off = HeaderSize;
    // A question takes at least 5 bytes.
    uint16_t qdFits = static_cast<uint16_t>(std::min<size_t>(qd, (b.size() - off) / 5));
    Question.reserve(qdFits);
    for (uint16_t i = 0; i < qdFits; i++) {
        auto name = readName(b, off);
        if (!name) return name.Err();
        if (off + 4 > b.size()) return ErrShortMessage;
        Question.push_back({std::move(*name), get16(b.data() + off), get16(b.data() + off + 2)});
        off += 4;
    }
    if (qdFits < qd) return ErrShortMessage;
    Error err = unpackRRs(b, off, an, Answer);
    if (!err) err = unpackRRs(b, off, ns, Ns);
    if (!err) err = unpackRRs(b, off, ar, Extra);
    if (err) return err;
    // The header holds the low four bits of the rcode, the top byte of the OPT record's TTL the
    // upper eight: 1 there and 7 in the header give 23. This has to wait until Extra is read.
    if (const RR* opt = IsEdns0()) Rcode |= static_cast<int>(opt->Hdr.Ttl >> 24) << 4;
    return {};
}

namespace {

void packHeader(std::vector<uint8_t>& out, const Header& h, size_t qd, size_t an, size_t ns, size_t ar) {
    put16(out, h.Id);
    // Only the low four rcode bits fit here; extraTTL puts the others into the OPT record.
    uint16_t bits = static_cast<uint16_t>((h.Opcode & 0xf) << 11 | (h.Rcode & 0xf));
    if (h.Response) bits |= 0x8000;
    if (h.Authoritative) bits |= 0x0400;
    if (h.Truncated) bits |= 0x0200;
    if (h.RecursionDesired) bits |= 0x0100;
    if (h.RecursionAvailable) bits |= 0x0080;
    if (h.Zero) bits |= 0x0040;
    if (h.AuthenticatedData) bits |= 0x0020;
    if (h.CheckingDisabled) bits |= 0x0010;
    put16(out, bits);
    put16(out, static_cast<uint16_t>(qd));
    put16(out, static_cast<uint16_t>(an));
    put16(out, static_cast<uint16_t>(ns));
    put16(out, static_cast<uint16_t>(ar));
}

Error packQuestions(Packer& p, const std::vector<Question>& qs) {
    for (const auto& q : qs) {
        Error err = p.Name(q.Name);
        if (err) return err;
        put16(p.Out(), q.Qtype);
        put16(p.Out(), q.Qclass);
    }
    return {};
}

// The TTL field of an additional record: the OPT record carries the upper bits of the rcode.
uint32_t extraTTL(const RR& rr, const RR* opt, int rcode) {
    // Compares addresses, not contents, so opt must point into the very section being packed. A
    // null opt matches no record.
    if (&rr != opt) return rr.Hdr.Ttl;
    // Replaces the top byte and keeps the low 24 bits. For rcode 23 the byte becomes 1, while the
    // header carries 7.
    return (rr.Hdr.Ttl & 0x00ffffff) | static_cast<uint32_t>(rcode >> 4) << 24;
}

}  // namespace

Error Msg::pack(std::vector<uint8_t>& out, bool compress) const {
    out.clear();
    // Twelve bits are all that the header and the OPT record can carry together.
    if (Rcode < 0 || Rcode > 0xfff) return ErrExtendedRcode;
    const RR* opt = IsEdns0();
    if (Rcode > 0xf && !opt) return ErrExtendedRcode;
    if (Question.size() > 0xffff || Answer.size() > 0xffff || Ns.size() > 0xffff || Extra.size() > 0xffff) {
        return ErrTooLarge;
    }
    out.reserve(512);
    // The header goes in before any name, so that the suffix offsets the Packer records are
    // offsets in the finished message.
    packHeader(out, *this, Question.size(), Answer.size(), Ns.size(), Extra.size());
    Packer p(out, compress);
    Error err = packQuestions(p, Question);
    if (err) return err;
    for (const auto* section : {&Answer, &Ns}) {
        for (const RR& rr : *section) {
            err = packRR(p, rr, rr.Hdr.Ttl);
            if (err) return err;
        }
    }
    for (const RR& rr : Extra) {
        err = packRR(p, rr, extraTTL(rr, opt, Rcode));
        if (err) return err;
    }
    // The size is checked once at the end, so on this error out still holds the oversized bytes.
    if (out.size() > MaxMsgSize) return ErrTooLarge;
    return {};
}

Error Msg::Pack(std::vector<uint8_t>& out) const { return pack(out, Compress); }

Result<std::vector<uint8_t>> Msg::Pack() const {
    std::vector<uint8_t> out;
    Error err = Pack(out);
    if (err) return err;
    return out;
}

// Leaves Answer, Ns and Extra as they are. Just the first question is taken over; if the request
// has none, the present questions stay.
Msg& Msg::SetReply(const Msg& request) {
    Id = request.Id;
    Response = true;
    Opcode = request.Opcode;
    if (Opcode == OpcodeQuery) {
        RecursionDesired = request.RecursionDesired;
        CheckingDisabled = request.CheckingDisabled;
    }
    Rcode = RcodeSuccess;
    if (!request.Question.empty()) Question.assign(1, request.Question[0]);
    return *this;
}

Msg& Msg::SetRcode(const Msg& request, int rcode) {
    SetReply(request);
    // Has to follow SetReply, which resets Rcode to success.
    Rcode = rcode;
    return *this;
}

Msg& Msg::SetQuestion(std::string name, uint16_t qtype) {
    Id = randomId();
    RecursionDesired = true;
    Question.assign(1, {std::move(name), qtype, ClassINET});
    return *this;
}

RR* Msg::IsEdns0() {
    // Searches from the end, so with several OPT records the last one counts. The pointer leads
    // into Extra and goes stale when that vector grows or loses records.
    for (size_t i = Extra.size(); i-- > 0;) {
        if (Extra[i].Hdr.Rrtype == TypeOPT) return &Extra[i];
    }
    return nullptr;
}
const RR* Msg::IsEdns0() const { return const_cast<Msg*>(this)->IsEdns0(); }

Msg& Msg::SetEdns0(uint16_t udpSize, bool dnssecOK) {
    RR opt;
    opt.Hdr.Name = ".";
    opt.Hdr.Rrtype = TypeOPT;
    // An OPT record has no real class or TTL: the class field carries the UDP payload size, and
    // bit 0x8000 of the TTL is the DNSSEC OK flag that OPTDo reads.
    opt.Hdr.Class = udpSize;
    if (dnssecOK) opt.Hdr.Ttl |= 0x8000;
    Extra.push_back(std::move(opt));
    return *this;
}

// Changes the records and the Compress flag but gives no bytes: the caller packs afterwards. A
// size below MinMsgSize is raised to it.
void Msg::Truncate(size_t size) {
    if (size < MinMsgSize) size = MinMsgSize;
    std::vector<uint8_t> out;
    // An Error converts to true on failure, so this asks whether the plain form packed and fits.
    // If so, all records stay and compression is turned off.
    if (!pack(out, false) && out.size() <= size) {
        Compress = false;
        return;
    }
    Compress = true;
    // The OPT record stays: it is taken out while the rest is fitted and put back at the end.
    std::optional<RR> opt;
    for (size_t i = Extra.size(); i-- > 0;) {
        if (Extra[i].Hdr.Rrtype == TypeOPT) {
            opt = std::move(Extra[i]);
            Extra.erase(Extra.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (opt) {
        // One byte of root name, 10 fixed bytes and the data. An OPT record without options takes
        // 11, so of 1232 bytes 1221 remain for the rest.
        size_t optLen = 1 + 10 + opt->Data.size();
        size = size > optLen ? size - optLen : 0;
    }
    // Packs record after record with compression and keeps those that fit.
    out.clear();
    // The counts can be zero because this output only measures; the header takes the same bytes
    // whatever it holds.
    packHeader(out, *this, 0, 0, 0, 0);
    Packer p(out, true);
    size_t numAnswer = 0, numNS = 0, numExtra = 0;
    // When the questions fail to pack or already use up the room, full starts out true and no
    // record is kept.
    bool full = packQuestions(p, Question) || out.size() >= size;
    auto fit = [&](const std::vector<RR>& section, size_t& count) {
        for (const RR& rr : section) {
            // full is shared by the three calls below, so the first record that does not fit ends
            // the later sections too, even if a smaller record there would fit.
            if (full) return;
            Packer::Mark mark = p.Save();
            if (packRR(p, rr, rr.Hdr.Ttl) || out.size() > size) {
                p.Rollback(mark);
                full = true;
                return;
            }
            count++;
        }
    };
    fit(Answer, numAnswer);
    fit(Ns, numNS);
    fit(Extra, numExtra);
    // A flag set earlier is kept. Dropping a record from any section sets it, Extra included.
    Truncated = Truncated || Answer.size() > numAnswer || Ns.size() > numNS || Extra.size() > numExtra;
    // The kept records are the first ones of each section, so cutting the tail is enough.
    Answer.resize(numAnswer);
    Ns.resize(numNS);
    Extra.resize(numExtra);
    if (opt) Extra.push_back(std::move(*opt));
}

std::optional<uint16_t> PeekId(std::span<const uint8_t> b) {
    // Asks for a whole header, although the id takes just its first two bytes.
    if (b.size() < HeaderSize) return std::nullopt;
    return get16(b.data());
}

std::string Fqdn(std::string_view name) {
    std::string s(name);
    if (!IsFqdn(s)) s += '.';
    return s;
}

bool IsFqdn(std::string_view name) {
    if (name.empty() || name.back() != '.') return false;
    // An escaped final dot does not end the name.
    size_t slashes = 0;
    // An odd number of backslashes before the final dot escapes it: a\. is not fully qualified,
    // but a\\. is, since there the first backslash escapes the second. A name of one dot skips the
    // loop and counts as qualified.
    for (size_t i = name.size() - 1; i-- > 0 && name[i] == '\\';) slashes++;
    return slashes % 2 == 0;
}

Result<std::vector<uint8_t>> NameToWire(std::string_view name) {
    std::vector<uint8_t> out;
    Error err = appendNameWire(name, out);
    if (err) return err;
    return out;
}

// Accepts uncompressed names only: the name starts at offset 0, so no pointer target can lie
// before it and any pointer gives ErrPointerLoop. Bytes after the name are an error too.
Result<std::string> WireToName(std::span<const uint8_t> b) {
    size_t off = 0;
    auto name = readName(b, off);
    if (!name) return name.Err();
    if (off != b.size()) return ErrBadName;
    return name;
}

namespace {

struct TypeName {
    uint16_t type;
    const char* name;
    bool rr;  // a record kind (not only a question type)
};
constexpr TypeName kTypes[] = {
    {0, "None", false},       {1, "A", true},
    {2, "NS", true},          {3, "MD", true},
    {4, "MF", true},          {5, "CNAME", true},
    {6, "SOA", true},         {7, "MB", true},
    {8, "MG", true},          {9, "MR", true},
    {10, "NULL", true},       {12, "PTR", true},
    {13, "HINFO", true},      {14, "MINFO", true},
    {15, "MX", true},         {16, "TXT", true},
    {17, "RP", true},         {18, "AFSDB", true},
    {19, "X25", true},        {20, "ISDN", true},
    {21, "RT", true},         {23, "NSAP-PTR", true},
    {24, "SIG", true},        {25, "KEY", true},
    {26, "PX", true},         {27, "GPOS", true},
    {28, "AAAA", true},       {29, "LOC", true},
    {30, "NXT", true},        {31, "EID", true},
    {32, "NIMLOC", true},     {33, "SRV", true},
    {34, "ATMA", true},       {35, "NAPTR", true},
    {36, "KX", true},         {37, "CERT", true},
    {39, "DNAME", true},      {41, "OPT", true},
    {42, "APL", true},        {43, "DS", true},
    {44, "SSHFP", true},      {45, "IPSECKEY", true},
    {46, "RRSIG", true},      {47, "NSEC", true},
    {48, "DNSKEY", true},     {49, "DHCID", true},
    {50, "NSEC3", true},      {51, "NSEC3PARAM", true},
    {52, "TLSA", true},       {53, "SMIMEA", true},
    {55, "HIP", true},        {56, "NINFO", true},
    {57, "RKEY", true},       {58, "TALINK", true},
    {59, "CDS", true},        {60, "CDNSKEY", true},
    {61, "OPENPGPKEY", true}, {62, "CSYNC", true},
    {63, "ZONEMD", true},     {64, "SVCB", true},
    {65, "HTTPS", true},      {99, "SPF", true},
    {100, "UINFO", true},     {101, "UID", true},
    {102, "GID", true},       {103, "UNSPEC", false},
    {104, "NID", true},       {105, "L32", true},
    {106, "L64", true},       {107, "LP", true},
    {108, "EUI48", true},     {109, "EUI64", true},
    {249, "TKEY", true},      {250, "TSIG", true},
    {251, "IXFR", false},     {252, "AXFR", false},
    {253, "MAILB", false},    {254, "MAILA", false},
    {255, "ANY", false},      {256, "URI", true},
    {257, "CAA", true},       {258, "AVC", true},
    {260, "AMTRELAY", true},  {32768, "TA", true},
    {32769, "DLV", true},     {65535, "Reserved", false},
};

const TypeName* findType(uint16_t t) {
    for (const TypeName& n : kTypes) {
        if (n.type == t) return &n;
    }
    return nullptr;
}

}  // namespace

std::string TypeToString(uint16_t t) {
    if (const TypeName* n = findType(t)) return n->name;
    // A type missing from the table keeps its number, so 65280 gives "TYPE65280".
    return "TYPE" + std::to_string(t);
}

// A name in the table is not enough: ANY and AXFR have one but are question types, so they give
// false.
bool KnownRRType(uint16_t t) {
    const TypeName* n = findType(t);
    return n && n->rr;
}

std::string ClassToString(uint16_t c) {
    switch (c) {
        case 1:
            return "IN";
        case 3:
            return "CH";
        case 4:
            return "HS";
        case 254:
            return "NONE";
        case 255:
            return "ANY";
        default:
            return "CLASS" + std::to_string(c);
    }
}

std::string RcodeToString(int rcode) {
    // The position in this list is the rcode, so names must not be moved. A number beyond it comes
    // out in digits: 24 gives "24".
    static constexpr const char* kNames[] = {
        "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
        "NXRRSET", "NOTAUTH", "NOTZONE",  "",         "",        "",        "",         "",
        "BADSIG",  "BADKEY",  "BADTIME",  "BADMODE",  "BADNAME", "BADALG",  "BADTRUNC", "BADCOOKIE"};
    if (rcode >= 0 && rcode < static_cast<int>(std::size(kNames)) && kNames[rcode][0]) return kNames[rcode];
    return std::to_string(rcode);
}

RR NewA(RRHeader hdr, const netip::Addr& ip) {
    RR rr{std::move(hdr), {}};
    rr.Hdr.Rrtype = TypeA;
    // Unmap turns an IPv4 address mapped into IPv6 back into its four-byte form before the bytes
    // are taken.
    auto b = ip.Unmap().As4();
    rr.Data.assign(b.begin(), b.end());
    return rr;
}

RR NewAAAA(RRHeader hdr, const netip::Addr& ip) {
    RR rr{std::move(hdr), {}};
    rr.Hdr.Rrtype = TypeAAAA;
    auto b = ip.As16();
    rr.Data.assign(b.begin(), b.end());
    return rr;
}

Result<RR> NewCNAME(RRHeader hdr, std::string_view target) {
    auto wire = NameToWire(target);
    if (!wire) return wire.Err();
    // The target is stored uncompressed, the form packRdata expects; compression happens when the
    // message is packed.
    RR rr{std::move(hdr), std::move(*wire)};
    rr.Hdr.Rrtype = TypeCNAME;
    return rr;
}

netip::Addr RRAddr(const RR& rr) { return netip::Addr::FromSlice(rr.Data.data(), rr.Data.size()); }

// Needs no message, since the name in Data is already uncompressed. The record's type is not
// checked here.
Result<std::string> CNAMETarget(const RR& rr) { return WireToName(rr.Data); }

uint16_t OPTUDPSize(const RR& opt) { return opt.Hdr.Class; }
bool OPTDo(const RR& opt) { return opt.Hdr.Ttl & 0x8000; }

Result<std::vector<EDNS0Option>> OPTOptions(const RR& opt) {
    std::vector<EDNS0Option> out;
    const auto& d = opt.Data;
    size_t pos = 0;
    while (pos < d.size()) {
        // Each option is a two-byte code, a two-byte length and that many bytes. One to three
        // bytes left at the end cannot hold a header and make the data malformed.
        if (pos + 4 > d.size()) return ErrBadRdata;
        uint16_t code = get16(d.data() + pos);
        size_t n = get16(d.data() + pos + 2);
        pos += 4;
        if (pos + n > d.size()) return ErrBadRdata;
        out.push_back({code, std::vector<uint8_t>(d.begin() + pos, d.begin() + pos + n)});
        pos += n;
    }
    return out;
}

// Replaces the record's whole data; the UDP size and flags live in the header and are not touched.
void SetOPTOptions(RR& opt, const std::vector<EDNS0Option>& options) {
    opt.Data.clear();
    for (const auto& o : options) {
        put16(opt.Data, o.Code);
        put16(opt.Data, static_cast<uint16_t>(o.Data.size()));
        opt.Data.insert(opt.Data.end(), o.Data.begin(), o.Data.end());
    }
}

EDNS0Option NewSubnetOption(const netip::Addr& addr, uint8_t sourceBits, uint8_t scopeBits) {
    EDNS0Option o{EDNS0SUBNET, {}};
    bool v4 = addr.Is4() || addr.Is4In6();
    // The address family of the option: 1 for IPv4, which includes IPv4 mapped into IPv6, and 2
    // for IPv6.
    put16(o.Data, v4 ? 1 : 2);
    o.Data.push_back(sourceBits);
    o.Data.push_back(scopeBits);
    std::array<uint8_t, 16> bytes{};
    size_t len = 16;
    if (v4) {
        auto b4 = addr.Unmap().As4();
        std::copy(b4.begin(), b4.end(), bytes.begin());
        len = 4;
    } else {
        bytes = addr.As16();
    }
    // Sends just the bytes the prefix reaches, rounded up and capped at the address length. A
    // prefix of 0 sends none.
    size_t need = std::min<size_t>((sourceBits + 7) / 8, len);
    for (size_t i = 0; i < need; i++) {
        uint8_t b = bytes[i];
        size_t bitsHere = sourceBits - i * 8;
        // Clears the bits beyond the prefix in its last byte. With 20 bits and third byte 37
        // (0x25), four bits count, the mask is 0xf0 and 32 is sent. bitsHere cannot wrap, because
        // i stays below the rounded-up byte count.
        if (bitsHere < 8) b &= static_cast<uint8_t>(0xff << (8 - bitsHere));
        o.Data.push_back(b);
    }
    return o;
}

Result<SVCB> ParseSVCB(const RR& rr) {
    const auto& d = rr.Data;
    // Two bytes of priority and at least the one-byte root name.
    if (d.size() < 3) return ErrBadRdata;
    SVCB s;
    s.Priority = get16(d.data());
    size_t n = wireNameLen(std::span<const uint8_t>(d).subspan(2));
    if (n == 0) return ErrBadRdata;
    auto target = WireToName(std::span<const uint8_t>(d).subspan(2, n));
    if (!target) return target.Err();
    s.Target = std::move(*target);
    size_t pos = 2 + n;
    while (pos < d.size()) {
        if (pos + 4 > d.size()) return ErrBadRdata;
        uint16_t key = get16(d.data() + pos);
        size_t len = get16(d.data() + pos + 2);
        pos += 4;
        if (pos + len > d.size()) return ErrBadRdata;
        // The value is passed as a view into rr.Data, so the record has to outlive its use and
        // stay unchanged.
        s.Params.push_back({key, std::span<const uint8_t>(d).subspan(pos, len)});
        pos += len;
    }
    return s;
}

// Splits a list of length-prefixed names: the byte 2 and "h2", then 8 and "http/1.1", give two
// strings. An entry that runs past the end stops the loop, and the ones before it are still
// returned.
std::vector<std::string> ParseALPN(std::span<const uint8_t> value) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < value.size()) {
        size_t n = value[pos];
        if (pos + 1 + n > value.size()) break;
        out.emplace_back(reinterpret_cast<const char*>(value.data() + pos + 1), n);
        pos += 1 + n;
    }
    return out;
}

}  // namespace core::dnsmsg
