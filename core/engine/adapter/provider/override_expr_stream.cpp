// The stream functions of override expressions: their arguments run once per member visited.

#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/common/gofmt/gofmt.h"

namespace core::adapter::provider {
namespace {

using S = overrideStreamFunction;

// An empty stream gives false, so filter drops a member whose expressions yield nothing. With
// several outputs one truthy value is enough: false, 1 keeps the member.
bool anyTruthy(const overrideStream& values) {
    for (const Value& v : values) {
        if (overrideTruthy(v)) return true;
    }
    return false;
}

// The field names "key" and "value" are the ones fromOverrideEntries looks up, so both functions
// have to change together.
Value entry(Value key, const Value& value) {
    yaml::Mapping m;
    m.Append(Value("key"), std::move(key));
    m.Append(Value("value"), cloneOverrideValue(value));
    return Value(std::move(m));
}

}  // namespace

// Appends to out without clearing it. Callers that want one member's outputs clear the buffer
// first, while with_entries relies on the appending to gather the outputs of all entries. Outputs
// of the first argument come before those of the second, and after an error out may already hold
// some of them.
Error evalOverrideExpressionList(const std::vector<overrideExprPtr>& args, const Value& input,
                                 overrideStream& out, overrideBudget& budget) {
    for (const overrideExprPtr& a : args) {
        if (Error err = evalOverrideStream(*a, input, out, budget)) return err;
    }
    return Error();
}

// A mapping gives up its keys here: only the values go on, in the order set by
// sortedOverrideEntries. That is why map and filter return an array even for a mapping.
Result<overrideStream> overrideCollectionValues(const Value& v) {
    overrideStream out;
    if (isOverrideMap(v)) {
        for (const yaml::Mapping::Entry* e : sortedOverrideEntries(v.AsMapping())) out.push_back(e->value);
    } else if (v.IsSequence()) {
        out = v.AsSequence();
    } else {
        return gofmt::Errorf("expected array or mapping, got %s", overrideType(v));
    }
    return out;
}

// The empty optional stands for null input and differs from an empty sequence: to_entries emits
// nothing for null but an empty array for an empty mapping.
Result<std::optional<yaml::Sequence>> toOverrideEntries(const Value& v) {
    yaml::Sequence out;
    if (v.IsNull()) return std::optional<yaml::Sequence>();
    if (isOverrideMap(v)) {
        for (const yaml::Mapping::Entry* e : sortedOverrideEntries(v.AsMapping())) {
            out.push_back(entry(e->key, e->value));
        }
    } else if (v.IsSequence()) {
        const yaml::Sequence& items = v.AsSequence();
        for (std::size_t i = 0; i < items.size(); i++) {
            // Array members get their zero-based index as an integer key, so [x, y] becomes {key:
            // 0, value: x} and {key: 1, value: y}. fromOverrideEntries takes string keys only and
            // refuses such entries.
            out.push_back(entry(Value(static_cast<std::int64_t>(i)), items[i]));
        }
    } else {
        return gofmt::Errorf("%s has no keys", overrideType(v));
    }
    return std::optional<yaml::Sequence>(std::move(out));
}

// Each entry costs one budget step before it is looked at, and the first malformed entry ends the
// whole conversion. The positions in the messages count from 0.
Result<Value> fromOverrideEntries(const Value& v, overrideBudget& budget) {
    if (!v.IsSequence()) return errors::New("from_entries only supports arrays");
    yaml::Mapping out;
    const yaml::Sequence& items = v.AsSequence();
    for (std::size_t i = 0; i < items.size(); i++) {
        if (Error err = budget.Take(1)) return err;
        const Value& item = items[i];
        if (!isOverrideMap(item)) return gofmt::Errorf("entry %d must be a mapping", i);
        const Value* key = item.Find("key");
        if (key == nullptr) return gofmt::Errorf("entry %d has no key", i);
        const Value* value = item.Find("value");
        if (value == nullptr) return gofmt::Errorf("entry %d has no value", i);
        if (!key->IsString()) return gofmt::Errorf("entry %d key must be a string in override-expr", i);
        // Set is also what map_values uses to overwrite an existing key, so when two entries share
        // a key the later value wins.
        out.Set(key->AsString(), cloneOverrideValue(*value));
    }
    return newOverrideMap(std::move(out), budget);
}

// Every branch pushes to out as its last step before returning success, so a failing call leaves
// out as it was. The values buffer is shared scratch space and has to be cleared before each
// member.
Error overrideStreamFunctionExpr::evalAll(const Value& input, overrideStream& out,
                                          overrideBudget& budget) const {
    if (Error err = budget.Take(1)) return err;
    overrideStream values;
    switch (fn) {
        case S::kMap:
        case S::kFilter: {
            if (args.empty()) return gofmt::Errorf("%s expects an expression", name);
            auto members = overrideCollectionValues(input);
            if (!members) return gofmt::Errorf("%s: %w", name, members.Err());
            // Charged for the whole collection before the first member is evaluated, so a
            // collection too large for the budget fails before its expressions run.
            if (Error err = budget.Take(static_cast<std::int64_t>(members->size()))) return err;
            yaml::Sequence result;
            if (fn == S::kMap) {
                // The arguments form the outer loop, so results are grouped by argument: map(.a;
                // .b) over members p and q gives p.a, q.a, p.b, q.b.
                for (const overrideExprPtr& a : args) {
                    if (Error err = evalOverrideStreamInputs(*a, *members, result, budget)) return err;
                }
            } else {
                for (const Value& m : *members) {
                    values.clear();
                    if (Error err = evalOverrideExpressionList(args, m, values, budget)) return err;
                    // The member itself is kept, not the condition's output, and at most once
                    // however many outputs are truthy.
                    if (anyTruthy(values)) result.push_back(m);
                }
            }
            auto a = newOverrideArray(std::move(result), budget);
            if (!a) return a.Err();
            out.push_back(std::move(*a));
            return Error();
        }
        case S::kAllC:
        case S::kAnyC: {
            if (args.empty()) return gofmt::Errorf("%s expects a condition", name);
            if (!input.IsSequence())
                return gofmt::Errorf("%s only supports arrays, got %s", name, overrideType(input));
            // One loop serves both functions by looking for the first item that disagrees with
            // wantAll. For kAllC a falsy item ends it with false, for kAnyC a truthy item ends it
            // with true. If none is found, wantAll is the answer, so an empty array gives true for
            // kAllC and false for kAnyC.
            const bool wantAll = fn == S::kAllC;
            for (const Value& item : input.AsSequence()) {
                values.clear();
                if (Error err = evalOverrideExpressionList(args, item, values, budget)) return err;
                // An item without outputs counts neither way; this check also keeps front() from
                // being called on an empty buffer.
                if (values.empty()) continue;
                if (overrideTruthy(values.front()) != wantAll) {
                    out.emplace_back(!wantAll);
                    return Error();
                }
            }
            out.emplace_back(wantAll);
            return Error();
        }
        case S::kMapValues: {
            if (args.empty()) return errors::New("map_values expects an expression");
            auto apply = [&](const Value& member, Value& slot) -> Error {
                values.clear();
                if (Error err = evalOverrideExpressionList(args, member, values, budget)) return err;
                // Only the first output is used. With no output the slot keeps the old value it
                // was filled with, so the member stays rather than being removed.
                if (!values.empty()) slot = cloneOverrideValue(values.front());
                return Error();
            };
            if (isOverrideMap(input)) {
                // The loop reads the input's mapping and writes to this copy, so Set never changes
                // the mapping being iterated.
                yaml::Mapping m = input.AsMapping();
                for (const yaml::Mapping::Entry& e : input.AsMapping()) {
                    Value slot = e.value;
                    if (Error err = apply(e.value, slot)) return err;
                    m.Set(e.key.AsString(), std::move(slot));
                }
                auto v = newOverrideMap(std::move(m), budget);
                if (!v) return v.Err();
                out.push_back(std::move(*v));
            } else if (input.IsSequence()) {
                yaml::Sequence items = input.AsSequence();
                for (Value& item : items) {
                    // The slot passed to apply is the array element itself, so the expression gets
                    // a separate copy as its input.
                    const Value member = item;
                    if (Error err = apply(member, item)) return err;
                }
                auto v = newOverrideArray(std::move(items), budget);
                if (!v) return v.Err();
                out.push_back(std::move(*v));
            } else {
                return gofmt::Errorf("map_values only supports arrays and mappings, got %s",
                                     overrideType(input));
            }
            return Error();
        }
        case S::kToEntries: {
            if (!args.empty()) return errors::New("to_entries expects no arguments");
            if (Error err = budget.Take(static_cast<std::int64_t>(input.Size()))) return err;
            auto entries = toOverrideEntries(input);
            if (!entries) return entries.Err();
            // Null input ends here successfully with no output at all.
            if (!entries->has_value()) return Error();
            auto a = newOverrideArray(std::move(**entries), budget);
            if (!a) return a.Err();
            out.push_back(std::move(*a));
            return Error();
        }
        case S::kFromEntries: {
            if (!args.empty()) return errors::New("from_entries expects no arguments");
            auto m = fromOverrideEntries(input, budget);
            if (!m) return m.Err();
            out.push_back(std::move(*m));
            return Error();
        }
        case S::kWithEntries: {
            if (args.empty()) return errors::New("with_entries expects an expression");
            if (!isOverrideMap(input)) {
                return gofmt::Errorf("with_entries only supports mappings, got %s", overrideType(input));
            }
            if (Error err = budget.Take(static_cast<std::int64_t>(input.Size()))) return err;
            auto entries = toOverrideEntries(input);
            if (!entries) return entries.Err();
            yaml::Sequence collected;
            // The double dereference relies on the mapping check above, since toOverrideEntries
            // returns an empty optional only for null. An entry whose expressions yield nothing
            // disappears, and one that yields two values adds two entries.
            for (const Value& e : **entries) {
                if (Error err = evalOverrideExpressionList(args, e, collected, budget)) return err;
            }
            auto list = newOverrideArray(std::move(collected), budget);
            if (!list) return list.Err();
            auto m = fromOverrideEntries(*list, budget);
            if (!m) return m.Err();
            out.push_back(std::move(*m));
            return Error();
        }
    }
    // Every case returns, so this is reached only when fn matches none of them.
    return gofmt::Errorf("unsupported stream function %q", name);
}

}  // namespace core::adapter::provider
