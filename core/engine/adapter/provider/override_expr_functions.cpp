// The plain built-in functions of override expressions.

#include <algorithm>
#include <unordered_set>

#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/textcase/textcase.h"

namespace core::adapter::provider {
namespace {

using F = overrideFunction;

// Argument counts each function takes. callOverrideFunction checks against this list before it
// dispatches, and the handlers index args[0] and args[1] on the strength of that check. A function
// that reads arguments therefore needs a case here, because the default accepts none.
std::vector<int> acceptedCounts(F fn) {
    switch (fn) {
        case F::kTest:
            return {1, 2};
        case F::kFlatten:
            return {0, 1};
        case F::kSub:
            return {2};
        case F::kContains:
        case F::kHas:
        case F::kJoin:
        case F::kSelect:
        case F::kSplit:
            return {1};
        default:
            return {0};
    }
}

// position is 1-based, as the user counts arguments, while the args vector is 0-based: args[1] is
// reported as argument 2.
Error mustBeString(const overrideFunctionExpr& f, int position) {
    return gofmt::Errorf("%s argument %d must be a string", f.name, position);
}

// False for the no-result marker too, so callers may dereference v once this has returned true.
bool isString(const overrideSingle& v) { return v && v->IsString(); }

// Rank of a value in the sort order: null, booleans, numbers, texts, everything else.
int sortRank(const Value& v) {
    switch (overrideKindOf(v)) {
        case overrideKind::kNull:
            return 0;
        case overrideKind::kBool:
            return 1;
        case overrideKind::kInt:
        case overrideKind::kFloat:
            return 2;
        case overrideKind::kString:
            return 3;
        default:
            // Arrays, mappings and opaque values share this rank. They have no order among
            // themselves, which is why sortFn refuses a list holding more than one of them.
            return 4;
    }
}

// Only called on values of ranks 0 to 3.
int compareOverrideSortValues(const Value& a, const Value& b) {
    const int ra = sortRank(a), rb = sortRank(b);
    // Different ranks settle the order without looking at the contents. This also places a lone
    // array or mapping last: [[1], 2, null] sorts to [null, 2, [1]].
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) return 0;
    // false sorts before true.
    if (ra == 1) return a.AsBool() == b.AsBool() ? 0 : a.AsBool() ? 1 : -1;
    auto c = compareOverrideValues(a, b);
    // A sort comparator has no way to report an error, so a failed comparison counts as a tie.
    return c ? *c : 0;
}

// The key is the printed text and carries no type, so the boolean true and the text "true" are
// duplicates of each other.
std::string overrideUniqueKey(const Value& v) { return overridePrinted(v); }

// Expects a sequence; the caller checks that. depth counts down with each nested level: 0 keeps
// inner arrays as they are, and a negative depth is passed on unchanged and so never runs out.
// With depth 1, [1, [2, [3]]] becomes [1, 2, [3]], because the inner call gets depth 0 and keeps
// [3] whole.
Result<Value> flatten(const Value& v, std::int64_t depth, overrideBudget& budget) {
    yaml::Sequence out;
    for (const Value& item : v.AsSequence()) {
        // Charged per item at every level, so the recursion is paid for while it runs and not just
        // when the result is built.
        if (Error err = budget.Take(1)) return err;
        if (item.IsSequence() && depth != 0) {
            auto inner = flatten(item, depth < 0 ? depth : depth - 1, budget);
            if (!inner) return inner;
            const yaml::Sequence& items = inner->AsSequence();
            out.insert(out.end(), items.begin(), items.end());
        } else {
            out.push_back(item);
        }
    }
    // Inner results pass through here as well, so the size bounds apply to each intermediate
    // array.
    return newOverrideArray(std::move(out), budget);
}

// Numbers pass through unchanged. Texts are tried as a 64-bit integer first and as a float second,
// so that whole numbers stay integers.
Result<Value> tonumber(const Value& v) {
    if (isOverrideNumber(v)) return v;
    if (!v.IsString()) return errors::New("tonumber requires string or number input");
    const std::string& s = v.AsString();
    auto fail = [&] { return gofmt::Errorf("cannot convert %q to number", s); };
    Result<std::int64_t> i = errors::New("no integer");
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        // The base is given explicitly, so the prefix is cut off first: "0x1F" is parsed as "1F"
        // in base 16 and gives 31. The octal branch does the same, but for a lower-case "0o"
        // alone.
        i = gofmt::ParseInt(std::string_view(s).substr(2), 16, 64);
    } else if (s.size() >= 2 && s[0] == '0' && s[1] == 'o') {
        i = gofmt::ParseInt(std::string_view(s).substr(2), 8, 64);
    } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        // Binary notation is refused at once and never reaches the float attempt below.
        return fail();
    } else {
        i = gofmt::ParseInt(s, 10, 64);
    }
    if (i) return Value(*i);
    // Reached when the integer reading failed, as for "1.5". The whole text is parsed here,
    // including a prefix that was cut off above.
    auto f = gofmt::ParseFloat(s, 64);
    if (f) return Value(*f);
    return fail();
}

