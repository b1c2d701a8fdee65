/*
 * Fills C++ records from YAML mappings, driven by tables that describe the fields of a record.
 * MakePlan turns such a table, with the decoder's tag key and normaliser, into a DecodePlan, which
 * PlanFor and SharedPlanFor cache per thread and per process. decodeStructFromMap matches the
 * mapping's keys to the plan's fields, runs the decode functions of those it can assign and joins
 * the failures into one Error. The helpers in between word the errors, build the paths named in
 * them and convert scalars.
 */
#include "core/engine/common/structure/structure.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include <cxxabi.h>
#include <unicode/uchar.h>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/strconv.h"

namespace core::structure {
namespace {

// Decodes one UTF-8 rune; an invalid byte reads as itself so comparison stays byte-exact there.
char32_t NextRune(std::string_view s, std::size_t* i) {
    auto c = static_cast<unsigned char>(s[*i]);
    int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // A sequence cut short by the end of the text gives up its lead byte alone. The result,
    // 0x110000 plus the byte, lies past the last code point, 0x10ffff, which is how EqualFold
    // recognises it.
    if (c < 0x80 || *i + len > s.size()) {
        (*i)++;
        return c < 0x80 ? c : 0x110000 + c;
    }
    char32_t r = len == 4 ? c & 7 : len == 3 ? c & 15 : c & 31;
    for (int k = 1; k < len; k++) {
        auto cc = static_cast<unsigned char>(s[*i + k]);
        // A broken sequence also consumes one byte, so the next call looks again at the bytes
        // after it.
        if ((cc & 0xc0) != 0x80) {
            (*i)++;
            return 0x110000 + c;
        }
        r = (r << 6) | (cc & 0x3f);
    }
    *i += len;
    return r;
}

// Leaves '_' and other non-letters as they are, which FoldKey relies on because it rewrites whole
// keys with this.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Equality under Unicode simple case folding (Go's strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b) {
    // Two positions are needed because characters that fold alike may differ in length: 'k' is one
    // byte, while the Kelvin sign U+212A, which folds to it, is three.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Keys are ASCII as a rule; only a non-ASCII byte needs the rune walk and the fold table.
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (ca < 0x80 && cb < 0x80) {
            if (AsciiLower(static_cast<char>(ca)) != AsciiLower(static_cast<char>(cb))) return false;
            ++i;
            ++j;
            continue;
        }
        char32_t ra = NextRune(a, &i), rb = NextRune(b, &j);
        if (ra == rb) continue;
        // Values past the Unicode range have no case folding, so having differed above is final
        // for them.
        if (ra >= 0x110000 || rb >= 0x110000) return false;
        if (u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
            u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
            return false;
        }
    }
    // One text may be the beginning of the other; equality needs both to be used up.
    return i == a.size() && j == b.size();
}

}  // namespace

