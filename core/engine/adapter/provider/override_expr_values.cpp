// Values of override expressions: kinds, forms, equalities, ordering, merging and the operators.

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/strconv.h"

namespace core::adapter::provider {
namespace {

// Rough heap cost of one element of a collection built by evaluation.
constexpr std::int64_t kElementBytes = 32;
constexpr std::int64_t kMaxRepeat = 10'000'000;

// A double read back as a 64-bit integer; out-of-range values saturate instead of being undefined.
std::int64_t truncateToInt(double f) {
    if (std::isnan(f)) return 0;
    if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

// Wrapping integer arithmetic: results outside 64 bits wrap around rather than being undefined.
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrapMul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

Error sizeError(const Value& v) {
    if (v.Depth() > kOverrideMaxValueDepth) {
        return gofmt::Errorf("value nests deeper than %d levels", kOverrideMaxValueDepth);
    }
    if (v.Nodes() > kOverrideMaxValueNodes) {
        return gofmt::Errorf("value has more than %d nodes", kOverrideMaxValueNodes);
    }
    return Error();
}

// Both values must be strictly equal as nested values: same kind and payload.
bool deepEqual(const Value& a, const Value& b, overrideBudget& budget) {
    if (!budget.Spend(1)) return false;
    if (a.NodePtr() == b.NodePtr() && a.NodePtr()) return true;
    const overrideKind ka = overrideKindOf(a), kb = overrideKindOf(b);
    if (ka != kb) return false;
    switch (ka) {
        case overrideKind::kNull:
            return true;
        case overrideKind::kBool:
            return a.AsBool() == b.AsBool();
        case overrideKind::kInt:
            return a.IsUint() == b.IsUint() &&
                   (a.IsUint() ? a.AsUint() == b.AsUint() : a.AsInt() == b.AsInt());
        case overrideKind::kFloat:
            return a.AsFloat() == b.AsFloat();
        case overrideKind::kString:
            return a.AsString() == b.AsString();
        case overrideKind::kSeq: {
            const yaml::Sequence &x = a.AsSequence(), &y = b.AsSequence();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); i++) {
                if (!deepEqual(x[i], y[i], budget)) return false;
            }
            return true;
        }
        case overrideKind::kMap: {
            const yaml::Mapping &x = a.AsMapping(), &y = b.AsMapping();
            if (x.size() != y.size()) return false;
            for (const yaml::Mapping::Entry& e : x) {
                const Value* other = y.Find(e.key.AsString());
                if (other == nullptr || !deepEqual(e.value, *other, budget)) return false;
            }
            return true;
        }
        case overrideKind::kOpaque:
            budget.Spend(overrideNodeSteps(a));
            return a == b;
    }
    return false;
}

bool containedIn(const Value& container, const Value& wanted, overrideBudget& budget) {
    return overrideEqual(container, wanted, budget) || overrideContains(container, wanted, budget);
}

Result<Value> repeatString(const std::string& s, const Value& count, overrideBudget& budget) {
    const overrideNumberReading n = overrideNumber(count);
    if (!n.ok || !n.isInt || n.value < 0)
        return errors::New("string multiplier must be a non-negative integer");
    if (n.value > static_cast<double>(kMaxRepeat))
        return errors::New("string multiplier cannot exceed 10 million");
    const auto times = truncateToInt(n.value);
    if (Error err = budget.Take(times / 64 + 1, static_cast<std::int64_t>(s.size()) * times)) return err;
    const std::size_t total = s.size() * static_cast<std::size_t>(times);
    std::string out;
    if (total == 0) return Value(std::move(out));
    out.reserve(total);
    out = s;
    while (out.size() * 2 <= total) out.append(out, 0, out.size());
    out.append(out, 0, total - out.size());
    return Value(std::move(out));
}

}  // namespace

// ---- kinds and forms -----------------------------------------------------------------------------

overrideKind overrideKindOf(const Value& v) {
    switch (v.GetKind()) {
        case yaml::Kind::kNull:
            return overrideKind::kNull;
        case yaml::Kind::kBool:
            return overrideKind::kBool;
        case yaml::Kind::kInt:
        case yaml::Kind::kUint:
            return overrideKind::kInt;
        case yaml::Kind::kFloat:
            return overrideKind::kFloat;
        case yaml::Kind::kString:
            return overrideKind::kString;
        case yaml::Kind::kSequence:
            return overrideKind::kSeq;
        case yaml::Kind::kMapping:
            for (const yaml::Mapping::Entry& e : v.AsMapping()) {
                if (!e.key.IsString()) return overrideKind::kOpaque;
            }
            return overrideKind::kMap;
    }
    return overrideKind::kOpaque;
}