// Strips white space from both ends by whole UTF-8 characters, since a space character may take
// several bytes. The two loops narrow [begin, end); for a text of nothing but spaces the first
// loop meets end, the second does not run, and the result is empty.
std::string trimSpace(const std::string& s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        const std::size_t n = utf8SequenceLength(s, begin);
        if (!textcase::IsSpace(textcase::FirstRune(std::string_view(s).substr(begin, n)))) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character, at
        // most three steps and never past begin. For a character encoded as E3 80 80 it moves from
        // the last 80 to E3.
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            start--;
        // If the sequence found does not end exactly at end, the bytes are not one valid
        // character, and the last byte is judged by itself.
        if (utf8SequenceLength(s, start) != end - start) start = end - 1;
        if (!textcase::IsSpace(textcase::FirstRune(std::string_view(s).substr(start, end - start)))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

Result<Value> containsFn(const overrideFunctionExpr& f, const Value& input, const overrideSingle& want,
                         overrideBudget& budget) {
    // The input's kind decides what the argument must be: a mapping needs a mapping, an array an
    // array, a text a text. Everything else takes a scalar and is compared for equality. A missing
    // argument is an error in each case.
    switch (overrideKindOf(input)) {
        case overrideKind::kMap:
            if (!want || !isOverrideMap(*want)) {
                return gofmt::Errorf("%s cannot check contained in !!map", overrideType(want));
            }
            return Value(overrideContains(input, *want, budget));
        case overrideKind::kSeq:
            if (!want || !want->IsSequence()) {
                return gofmt::Errorf("%s cannot check contained in !!seq", overrideType(want));
            }
            return Value(overrideContains(input, *want, budget));
        case overrideKind::kString:
            if (!isString(want)) return mustBeString(f, 1);
            // This is a substring search, so the empty text is contained in every text.
            return Value(input.AsString().find(want->AsString()) != std::string::npos);
        default:
            if (!want || !isOverrideScalar(*want)) {
                return gofmt::Errorf("%s cannot check contained in %s", overrideType(want),
                                     overrideType(input));
            }
            // The type names must match before the values are compared, so an integer and a float
            // of equal value do not contain each other.
            return Value(overrideType(input) == overrideType(*want) && overrideEqual(input, *want, budget));
    }
}

// The kinds differ in strictness: a mapping rejects a key that is not a text with an error, while
// an array answers false for a key that is not an integer. Inputs of other kinds answer false
// whatever the key is.
Result<Value> hasFn(const overrideFunctionExpr& f, const Value& input, const overrideSingle& key) {
    if (isOverrideMap(input)) {
        if (!isString(key)) return mustBeString(f, 1);
        return Value(input.Find(key->AsString()) != nullptr);
    }
    if (input.IsSequence()) {
        if (!key || !key->IsInt()) return Value(false);
        std::int64_t i = key->AsInt();
        const auto n = static_cast<std::int64_t>(input.Size());
        // Negative indexes count from the end. For three items, -1 becomes 2 and is present, while
        // -4 becomes -1 and is not.
        if (i < 0) i += n;
        return Value(i >= 0 && i < n);
    }
    return Value(false);
}

Result<Value> joinFn(const overrideFunctionExpr& f, const Value& input, const overrideSingle& sep,
                     overrideBudget& budget) {
    if (!input.IsSequence()) return errors::New("join requires array input");
    if (!isString(sep)) return mustBeString(f, 1);
    std::string out;
    bool first = true;
    for (const Value& item : input.AsSequence()) {
        // The separator's bytes are charged per item before they are appended, so a long separator
        // over many items hits the budget before the text has grown.
        if (Error err = budget.Take(1, static_cast<std::int64_t>(sep->AsString().size()))) return err;
        if (!first) out += sep->AsString();
        first = false;
        const overrideKind k = overrideKindOf(item);
        // Nulls, arrays and mappings add no text, but their separator is already written: [1,
        // null, 2] joined with "," gives "1,,2". first is cleared above this line, so a leading
        // null leaves an empty slot as well.
        if (k == overrideKind::kNull || k == overrideKind::kSeq || k == overrideKind::kMap) continue;
        if (k == overrideKind::kOpaque) {
            // An opaque item is charged at the YAML rate before it is printed.
            if (Error err = budget.Take(overrideYAMLSteps(item))) return err;
        }
        out += overridePrinted(item);
    }
    return newOverrideString(std::move(out), budget);
}

Result<Value> sortFn(const Value& input, overrideBudget& budget) {
    if (!input.IsSequence()) {
        return gofmt::Errorf("sort only supports arrays in override-expr, got %s", overrideType(input));
    }
    // Values are shared, so the sort works on its own copy of the sequence.
    yaml::Sequence items = input.AsSequence();
    // A comparison sort meets every pair that ends up adjacent, so two unorderable values always fail.
    if (std::count_if(items.begin(), items.end(), [](const Value& v) { return sortRank(v) == 4; }) > 1) {
        return errors::New("sort only supports scalar array values in override-expr");
    }
    const auto n = static_cast<std::int64_t>(items.size());
    // Charges about n log n steps up front, as n times the bit length of n: 1000 items cost 1000 *
    // 10 = 10000. The "| 1" is needed for an empty array, since __builtin_clzll is undefined for
    // 0.
    if (Error err = budget.Take(n * (64 - __builtin_clzll(static_cast<unsigned long long>(n) | 1))))
        return err;
    // Stable, so items that compare as equal keep their input order.
    std::stable_sort(items.begin(), items.end(),
                     [](const Value& a, const Value& b) { return compareOverrideSortValues(a, b) < 0; });
    return newOverrideArray(std::move(items), budget);
}

// Keeps the first item for each key, in input order and without sorting: [3, 1, 3] gives [3, 1].
Result<Value> uniqueFn(const Value& input, overrideBudget& budget) {
    if (!input.IsSequence()) return gofmt::Errorf("unique only supports arrays, got %s", overrideType(input));
    std::unordered_set<std::string> seen;
    yaml::Sequence out;
    for (const Value& item : input.AsSequence()) {
        // Paid before the key is formed, because printing an array or mapping costs far more than
        // printing a scalar.
        if (Error err = budget.Take(isOverrideScalar(item) ? 1 : overrideYAMLSteps(item))) return err;
        std::string key = overrideUniqueKey(item);
        // The key's bytes are charged too, since seen holds on to the keys until the loop ends.
        if (Error err = budget.Take(0, static_cast<std::int64_t>(key.size()))) return err;
        if (seen.insert(std::move(key)).second) out.push_back(item);
    }
    return newOverrideArray(std::move(out), budget);
}

Result<Value> splitFn(const overrideFunctionExpr& f, const Value& input, const overrideSingle& sep,
                      overrideBudget& budget) {
    // A null input does not get here; callOverrideFunction has already turned it into the
    // no-result marker.
    if (!input.IsString()) return errors::New("split requires string input");
    if (!isString(sep)) return mustBeString(f, 1);
    auto pieces = splitOverrideString(input.AsString(), sep->AsString(), budget);
    if (!pieces) return pieces.Err();
    // Splitting the empty text by the empty separator gives an empty array, whereas a non-empty
    // separator leaves one empty piece.
    if (input.AsString().empty() && sep->AsString().empty()) pieces->clear();
    return newOverrideArray(std::move(*pieces), budget);
}

Result<Value> testFn(const overrideFunctionExpr& f, const Value& input,
                     const std::vector<overrideSingle>& args, overrideBudget& budget) {
    if (args.size() == 2) {
        if (!isString(args[1])) return mustBeString(f, 2);
        const std::string& flags = args[1]->AsString();
        // Options made up solely of "g", or empty, are accepted and change nothing, as the result
        // is just whether there is a match. They are checked before the input and the pattern, so
        // their error is reported first.
        if (flags.find_first_not_of('g') != std::string::npos) {
            return gofmt::Errorf("unsupported test options %q", flags);
        }
    }
    if (!input.IsString()) return gofmt::Errorf("%s requires string input", f.name);
    if (!isString(args[0])) return mustBeString(f, 1);
    auto re = compileOverrideRegexp(args[0]->AsString(), budget);
    if (!re) return re.Err();
    auto matched = overrideRegexpTest(**re, input.AsString(), budget);
    if (!matched) return matched.Err();
    return Value(*matched);
}

Result<Value> subFn(const overrideFunctionExpr& f, const Value& input,
                    const std::vector<overrideSingle>& args, overrideBudget& budget) {
    if (!input.IsString()) return gofmt::Errorf("%s requires string input", f.name);
    if (!isString(args[0])) return mustBeString(f, 1);
    // The pattern is compiled before the replacement is checked, so an invalid pattern is reported
    // ahead of a replacement that is not a text.
    auto re = compileOverrideRegexp(args[0]->AsString(), budget);
    if (!re) return re.Err();
    if (!isString(args[1])) return mustBeString(f, 2);
    return overrideRegexpSub(input.AsString(), **re, args[1]->AsString(), budget);
}

// Mapping keys come out in ascending byte order, not in the order of the document. An array yields
// its indexes, so ["a", "b"] gives [0, 1].
Result<Value> keysFn(const overrideFunctionExpr& f, const Value& input, overrideBudget& budget) {
    yaml::Sequence out;
    if (isOverrideMap(input)) {
        for (const yaml::Mapping::Entry* e : sortedOverrideEntries(input.AsMapping())) out.push_back(e->key);
    } else if (input.IsSequence()) {
        for (std::size_t i = 0; i < input.Size(); i++) out.emplace_back(static_cast<std::int64_t>(i));
    } else {
        return gofmt::Errorf("%s cannot be used with %s", f.name, overrideType(input));
    }
    return newOverrideArray(std::move(out), budget);
}

// Texts are measured in bytes, not characters, so "é" in its two-byte form counts 2. Booleans and
// numbers give the length of their printed form: true counts 4 and -10 counts 3. Null has its own
// case because overridePrinted does not cover it.
Result<Value> lengthFn(const Value& input) {
    switch (overrideKindOf(input)) {
        case overrideKind::kNull:
            return Value(std::int64_t{0});
        case overrideKind::kMap:
        case overrideKind::kSeq:
            return Value(static_cast<std::int64_t>(input.Size()));
        case overrideKind::kString:
            return Value(static_cast<std::int64_t>(input.AsString().size()));
        case overrideKind::kBool:
        case overrideKind::kInt:
        case overrideKind::kFloat:
            return Value(static_cast<std::int64_t>(overridePrinted(input).size()));
        default:
            return gofmt::Errorf("length cannot be used with %s", overrideType(input));
    }
}

Result<Value> stringFn(const overrideFunctionExpr& f, const Value& input, overrideBudget& budget) {
    if (!input.IsString()) return gofmt::Errorf("%s requires string input", f.name);
    const std::string& s = input.AsString();
    if (f.fn == F::kDowncase) return newOverrideString(textcase::ToLower(s), budget);
    if (f.fn == F::kUpcase) return newOverrideString(textcase::ToUpper(s), budget);
    // Trim is what remains after the two checks above; the dispatcher sends no fourth function
    // here.
    return newOverrideString(trimSpace(s), budget);
}

Result<Value> allAnyFn(const overrideFunctionExpr& f, const Value& input, overrideBudget& budget) {
    if (!input.IsSequence())
        return gofmt::Errorf("%s only supports arrays, got %s", f.name, overrideType(input));
    const yaml::Sequence& items = input.AsSequence();
    // The full length is charged even though the scans below may stop early. For an empty array,
    // all gives true and any gives false.
    if (Error err = budget.Take(static_cast<std::int64_t>(items.size()))) return err;
    if (f.fn == F::kAll) return Value(std::all_of(items.begin(), items.end(), overrideTruthy));
    return Value(std::any_of(items.begin(), items.end(), overrideTruthy));
}

}  // namespace

// Every argument is evaluated against the same input before the call, so an error inside an
// argument comes before a wrong argument count. An argument without a result is handed on as the
// no-result marker, which each function treats in its own way.
Error overrideFunctionExpr::eval(const Value& input, overrideSingle& out, overrideBudget& budget) const {
    if (Error err = budget.Take(1)) return err;
    std::vector<overrideSingle> values(args.size());
    for (std::size_t i = 0; i < args.size(); i++) {
        if (Error err = evalOverrideSingle(*args[i], input, values[i], budget)) return err;
    }
    return callOverrideFunction(*this, input, values, out, budget);
}

Error callOverrideFunction(const overrideFunctionExpr& f, const Value& input,
                           const std::vector<overrideSingle>& args, overrideSingle& out,
                           overrideBudget& budget) {
    const std::vector<int> counts = acceptedCounts(f.fn);
    if (std::find(counts.begin(), counts.end(), static_cast<int>(args.size())) == counts.end()) {
        return gofmt::Errorf("%s expects %v arguments, got %d", f.name, counts, args.size());
    }
    // Select is handled ahead of the switch because it may yield the no-result marker, which a
    // Result<Value> cannot carry. A condition that is false and one without a result both drop the
    // input.
    if (f.fn == F::kSelect) {
        if (args[0] && overrideTruthy(*args[0])) {
            out = input;
        } else {
            out.reset();
        }
        return Error();
    }
    // Splitting null gives no result instead of an error, and the separator is not even checked.
    if (f.fn == F::kSplit && input.IsNull()) {
        out.reset();
        return Error();
    }
    Result<Value> r = Value();
    switch (f.fn) {
        case F::kAll:
        case F::kAny:
            r = allAnyFn(f, input, budget);
            break;
        case F::kContains:
            r = containsFn(f, input, args[0], budget);
            break;
        case F::kDowncase:
        case F::kUpcase:
        case F::kTrim:
            r = stringFn(f, input, budget);
            break;
        case F::kFlatten: {
            if (!input.IsSequence())
                return gofmt::Errorf("flatten only supports arrays, got %s", overrideType(input));
            // Without an argument the depth stays negative, which flatten takes as unlimited.
            std::int64_t depth = -1;
            if (!args.empty()) {
                // An argument without a result becomes an empty reading whose ok is false, so it
                // fails with the same message as one that is not a number.
                const overrideNumberReading n = args[0] ? overrideNumber(*args[0]) : overrideNumberReading{};
                if (!n.ok || !n.isInt || n.value < 0)
                    return errors::New("flatten depth must be a non-negative integer");
                depth = static_cast<std::int64_t>(n.value);
            }
            r = flatten(input, depth, budget);
            break;
        }
        case F::kHas:
            r = hasFn(f, input, args[0]);
            break;
        case F::kJoin:
            r = joinFn(f, input, args[0], budget);
            break;
        case F::kKeys:
            r = keysFn(f, input, budget);
            break;
        case F::kLength:
            r = lengthFn(input);
            break;
        case F::kNot:
            r = Value(!overrideTruthy(input));
            break;
        case F::kReverse: {
            if (!input.IsSequence())
                return gofmt::Errorf("reverse only supports arrays, got %s", overrideType(input));
            yaml::Sequence items(input.AsSequence().rbegin(), input.AsSequence().rend());
            r = newOverrideArray(std::move(items), budget);
            break;
        }
        case F::kSort:
            r = sortFn(input, budget);
            break;
        case F::kSplit:
            r = splitFn(f, input, args[0], budget);
            break;
        case F::kSub:
            r = subFn(f, input, args, budget);
            break;
        case F::kTest:
            r = testFn(f, input, args, budget);
            break;
        case F::kTonumber:
            r = tonumber(input);
            break;
        case F::kTostring:
            // Texts are returned as they are; other values get their YAML form, which is charged
            // before it is written.
            if (input.IsString()) {
                r = input;
            } else {
                if (Error err = budget.Take(overrideYAMLSteps(input))) return err;
                r = newOverrideString(overrideYAML(input), budget);
            }
            break;
        case F::kType:
            r = Value(std::string(overrideType(input)));
            break;
        case F::kUnique:
            r = uniqueFn(input, budget);
            break;
        // Already answered above; the case is listed because the switch has no default.
        case F::kSelect:
            break;
    }
    // out is written after this check, so a failing function leaves the caller's value untouched.
    if (!r) return r.Err();
    out = std::move(*r);
    return Error();
}

}  // namespace core::adapter::provider