// At a position the first matching pair wins, so the order of the pairs matters when one `from`
// begins with another. Inserted text is not scanned again. With the pair "_" and "-", "a_b"
// becomes "a-b".
std::string KeyReplacer::Replace(std::string_view s) const {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        bool replaced = false;
        for (const auto& [from, to] : pairs_) {
            // An empty `from` would match without moving i, and the loop would not end.
            if (!from.empty() && s.substr(i, from.size()) == from) {
                out += to;
                i += from.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(s[i++]);
    }
    return out;
}

// The address matters as well as the content: MakePlan and decodeStructFromMap compare against it
// to choose the key index and the cached plans. A replacer with equal pairs at another address
// gets a plan made for the call and a search per field. The object is not destroyed at exit, so
// its address stays valid for late decodes.
const KeyReplacer& DefaultKeyNormalizer =
    *new KeyReplacer(std::vector<std::pair<std::string, std::string>>{{"_", "-"}});

// Pairs are parted by blanks and split at their first colon, so a value may hold further colons
// but no blank. From "a:x,omitempty b:y" the name "a" gives "x,omitempty". An absent name and an
// empty value both give an empty view; a found value points into `tags`.
std::string_view FieldInfo::Tag(std::string_view ns) const {
    std::string_view rest = tags;
    while (!rest.empty()) {
        std::size_t blank = rest.find(' ');
        std::string_view pair = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        std::size_t colon = pair.find(':');
        if (colon != std::string_view::npos && pair.substr(0, colon) == ns) return pair.substr(colon + 1);
    }
    return {};
}

namespace detail {

// The demangler allocates with malloc, hence the std::free deleter. If it fails, the raw name is
// returned, so a message still has a name to show.
std::string Demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

bool Weak(const Decoder& d) { return d.Option().WeakTyping; }

std::string SourceTypeName(const yaml::Value& v) {
    switch (v.GetKind()) {
        case yaml::Kind::kNull:
            return "<nil>";
        case yaml::Kind::kBool:
            return "bool";
        case yaml::Kind::kInt:
            return "int";
        case yaml::Kind::kUint:
            return "uint64";
        case yaml::Kind::kFloat:
            return "float64";
        case yaml::Kind::kString:
            return "string";
        case yaml::Kind::kSequence:
            return "[]interface {}";
        case yaml::Kind::kMapping:
            return "map[string]interface {}";
    }
    return "invalid";
}

// Differs from SourceTypeName for sequences, mappings and null; the other kinds share their type's
// name.
std::string SourceKindName(const yaml::Value& v) {
    switch (v.GetKind()) {
        case yaml::Kind::kSequence:
            return "slice";
        case yaml::Kind::kMapping:
            return "map";
        case yaml::Kind::kNull:
            return "invalid";
        default:
            return SourceTypeName(v);
    }
}

Error Unconvertible(const std::string& name, const std::string& typeName, const yaml::Value& v) {
    return errors::New("'" + name + "' expected type '" + typeName + "', got unconvertible type '" +
                       SourceTypeName(v) + "'");
}

Error NotSupported(std::string_view kind) {
    return errors::New("type " + std::string(kind) + " not support");
}

Error ParseFailure(const std::string& name, const Error& parseError) {
    return errors::New("cannot parse '" + name + "' as int: " + parseError.Message());
}

Error TextRouteFailure(const std::string& name, const std::string& typeName, const Error& err) {
    return errors::New("cannot parse '" + name + "' as " + typeName + ": " + err.Message());
}

Error NotASlice(const std::string& name) { return errors::New("'" + name + "' is not a slice"); }
Error CanNotBeNull(const std::string& name) { return errors::New("'" + name + "' can not be null"); }

Error ExpectedAMap(const std::string& name, const yaml::Value& v) {
    return errors::New("'" + name + "' expected a map, got '" + SourceKindName(v) + "'");
}

Error Base64Failure(const std::string& name, const Error& err) {
    return errors::Wrap("try decode '" + name + "' by base64 error: " + err.Message(), err);
}

// Extends the path shown in messages: "rules" and 2 give "rules[2]".
std::string ElementName(const std::string& name, std::size_t index) {
    return name + "[" + std::to_string(index) + "]";
}

// A key for which KeyText gives no text appears by its type name instead.
std::string EntryName(const std::string& name, const yaml::Value& key) {
    std::string_view text;
    if (!yaml::KeyText(key, &text)) return name + "[" + SourceTypeName(key) + "]";
    return name + "[" + std::string(text) + "]";
}

std::string EntryInvalid(const std::string& entryName) { return "filed " + entryName + " invalid"; }

// An empty list means success and gives an empty Error, so a caller can return the result
// directly. The messages "a" and "b" become "a,b".
Error JoinMessages(const std::vector<std::string>& messages) {
    if (messages.empty()) return Error();
    std::string text;
    for (std::size_t i = 0; i < messages.size(); i++) {
        if (i) text.push_back(',');
        text += messages[i];
    }
    return errors::New(std::move(text));
}

Result<std::int64_t> ParseIntText(const std::string& s, int bits) { return gofmt::ParseInt(s, 0, bits); }
Result<std::uint64_t> ParseUintText(const std::string& s, int bits) { return gofmt::ParseUint(s, 0, bits); }
Result<double> ParseFloatText(const std::string& s, int bits) { return gofmt::ParseFloat(s, bits); }

// Out-of-range reals and NaN give the smallest integer, as the conversion instruction of the
// platforms the core runs on does.
std::int64_t TruncateToInt(double f) {
    // The bounds 2^63 and -2^63 are exact as doubles, while INT64_MAX is not, so the upper test is
    // >=. The lower one is < because -2^63 is itself a valid result. Outside these bounds the cast
    // would be undefined.
    if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(f);
}

// Negative reals take the signed conversion and wrap: -1.0 gives 18446744073709551615. NaN and
// reals from 2^64 up arrive as INT64_MIN and give 9223372036854775808.
std::uint64_t TruncateToUint(double f) {
    if (f >= 0 && f < 18446744073709551616.0) return static_cast<std::uint64_t>(f);
    return static_cast<std::uint64_t>(TruncateToInt(f));
}

// An empty optional means that the value does not count as text, which differs from an empty
// string. Weak typing admits the three number kinds; booleans, null, sequences and mappings are
// refused even then.
std::optional<std::string> ToText(const Decoder& d, const yaml::Value& v) {
    switch (v.GetKind()) {
        case yaml::Kind::kString:
            return v.AsString();
        case yaml::Kind::kInt:
            if (Weak(d)) return std::to_string(v.AsInt());
            break;
        case yaml::Kind::kUint:
            if (Weak(d)) return std::to_string(v.AsUint());
            break;
        case yaml::Kind::kFloat:
            if (Weak(d)) return gofmt::FormatFloat(v.AsFloat(), 'E', -1, 64);
            break;
        default:
            break;
    }
    return std::nullopt;
}

Result<std::string> DecodeBase64Std(const std::string& s) {
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, s);
    if (d.err) return d.err;
    return std::move(d.bytes);
}

namespace {

// What a record's table and a decoder's tag key and normaliser make of the record, worked out once
// per combination: the record's fields and those of the records it flattens (breadth first), each
// with its key, and the messages of fields that cannot be flattened.
struct DecodePlan {
    // A parent is added before the bases inside it, so `parent` is lower than the base's own index
    // and one forward pass can find the addresses.
    struct Base {
        int parent;              // index of the base this one lies in; -1 for the record itself
        const FieldInfo* field;  // the flattened field, in its parent
    };
    struct Field {
        int base;
        // Points into the record's table, which must outlive the plan.
        const FieldInfo* info;
        std::string key;         // the tag's key, or the field's name
        std::string normalised;  // key through the normaliser, for the fall-back search
        // Set by "omitempty": the absence of the key is then not reported.
        bool optional;
    };
    std::vector<Base> bases;
    std::vector<Field> fields;
    std::vector<std::string> messages;
    int remainBase = -1;
    const FieldInfo* remain = nullptr;
    // The fields by key, and by normalised key in ASCII lower case, for a look-up of each key of
    // a mapping instead of a search of the mapping for each field; only for ASCII keys, only for
    // no normaliser or the default one.
    struct TextHash {
        using is_transparent = void;
        // Together with equal_to<>, this lets a look-up take a string_view without building a
        // string.
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using FieldIndex = std::unordered_map<std::string, std::vector<int>, TextHash, std::equal_to<>>;
    bool indexed = false;
    // The value is a list because fields of different flattened records can share a key; one
    // mapping entry then serves each of them.
    FieldIndex byKey;
    FieldIndex byFolded;
};

// Guards the key index. A non-ASCII key can fold to an ASCII one, as the Kelvin sign does to 'k',
// and FoldKey would not see that.
bool IsAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// A key as the default normaliser and ASCII case folding make it.
void FoldKey(std::string_view key, bool normalise, std::string& out) {
    // For ASCII keys the result must agree with the default normaliser followed by EqualFold;
    // otherwise the index and the search would pick different fields. With `normalise` set,
    // "Skip_Cert" becomes "skip-cert".
    out.assign(key);
    for (char& c : out) {
        if (normalise && c == '_') c = '-';
        c = AsciiLower(c);
    }
}

// Sorts a field into one of four cases, tested in this order: flattened, so that its record joins
// the queue; kept as the remain field; left out for the key "-"; or added to `fields`. The plan
// stores pointers to the FieldInfo entries, not copies.
DecodePlan MakePlan(const DecoderOption& opt, const RecordInfo& info) {
    DecodePlan plan;
    plan.bases.push_back({-1, nullptr});
    std::deque<std::pair<const RecordInfo*, int>> queue{{&info, 0}};
    while (!queue.empty()) {
        auto [rec, base] = queue.front();
        queue.pop_front();
        for (const FieldInfo& f : rec->Fields()) {
            const RecordInfo* inner = f.record ? f.record() : nullptr;
            // An embedded record is flattened without an option; another record needs "squash".
            bool flatten = inner != nullptr && f.embedded;
            bool isRemain = false;
            const std::string_view tag = f.Tag(opt.TagKey);
            std::string_view rest = tag;
            while (rest.find(',') != std::string_view::npos) {
                rest.remove_prefix(rest.find(',') + 1);
                std::string_view part = rest.substr(0, rest.find(','));
                if (part == "squash") {
                    flatten = true;
                    break;
                }
                if (part == "remain") {
                    isRemain = true;
                    break;
                }
            }
            if (flatten) {
                // The message is stored in the plan and so comes back with each decode that uses
                // it, whatever the mapping holds.
                if (inner == nullptr) {
                    plan.messages.push_back(std::string(f.name) +
                                            ": unsupported type for squash: " + std::string(f.kindName));
                } else {
                    plan.bases.push_back({base, &f});
                    queue.emplace_back(inner, static_cast<int>(plan.bases.size() - 1));
                }
                continue;
            }
            if (isRemain) {
                plan.remain = &f;
                plan.remainBase = base;
                continue;
            }
            const std::string_view tagKey = tag.substr(0, tag.find(','));
            if (tagKey == "-") continue;
            bool optional = false;
            // Goes through the options again because "omitempty" may stand at any place after the
            // key. The tag ",omitempty" keeps the field's name as key and makes it optional.
            for (std::string_view r = tag; r.find(',') != std::string_view::npos;) {
                r.remove_prefix(r.find(',') + 1);
                optional = optional || r.substr(0, r.find(',')) == "omitempty";
            }
            std::string key(tagKey.empty() ? f.name : tagKey);
            std::string normalised = opt.KeyNormalizer ? opt.KeyNormalizer->Replace(key) : key;
            plan.fields.push_back({base, &f, std::move(key), std::move(normalised), optional});
        }
    }
    plan.indexed = opt.KeyNormalizer == nullptr || opt.KeyNormalizer == &DefaultKeyNormalizer;
    // One non-ASCII field key turns the index off for the whole plan.
    for (const DecodePlan::Field& f : plan.fields) plan.indexed = plan.indexed && IsAscii(f.key);
    if (plan.indexed) {
        std::string folded;
        for (std::size_t i = 0; i < plan.fields.size(); ++i) {
            plan.byKey[plan.fields[i].key].push_back(static_cast<int>(i));
            FoldKey(plan.fields[i].key, opt.KeyNormalizer != nullptr, folded);
            plan.byFolded[folded].push_back(static_cast<int>(i));
        }
    }
    return plan;
}

// Plans live as long as the process: there is one per record type, tag key and normaliser. Never
// destroyed, since a decode on the blocking pool may still run while the process exits.
const DecodePlan& SharedPlanFor(const DecoderOption& opt, const RecordInfo& info) {
    struct Entry {
        // Compared by address, so a table must stay in place and keep its meaning as long as the
        // process runs.
        const RecordInfo* info;
        const KeyReplacer* normalizer;
        std::string tagKey;
        // Growing the vector moves the entries but not the plans they own, so references already
        // handed out stay valid.
        std::unique_ptr<const DecodePlan> plan;
    };
    static std::mutex& mu = *new std::mutex;  // guards plans
    static std::vector<Entry>& plans = *new std::vector<Entry>;
    // Held while the plan is made too, so two threads cannot both add the same one. The mutex is
    // not recursive: the table functions that MakePlan calls must not come back here.
    std::lock_guard lock(mu);
    for (const Entry& e : plans) {
        if (e.info == &info && e.normalizer == opt.KeyNormalizer && e.tagKey == opt.TagKey) return *e.plan;
    }
    plans.push_back(
        {&info, opt.KeyNormalizer, opt.TagKey, std::make_unique<const DecodePlan>(MakePlan(opt, info))});
    return *plans.back().plan;
}

// Each thread remembers the plans it has used, so that threads decoding side by side (a profile's
// proxies) do not queue on the shared table's lock for every record.
const DecodePlan& PlanFor(const DecoderOption& opt, const RecordInfo& info) {
    struct Seen {
        const RecordInfo* info;
        const KeyReplacer* normalizer;
        std::string tagKey;
        // A plain pointer is enough because the shared table does not drop entries.
        const DecodePlan* plan;
    };
    thread_local std::vector<Seen> seen;
    for (const Seen& e : seen) {
        if (e.info == &info && e.normalizer == opt.KeyNormalizer && e.tagKey == opt.TagKey) return *e.plan;
    }
    const DecodePlan& plan = SharedPlanFor(opt, info);
    seen.push_back({&info, opt.KeyNormalizer, opt.TagKey, &plan});
    return plan;
}

}  // namespace

// Finds the addresses of the flattened records, matches the keys, decodes the fields, hands
// left-over entries to the remain field and reports missing keys, in that order. A failing field
// does not stop the others, so on error the record may be partly filled.
Error decodeStructFromMap(const Decoder& d, const std::string& name, const yaml::Mapping& m, void* record,
                          const RecordInfo& info) {
    const DecoderOption& opt = d.Option();
    // Plans are kept for the normaliser that lives as long as the process; another one may not, so
    // its plan is made for the call.
    std::optional<DecodePlan> own;
    const DecodePlan& plan = opt.KeyNormalizer && opt.KeyNormalizer != &DefaultKeyNormalizer
                                 ? own.emplace(MakePlan(opt, info))
                                 : PlanFor(opt, info);
    // Copied because the plan is shared and must not gather the messages of one decode.
    std::vector<std::string> messages = plan.messages;
    std::vector<void*> bases(plan.bases.size());
    bases[0] = record;
    for (std::size_t i = 1; i < bases.size(); ++i) {
        // The parent's address is already set, since parents precede their children in the plan.
        bases[i] = plan.bases[i].field->slot(bases[plan.bases[i].parent]);
    }
    const FieldInfo* remain = plan.remain;
    void* remainSlot = remain ? remain->slot(bases[plan.remainBase]) : nullptr;

    // The mapping's text keys, normalised once for the fall-back search of every field.
    struct KeyEntry {
        std::string_view text;
        std::string normalised;
        const yaml::Value* value;
    };
    // The entries point into `m` rather than copying it, so the mapping must stay unchanged during
    // the call.
    std::vector<KeyEntry> keys;
    keys.reserve(m.size());
    // One non-ASCII key in the mapping sends the whole look-up to the search further down.
    bool asciiKeys = plan.indexed;
    for (const yaml::Mapping::Entry& e : m) {
        std::string_view text;
        // A key without text matches no field and is not passed to the remain field either.
        if (!yaml::KeyText(e.key, &text)) continue;
        keys.push_back({text, std::string(), &e.value});
        asciiKeys = asciiKeys && IsAscii(text);
    }
    // Each field's key as found: its own (the last entry of it, as Find gives) or else the first key
    // that reads as it once normalised and folded; -1 for none.
    std::vector<int> exactAt, foldedAt;
    if (asciiKeys) {
        exactAt.assign(plan.fields.size(), -1);
        foldedAt.assign(plan.fields.size(), -1);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (auto it = plan.byKey.find(keys[k].text); it != plan.byKey.end()) {
                for (int f : it->second) exactAt[f] = static_cast<int>(k);
            }
        }
        std::string folded;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            FoldKey(keys[k].text, opt.KeyNormalizer != nullptr, folded);
            if (auto it = plan.byFolded.find(folded); it != plan.byFolded.end()) {
                for (int f : it->second) {
                    // Fields with an exact match are passed over. If a field "port" meets "Port"
                    // and then "PORT", the first of them, k = 0, is kept.
                    if (exactAt[f] < 0 && foldedAt[f] < 0) foldedAt[f] = static_cast<int>(k);
                }
            }
        }
    } else if (opt.KeyNormalizer) {
        for (KeyEntry& k : keys) k.normalised = opt.KeyNormalizer->Replace(k.text);
    }
    std::set<std::string, std::less<>> unconsumed;
    if (remain != nullptr) {
        for (const KeyEntry& k : keys) unconsumed.emplace(k.text);
    }

    std::vector<std::string> unset;
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
        const DecodePlan::Field& pf = plan.fields[i];
        const FieldInfo& f = *pf.info;
        const yaml::Value* found = nullptr;
        const std::string* key = &pf.key;
        std::string_view foundKey = pf.key;
        if (asciiKeys) {
            if (exactAt[i] >= 0) {
                found = keys[exactAt[i]].value;
            } else {
                // From here on messages use the normalised key, even if nothing was found: with
                // the default normaliser a missing "skip_cert" is listed as "skip-cert".
                key = &pf.normalised;
                if (foldedAt[i] >= 0) {
                    found = keys[foldedAt[i]].value;
                    foundKey = keys[foldedAt[i]].text;
                }
            }
        } else if ((found = m.Find(pf.key)) == nullptr) {
            key = &pf.normalised;
            for (const KeyEntry& k : keys) {
                if (EqualFold(opt.KeyNormalizer ? std::string_view(k.normalised) : k.text, pf.normalised)) {
                    found = k.value;
                    foundKey = k.text;
                    break;
                }
            }
        }
        if (found == nullptr) {
            if (!pf.optional) unset.push_back(*key);
            continue;
        }
        if (remain != nullptr) {
            // The set holds the mapping's spellings, hence foundKey and not the field's key. The
            // entry may already be gone if two fields share it. Another spelling that also fits
            // the field but was not chosen stays in the set and goes to the remain field.
            if (auto it = unconsumed.find(foundKey); it != unconsumed.end()) unconsumed.erase(it);
        }
        // Comes after the bookkeeping, so the key of such a field counts as used and is not listed
        // as unset, although nothing is stored.
        if (!f.assignable) continue;
        void* slot = f.slot(bases[pf.base]);
        // At the top level the path is the bare key; below it the parts are joined as in
        // "proxy.port".
        Error err =
            name.empty() ? f.decode(d, *key, *found, slot) : f.decode(d, name + "." + *key, *found, slot);
        if (err) messages.push_back(err.Message());
    }

    // With nothing left over, the remain field's decode function is not called.
    if (remain != nullptr && !unconsumed.empty()) {
        yaml::Mapping rest;
        // Walking the mapping again, not the sorted set, keeps the left-over entries in their
        // original order.
        for (const yaml::Mapping::Entry& e : m) {
            std::string_view text;
            if (yaml::KeyText(e.key, &text) && unconsumed.count(text)) rest.Append(e.key, e.value);
        }
        if (Error err = remain->decode(d, name, yaml::Value(std::move(rest)), remainSlot)) {
            messages.push_back(err.Message());
        }
    }

    if (!unset.empty()) {
        // Sorting makes the message independent of the order of the fields in the table.
        std::sort(unset.begin(), unset.end());
        std::string list;
        for (std::size_t i = 0; i < unset.size(); i++) {
            if (i) list += ", ";
            list += unset[i];
        }
        messages.push_back("'" + name + "' has unset fields: " + list);
    }
    return JoinMessages(messages);
}

}  // namespace detail
}  // namespace core::structure