std::string_view overrideType(const Value& v) {
    switch (overrideKindOf(v)) {
        case overrideKind::kNull:
            return "!!null";
        case overrideKind::kBool:
            return "!!bool";
        case overrideKind::kInt:
            return "!!int";
        case overrideKind::kFloat:
            return "!!float";
        case overrideKind::kString:
            return "!!str";
        case overrideKind::kSeq:
            return "!!seq";
        case overrideKind::kMap:
            return "!!map";
        case overrideKind::kOpaque:
            break;
    }
    return "!!opaque";
}

std::string_view overrideType(const overrideSingle& v) { return v ? overrideType(*v) : "!!nomatch"; }

bool overrideTruthy(const Value& v) { return !v.IsNull() && !(v.IsBool() && !v.AsBool()); }

overrideNumberReading overrideNumber(const Value& v) {
    switch (v.GetKind()) {
        case yaml::Kind::kInt:
            return {static_cast<double>(v.AsInt()), true, true};
        case yaml::Kind::kUint:
            return {static_cast<double>(v.AsUint()), true, true};
        case yaml::Kind::kFloat:
            return {v.AsFloat(), false, true};
        default:
            return {};
    }
}

std::string overridePrinted(const Value& v) {
    switch (v.GetKind()) {
        case yaml::Kind::kString:
            return v.AsString();
        case yaml::Kind::kBool:
            return v.AsBool() ? "true" : "false";
        case yaml::Kind::kInt:
            return std::to_string(v.AsInt());
        case yaml::Kind::kUint:
            return std::to_string(v.AsUint());
        case yaml::Kind::kFloat:
            return gofmt::FormatFloat(v.AsFloat(), 'g', -1, 64);
        case yaml::Kind::kNull:
            return "null";
        default:
            return overrideYAML(v);
    }
}

std::string overrideYAML(const Value& v) {
    yaml::EmitOptions options;
    options.canonicalScalars = true;
    std::string text = yaml::Emit(v, options);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::vector<const yaml::Mapping::Entry*> sortedOverrideEntries(const yaml::Mapping& m) {
    std::vector<const yaml::Mapping::Entry*> entries;
    entries.reserve(m.size());
    for (const yaml::Mapping::Entry& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const yaml::Mapping::Entry* a, const yaml::Mapping::Entry* b) {
                  return a->key.Text() < b->key.Text();
              });
    return entries;
}

Result<Value> newOverrideArray(yaml::Sequence seq, overrideBudget& budget) {
    const auto n = static_cast<std::int64_t>(seq.size());
    if (Error err = budget.Take(n + 1, n * kElementBytes)) return err;
    Value v(std::move(seq));
    if (Error err = sizeError(v)) return err;
    return v;
}

Result<Value> newOverrideMap(yaml::Mapping map, overrideBudget& budget) {
    const auto n = static_cast<std::int64_t>(map.size());
    if (Error err = budget.Take(n + 1, n * 2 * kElementBytes)) return err;
    Value v(std::move(map));
    if (Error err = sizeError(v)) return err;
    return v;
}

Result<Value> newOverrideString(std::string s, overrideBudget& budget) {
    if (Error err = budget.Take(1, static_cast<std::int64_t>(s.size()))) return err;
    return Value(std::move(s));
}

Result<yaml::Sequence> splitOverrideString(const std::string& s, const std::string& sep,
                                           overrideBudget& budget) {
    yaml::Sequence pieces;
    auto add = [&](std::size_t from, std::size_t n) -> Error {
        if (Error err = budget.Take(1, kElementBytes + static_cast<std::int64_t>(n))) return err;
        pieces.emplace_back(s.substr(from, n));
        return Error();
    };
    if (sep.empty()) {
        for (std::size_t i = 0; i < s.size();) {
            const std::size_t n = utf8SequenceLength(s, i);
            if (Error err = add(i, n)) return err;
            i += n;
        }
        return pieces;
    }
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = s.find(sep, from);
        if (at == std::string::npos) break;
        if (Error err = add(from, at - from)) return err;
        from = at + sep.size();
    }
    if (Error err = add(from, s.size() - from)) return err;
    return pieces;
}

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; k++) {
        if ((b(i + k) & 0xC0) != 0x80) return 1;
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid, as Go's decoder has them.
    char32_t r = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; k++) r = (r << 6) | (b(i + k) & 0x3F);
    if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && r < 0x10000) || r > 0x10FFFF ||
        (r >= 0xD800 && r <= 0xDFFF))
        return 1;
    return n;
}

// ---- equalities, containment, ordering -----------------------------------------------------------

bool overrideEqual(const Value& a, const Value& b, overrideBudget& budget) {
    if (isOverrideNumber(a)) {
        const overrideNumberReading x = overrideNumber(a), y = overrideNumber(b);
        return y.ok && x.isInt == y.isInt && x.value == y.value;
    }
    return deepEqual(a, b, budget);
}

