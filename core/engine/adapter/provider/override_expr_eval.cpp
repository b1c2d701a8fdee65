// Evaluation of override expression trees: streams, single values and each value node.

#include <algorithm>

#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/common/gofmt/gofmt.h"

namespace core::adapter::provider {

// Adds results to the end of out and does not clear it, so a caller can gather several expressions
// in one stream, as overrideArrayExpr does. A plain node gives one value or none, and none adds
// nothing.
Error evalOverrideStream(const overrideValueExpr& e, const Value& input, overrideStream& out,
                         overrideBudget& budget) {
    if (const overrideStreamValueExpr* s = e.asStream()) return s->evalAll(input, out, budget);
    overrideSingle v;
    if (Error err = e.eval(input, v, budget)) return err;
    if (v) out.push_back(std::move(*v));
    return Error();
}

// A plain node is asked directly. A stream node marked singleValued takes its own evalOne, which
// needs no stream buffer; other stream nodes are collected and counted first.
Error evalOverrideSingle(const overrideValueExpr& e, const Value& input, overrideSingle& out,
                         overrideBudget& budget) {
    const overrideStreamValueExpr* s = e.asStream();
    if (s == nullptr) return e.eval(input, out, budget);
    if (s->singleValued) return s->evalOne(input, out, budget);
    // The qualified name bypasses the virtual override on purpose. overridePathExpr::evalOne, for
    // instance, has no branch for `[]` and would treat that segment as an index.
    return s->overrideStreamValueExpr::evalOne(input, out, budget);
}

Error overrideStreamValueExpr::evalOne(const Value& input, overrideSingle& out,
                                       overrideBudget& budget) const {
    overrideStream values;
    if (Error err = evalAll(input, values, budget)) return err;
    // Several results are an error, not a silent choice of the first: `.a = (1, 2)` fails with
    // "expression produced 2 results".
    if (values.size() > 1) {
        return gofmt::Errorf("expression produced %d results; collect them with [...]", values.size());
    }
    if (values.empty()) {
        // out may still hold an older value, since overridePipelineExpr::evalOne reuses its two
        // slots. Without the reset that value would pass for this node's result.
        out.reset();
    } else {
        out = std::move(values[0]);
    }
    return Error();
}

// Relies on asStream() being non-null for this node. If it were null, evalOverrideSingle would
// call eval again and the two would recurse without end.
Error overrideStreamValueExpr::eval(const Value& input, overrideSingle& out, overrideBudget& budget) const {
    return evalOverrideSingle(*this, input, out, budget);
}

// A batch node receives the whole input list because that decides the order of its output; other
// nodes run once per input. With inputs {a: 1, b: 2} and {a: 3, b: 4}, `(.a, .b)` gives 1, 3, 2, 4
// and not 1, 2, 3, 4.
Error evalOverrideStreamInputs(const overrideValueExpr& e, const overrideStream& inputs, overrideStream& out,
                               overrideBudget& budget) {
    if (const overrideStreamValueExpr* s = e.asStream()) {
        if (const overrideBatchStreamValueExpr* b = s->asBatch())
            return b->evalAllInputs(inputs, out, budget);
    }
    for (const Value& input : inputs) {
        if (Error err = evalOverrideStream(e, input, out, budget)) return err;
    }
    return Error();
}

// Each stage reads current and writes next, and the two swap between stages. The last stage writes
// to out directly.
Error overridePipelineExpr::evalAll(const Value& input, overrideStream& out, overrideBudget& budget) const {
    overrideStream current{input}, next;
    for (std::size_t i = 0; i < stages.size(); i++) {
        if (Error err = budget.Take(1)) return err;
        // With no values left the later stages are not run, so an error they would raise does not
        // appear.
        if (current.empty()) break;
        // Intermediate results must stay out of out, which may already hold values of the caller.
        overrideStream& target = i + 1 == stages.size() ? out : next;
        if (Error err = evalOverrideStreamInputs(*stages[i], current, target, budget)) return err;
        if (i + 1 < stages.size()) {
            current.swap(next);
            // Stages append, so values left from the stage before would otherwise be fed into a
            // later one.
            next.clear();
        }
    }
    return Error();
}

// The one-value form of the pipeline: an empty result at some stage ends the run and becomes the
// result.
Error overridePipelineExpr::evalOne(const Value& input, overrideSingle& out, overrideBudget& budget) const {
    overrideSingle current = input, next;
    for (const overrideExprPtr& stage : stages) {
        if (Error err = budget.Take(1)) return err;
        if (!current) break;
        if (Error err = evalOverrideSingle(*stage, *current, next, budget)) return err;
        // After the swap next holds the older value, so evalOverrideSingle has to set or reset its
        // output on success, as the evalOne methods here do.
        current.swap(next);
    }
    out = std::move(current);
    return Error();
}

Error overrideUnionExpr::evalAll(const Value& input, overrideStream& out, overrideBudget& budget) const {
    return evalAllInputs(overrideStream{input}, out, budget);
}

// The outer loop goes over the union's values and the inner one over the inputs, which gives the
// grouped order described at evalOverrideStreamInputs. The node costs one step, however many
// inputs it gets.
Error overrideUnionExpr::evalAllInputs(const overrideStream& inputs, overrideStream& out,
                                       overrideBudget& budget) const {
    if (Error err = budget.Take(1)) return err;
    for (const overrideExprPtr& v : values) {
        if (Error err = evalOverrideStreamInputs(*v, inputs, out, budget)) return err;
    }
    return Error();
}

Error overrideLiteralExpr::eval(const Value&, overrideSingle& out, overrideBudget& budget) const {
    if (Error err = budget.Take(1)) return err;
    // The tree is shared by copies of the expression and run on many mappings, so a clone is given
    // out and not the literal held in the tree.
    out = cloneOverrideValue(value);
    return Error();
}

// Builds the text part by part. Literals are copied, and each interpolation contributes its first
// value.
Error overrideStringExpr::eval(const Value& input, overrideSingle& out, overrideBudget& budget) const {
    if (Error err = budget.Take(1)) return err;
    std::string text;
    overrideStream values;
    for (const overrideStringPart& part : parts) {
        if (!part.expression) {
            text += part.literal;
            continue;
        }
        overrideSingle first;
        if (part.expression->singleValued) {
            if (Error err = evalOverrideSingle(*part.expression, input, first, budget)) return err;
        } else {
            // The whole stream is evaluated although only its first value is used, so an error in
            // a later value still fails the string. With l = [1, 2], `"a\(.l[])b"` gives a1b.
            values.clear();
            if (Error err = evalOverrideStream(*part.expression, input, values, budget)) return err;
            if (!values.empty()) first = std::move(values.front());
        }
        // No value adds nothing, while null is a value and is printed: `"a\(.l[])b"` gives ab on
        // an empty mapping, but `"a\(.n)b"` gives anullb.
        if (!first) continue;
        const Value& v = *first;
        if (v.IsString()) {
            text += v.AsString();
        } else if (isOverrideScalar(v)) {
            text += overridePrinted(v);
        } else {
            // The steps are taken before the collection is written, so a spent budget stops the
            // work before it is done.
            if (Error err = budget.Take(overrideYAMLSteps(v))) return err;
            text += overrideYAML(v);
        }
    }
    auto s = newOverrideString(std::move(text), budget);
    if (!s) return s.Err();
    out = std::move(*s);
    return Error();
}

// Follows the segments in a loop and recurses only at `[]`, once per element, with the segments
// after it. A path that cannot be followed gives one null, not an empty stream.
Error lookupOverridePathStream(const Value& v, const overridePathSegment* seg, const overridePathSegment* end,
                               overrideStream& out, overrideBudget& budget) {
    static const Value kNull;
    const Value* current = &v;
    for (; seg != end; ++seg) {
        if (Error err = budget.Take(1)) return err;
        switch (seg->kind) {
            case overridePathSegmentKind::kField: {
                if (!isOverrideMap(*current)) {
                    out.emplace_back();
                    return Error();
                }
                const Value* next = current->Find(seg->key);
                // A missing key goes on as null instead of returning, so that a following `[]`
                // finds nothing to visit: `.missing[]` is empty, while `.missing` is null.
                current = next ? next : &kNull;
                break;
            }
            case overridePathSegmentKind::kIndex: {
                if (!current->IsSequence()) {
                    out.emplace_back();
                    return Error();
                }
                const yaml::Sequence& seq = current->AsSequence();
                std::int64_t i = seg->index;
                // Negative indexes count from the end: with 3 elements, -1 becomes 2, and -4
                // becomes -1, which is out of range and gives null.
                if (i < 0) i += static_cast<std::int64_t>(seq.size());
                if (i < 0 || i >= static_cast<std::int64_t>(seq.size())) {
                    out.emplace_back();
                    return Error();
                }
                current = &seq[static_cast<std::size_t>(i)];
                break;
            }
            case overridePathSegmentKind::kIterate: {
                if (Error err = budget.Take(static_cast<std::int64_t>(current->Size()))) return err;
                if (isOverrideMap(*current)) {
                    // Mapping values come in key order, not document order: `.[]` on {b: 2, a: 1}
                    // gives 1, 2.
                    for (const yaml::Mapping::Entry* e : sortedOverrideEntries(current->AsMapping())) {
                        if (Error err = lookupOverridePathStream(e->value, seg + 1, end, out, budget))
                            return err;
                    }
                } else if (current->IsSequence()) {
                    for (const Value& item : current->AsSequence()) {
                        if (Error err = lookupOverridePathStream(item, seg + 1, end, out, budget)) return err;
                    }
                }
                // The recursion has already handled the remaining segments. A scalar or null
                // reaches this point with nothing added.
                return Error();
            }
            default:
                return errors::New("invalid path");
        }
    }
    out.push_back(*current);
    return Error();
}

// The form for paths without `[]`, since every segment that is not a field is taken as an index.
// evalOverrideSingle comes here only when singleValued is set.
Error overridePathExpr::evalOne(const Value& input, overrideSingle& out, overrideBudget& budget) const {
    static const Value kNull;
    const Value* current = &input;
    for (const overridePathSegment& seg : path.segments) {
        if (Error err = budget.Take(1)) return err;
        if (seg.kind == overridePathSegmentKind::kField) {
            if (!isOverrideMap(*current)) {
                current = &kNull;
                break;
            }
            const Value* next = current->Find(seg.key);
            current = next ? next : &kNull;
        } else {
            const yaml::Sequence& seq = current->AsSequence();
            std::int64_t i = seg.index;
            if (i < 0) i += static_cast<std::int64_t>(seq.size());
            if (!current->IsSequence() || i < 0 || i >= static_cast<std::int64_t>(seq.size())) {
                current = &kNull;
                break;
            }
            current = &seq[static_cast<std::size_t>(i)];
        }
    }
    out = *current;
    return Error();
}

Error overridePathExpr::evalAll(const Value& input, overrideStream& out, overrideBudget& budget) const {
    return lookupOverridePathStream(input, path.segments.data(), path.segments.data() + path.segments.size(),
                                    out, budget);
}

// All values share one item list, so streams are joined: with l = [1, 2], `[.l[], .l[]]` gives [1,
// 2, 1, 2]. An empty stream adds no item.
Error overrideArrayExpr::eval(const Value& input, overrideSingle& out, overrideBudget& budget) const {
    if (Error err = budget.Take(1)) return err;
    overrideStream items;
    for (const overrideExprPtr& v : values) {
        if (Error err = evalOverrideStream(*v, input, items, budget)) return err;
    }
    auto a = newOverrideArray(std::move(items), budget);
    if (!a) return a.Err();
    out = std::move(*a);
    return Error();
}

Error overrideMapExpr::eval(const Value& input, overrideSingle& out, overrideBudget& budget) const {
    if (Error err = budget.Take(1)) return err;
    yaml::Mapping m;
    overrideStream values;
    for (const overrideMapEntry& e : entries) {
        values.clear();
        if (Error err = evalOverrideStream(*e.value, input, values, budget)) return err;
        // The last value of a stream wins and an empty stream leaves the key out: `{"y": (1, 2),
        // "z": .l[]}` gives {y: 2} when there is no l. A repeated key is set again, so its later
        // entry wins.
        if (!values.empty()) m.Set(e.key, std::move(values.back()));
    }
    auto v = newOverrideMap(std::move(m), budget);
    if (!v) return v.Err();
    out = std::move(*v);
    return Error();
}

// Evaluates the right side once, against the root, before any location changes; for `|=` it waits
// and runs on each location's own value. The plan keeps a pointer to value, which must outlive it.
Error overrideUpdatePlan::Prepare(const Value& root, const overrideValueExpr& value, overrideTokenKind op,
                                  overrideBudget& budget) {
    value_ = &value;
    op_ = op;
    skip_ = false;
    if (op == overrideTokenKind::kUpdateAssign) return Error();
    if (Error err = evalOverrideSingle(value, root, right_, budget)) return err;
    skip_ = !right_.has_value();
    return Error();
}

// Gives the new value of one location. It must not be called when Skip() is true, because right_
// is then empty and is read here unchecked.
Result<Value> overrideUpdatePlan::operator()(const Value& current, overrideBudget& budget) const {
    switch (op_) {
        case overrideTokenKind::kAssign:
            return cloneOverrideValue(*right_);
        case overrideTokenKind::kUpdateAssign: {
            overrideSingle v;
            if (Error err = evalOverrideSingle(*value_, current, v, budget)) return err;
            // An empty result of `|=` keeps the current value.
            return v ? std::move(*v) : current;
        }
        case overrideTokenKind::kAddAssign:
            // The current value is the left operand, which matters for null: null + 5 is 5, but 5
            // + null is an error.
            return evaluateOverrideBinary("+", current, *right_, budget);
        case overrideTokenKind::kSubtractAssign:
            return evaluateOverrideBinary("-", current, *right_, budget);
        // Any remaining kind is treated as multiplication, so a new update operator needs its own
        // case above.
        default:
            return evaluateOverrideBinary("*", current, *right_, budget);
    }
}

// Edits a copy and returns it, so the input stays as it was: `[(.a = 5), .]` on {a: 1} gives {a:
// 5} and then {a: 1}.
Error overrideValueUpdateExpr::eval(const Value& input, overrideSingle& out, overrideBudget& budget) const {
    if (Error err = budget.Take(1)) return err;
    const Value copy = cloneOverrideValue(input);
    overrideUpdatePlan plan;
    if (Error err = plan.Prepare(copy, *value, op, budget)) return err;
    if (plan.Skip()) {
        out = copy;
        return Error();
    }
    const overridePathSegment* begin = path.segments.data();
    auto r = updateOverridePath(copy, begin, begin + path.segments.size(), plan, budget);
    if (!r) return gofmt::Errorf("update %s: %w", path.String(), r.Err());
    out = std::move(*r);
    return Error();
}

Error overrideBinaryExpr::evalAll(const Value& input, overrideStream& out, overrideBudget& budget) const {
    if (Error err = budget.Take(1)) return err;
    overrideStream lefts;
    if (Error err = evalOverrideStream(*left, input, lefts, budget)) return err;
    // The right side runs only where it is needed: once for an empty left, and once for each left
    // value that is not truthy. `(null, 1) // 5` gives 5, 1.
    if (op == "//") {
        if (lefts.empty()) return evalOverrideStream(*right, input, out, budget);
        for (Value& l : lefts) {
            if (overrideTruthy(l)) {
                out.push_back(std::move(l));
            } else if (Error err = evalOverrideStream(*right, input, out, budget)) {
                return err;
            }
        }
        return Error();
    }
    const bool isAnd = op == "and", isOr = op == "or";
    if (isAnd || isOr) {
        // True when every left value settles the result alone, so the right side is not evaluated.
        // It also holds for an empty left, which then gives an empty stream.
        const bool decided = std::all_of(lefts.begin(), lefts.end(),
                                         [&](const Value& l) { return overrideTruthy(l) == isOr; });
        if (decided) {
            for (std::size_t i = 0; i < lefts.size(); i++) out.emplace_back(isOr);
            return Error();
        }
    }
    overrideStream rights;
    if (Error err = evalOverrideStream(*right, input, rights, budget)) return err;
    // Paid in full before the loops, since the number of pairs can far exceed the size of either
    // side.
    if (Error err = budget.Take(static_cast<std::int64_t>(lefts.size() * rights.size()))) return err;
    for (const Value& l : lefts) {
        // A left value that settles the result adds one value, not one per right value: `(true,
        // false) and (true, false)` gives true, false, false.
        if ((isAnd && !overrideTruthy(l)) || (isOr && overrideTruthy(l))) {
            out.emplace_back(isOr);
            continue;
        }
        // The left side varies slowest: `(1, 2) + (10, 20)` gives 11, 21, 12, 22.
        for (const Value& r : rights) {
            auto v = evaluateOverrideBinary(op, l, r, budget);
            if (!v) return v.Err();
            out.push_back(std::move(*v));
        }
    }
    return Error();
}

Error overrideBinaryExpr::evalOne(const Value& input, overrideSingle& out, overrideBudget& budget) const {
    if (Error err = budget.Take(1)) return err;
    overrideSingle l, r;
    if (Error err = evalOverrideSingle(*left, input, l, budget)) return err;
    if (op == "//") {
        if (l && overrideTruthy(*l)) {
            out = std::move(l);
            return Error();
        }
        return evalOverrideSingle(*right, input, out, budget);
    }
    const bool isAnd = op == "and", isOr = op == "or";
    if (isAnd || isOr) {
        // An empty left ends `and` and `or` before the right side runs. The other operators
        // evaluate the right side first, so its error shows even when the left is empty.
        if (!l) {
            out.reset();
            return Error();
        }
        if (overrideTruthy(*l) == isOr) {
            out = Value(isOr);
            return Error();
        }
    }
    if (Error err = evalOverrideSingle(*right, input, r, budget)) return err;
    if (!l || !r) {
        out.reset();
        return Error();
    }
    auto v = evaluateOverrideBinary(op, *l, *r, budget);
    if (!v) return v.Err();
    out = std::move(*v);
    return Error();
}

// Writes a path for error messages, such as `.alpn[-5]` or `.a[].x`. The leading dot is already
// there, so a field adds one only after the first segment.
std::string overridePath::String() const {
    std::string s = ".";
    for (std::size_t i = 0; i < segments.size(); i++) {
        const overridePathSegment& seg = segments[i];
        switch (seg.kind) {
            case overridePathSegmentKind::kField:
                if (i > 0) s += '.';
                s += seg.key;
                break;
            case overridePathSegmentKind::kIndex:
                s += '[' + std::to_string(seg.index) + ']';
                break;
            case overridePathSegmentKind::kIterate:
                s += "[]";
                break;
        }
    }
    return s;
}

}  // namespace core::adapter::provider