bool overrideYQEqual(const overrideSingle& a, const overrideSingle& b) {
    if (!a || !b || !isOverrideScalar(*a) || !isOverrideScalar(*b)) return false;
    if (a->IsNull() || b->IsNull()) return a->IsNull() && b->IsNull();
    if (isOverrideNumber(*a) && isOverrideNumber(*b)) {
        const overrideNumberReading x = overrideNumber(*a), y = overrideNumber(*b);
        return x.isInt == y.isInt && x.value == y.value;
    }
    return overridePrinted(*a) == overridePrinted(*b);
}

bool overrideContains(const Value& container, const Value& wanted, overrideBudget& budget) {
    if (!budget.Spend(1)) return false;
    switch (overrideKindOf(container)) {
        case overrideKind::kMap: {
            if (!isOverrideMap(wanted)) return false;
            for (const yaml::Mapping::Entry& e : wanted.AsMapping()) {
                const Value* have = container.Find(e.key.AsString());
                if (have == nullptr || !containedIn(*have, e.value, budget)) return false;
            }
            return true;
        }
        case overrideKind::kSeq: {
            const yaml::Sequence& have = container.AsSequence();
            auto one = [&](const Value& w) {
                return std::any_of(have.begin(), have.end(),
                                   [&](const Value& h) { return containedIn(h, w, budget); });
            };
            if (!wanted.IsSequence()) return one(wanted);
            const yaml::Sequence& want = wanted.AsSequence();
            return std::all_of(want.begin(), want.end(), one);
        }
        case overrideKind::kString:
            return wanted.IsString() && container.AsString().find(wanted.AsString()) != std::string::npos;
        default:
            return false;
    }
}

Result<int> compareOverrideValues(const Value& a, const Value& b) {
    if (isOverrideNumber(a)) {
        if (!isOverrideNumber(b)) return gofmt::Errorf("cannot compare number and %s", overrideType(b));
        const double x = overrideNumber(a).value, y = overrideNumber(b).value;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.IsString() && b.IsString()) {
        const int c = a.AsString().compare(b.AsString());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return gofmt::Errorf("cannot compare %s and %s", overrideType(a), overrideType(b));
}

Result<Value> mergeOverrideMaps(const Value* a, const Value& b, overrideBudget& budget) {
    yaml::Mapping out = a ? a->AsMapping() : yaml::Mapping();
    if (Error err = budget.Take(static_cast<std::int64_t>(b.Size()))) return err;
    for (const yaml::Mapping::Entry& e : b.AsMapping()) {
        const std::string& key = e.key.AsString();
        const Value* current = out.Find(key);
        if (current && isOverrideMap(*current) && isOverrideMap(e.value)) {
            auto merged = mergeOverrideMaps(current, e.value, budget);
            if (!merged) return merged;
            out.Set(key, std::move(*merged));
        } else {
            out.Set(key, cloneOverrideValue(e.value));
        }
    }
    return newOverrideMap(std::move(out), budget);
}

// ---- operators -----------------------------------------------------------------------------------

Result<Value> evaluateOverrideBinary(std::string_view op, const Value& l, const Value& r,
                                     overrideBudget& budget) {
    const overrideKind kl = overrideKindOf(l), kr = overrideKindOf(r);
    auto textish = [](overrideKind k) {
        return k == overrideKind::kString || k == overrideKind::kBool || k == overrideKind::kInt ||
               k == overrideKind::kFloat;
    };
    if (op == "+") {
        if (kl == overrideKind::kNull) return cloneOverrideValue(r);
        if (kl == overrideKind::kString) {
            if (kr == overrideKind::kNull) return l;
            if (textish(kr)) return newOverrideString(l.AsString() + overridePrinted(r), budget);
            return gofmt::Errorf("cannot add string and %s", overrideType(r));
        }
        if (kl == overrideKind::kSeq) {
            if (kr == overrideKind::kNull) return l;
            yaml::Sequence out = l.AsSequence();
            if (kr == overrideKind::kSeq) {
                const yaml::Sequence& more = r.AsSequence();
                out.insert(out.end(), more.begin(), more.end());
            } else {
                out.push_back(cloneOverrideValue(r));
            }
            return newOverrideArray(std::move(out), budget);
        }
        if ((kl == overrideKind::kBool || kl == overrideKind::kInt || kl == overrideKind::kFloat) &&
            kr == overrideKind::kString) {
            return newOverrideString(overridePrinted(l) + r.AsString(), budget);
        }
        if (kl == overrideKind::kMap) {
            if (kr != overrideKind::kMap) return gofmt::Errorf("cannot add mapping and %s", overrideType(r));
            yaml::Mapping out = l.AsMapping();
            for (const yaml::Mapping::Entry& e : r.AsMapping()) out.Set(e.key.AsString(), e.value);
            return newOverrideMap(std::move(out), budget);
        }
        return evaluateOverrideNumbers(op, l, r);
    }
    if (op == "-") {
        if (kl == overrideKind::kNull) return cloneOverrideValue(r);
        if (kl == overrideKind::kSeq) {
            if (kr != overrideKind::kSeq)
                return gofmt::Errorf("%s cannot be subtracted from !!seq", overrideType(r));
            const yaml::Sequence& drop = r.AsSequence();
            yaml::Sequence out;
            for (const Value& v : l.AsSequence()) {
                budget.Spend(static_cast<std::int64_t>(drop.size()));
                const bool dropped = std::any_of(drop.begin(), drop.end(),
                                                 [&](const Value& d) { return overrideEqual(v, d, budget); });
                if (!dropped) out.push_back(v);
            }
            if (Error err = budget.Take(0)) return err;
            return newOverrideArray(std::move(out), budget);
        }
        return evaluateOverrideNumbers(op, l, r);
    }
    if (op == "*") {
        if (kr == overrideKind::kNull) return cloneOverrideValue(l);
        if (kl == overrideKind::kNull && (kr == overrideKind::kMap || kr == overrideKind::kSeq)) {
            return cloneOverrideValue(r);
        }
        if (kl == overrideKind::kMap) {
            if (kr != overrideKind::kMap)
                return gofmt::Errorf("cannot multiply mapping and %s", overrideType(r));
            return mergeOverrideMaps(&l, r, budget);
        }
        if (kl == overrideKind::kSeq && kr == overrideKind::kSeq) return cloneOverrideValue(r);
        if (kl == overrideKind::kString) return repeatString(l.AsString(), r, budget);
        if (kr == overrideKind::kString) return repeatString(r.AsString(), l, budget);
        return evaluateOverrideNumbers(op, l, r);
    }
    if (op == "/") {
        if (kl == overrideKind::kString) {
            if (kr != overrideKind::kString) {
                return gofmt::Errorf("operator / cannot be used with !!str and %s", overrideType(r));
            }
            if (l.AsString().empty()) return newOverrideArray({}, budget);
            auto pieces = splitOverrideString(l.AsString(), r.AsString(), budget);
            if (!pieces) return pieces.Err();
            return newOverrideArray(std::move(*pieces), budget);
        }
        return evaluateOverrideNumbers(op, l, r);
    }
    if (op == "%") return evaluateOverrideNumbers(op, l, r);
    if (op == "<" || op == "<=" || op == ">" || op == ">=") {
        if (!isOverrideScalar(l) || !isOverrideScalar(r)) {
            return gofmt::Errorf("cannot compare %s and %s", overrideType(l), overrideType(r));
        }
        if (!l.IsNull() && !r.IsNull()) {
            auto c = compareOverrideValues(l, r);
            if (!c) return c.Err();
            if (op == "<") return Value(*c < 0);
            if (op == "<=") return Value(*c <= 0);
            if (op == ">") return Value(*c > 0);
            return Value(*c >= 0);
        }
        if (l.IsNull() && r.IsNull()) return Value(op == "<=" || op == ">=");
        return Value(false);
    }
    if (op == "==") return Value(overrideYQEqual(l, r));
    if (op == "!=") return Value(!overrideYQEqual(l, r));
    if (op == "and") return Value(overrideTruthy(l) && overrideTruthy(r));
    if (op == "or") return Value(overrideTruthy(l) || overrideTruthy(r));
    if (op == "//") return overrideTruthy(l) ? l : r;
    return gofmt::Errorf("unsupported operator %q", op);
}

Result<Value> evaluateOverrideNumbers(std::string_view op, const Value& l, const Value& r) {
    const overrideNumberReading x = overrideNumber(l), y = overrideNumber(r);
    if (!x.ok || !y.ok) {
        return gofmt::Errorf("operator %s cannot be used with %s and %s", op, overrideType(l),
                             overrideType(r));
    }
    const bool real = !x.isInt || !y.isInt;
    const std::int64_t a = truncateToInt(x.value), b = truncateToInt(y.value);
    if (op == "+") return real ? Value(x.value + y.value) : Value(wrapAdd(a, b));
    if (op == "-") return real ? Value(x.value - y.value) : Value(wrapSub(a, b));
    if (op == "*") return real ? Value(x.value * y.value) : Value(wrapMul(a, b));
    if (op == "/") return Value(x.value / y.value);
    if (op == "%") {
        if (real) return Value(std::fmod(x.value, y.value));
        if (b == 0) return errors::New("cannot modulo by zero");
        return Value(b == -1 ? std::int64_t{0} : a % b);
    }
    return gofmt::Errorf("unsupported numeric operator %q", op);
}

}  // namespace core::adapter::provider
