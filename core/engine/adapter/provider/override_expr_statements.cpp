// Statements of override expressions and the path machinery under them: updates along a path,
// deletions, conditional targets. The proxy mapping is changed in place; values below it are
// immutable and rebuilt along the paths that change.

#include <algorithm>

#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/common/gofmt/gofmt.h"

namespace core::adapter::provider {
namespace {

using SegKind = overridePathSegmentKind;

Error notAMapping(const Value& v) {
    return gofmt::Errorf("root expression must produce a mapping, got %s", overrideType(v));
}

// Takes the index as the expression wrote it, so a negative one is reported unconverted.
Error outOfRange(std::int64_t index) { return gofmt::Errorf("array index %d is out of range", index); }

// The position an index names in an array of n elements, or an error for a negative index beyond
// the start. The array may have to grow to reach it.
Result<std::size_t> growIndex(std::int64_t index, std::size_t n) {
    // A negative index counts from the end: with n = 3, -1 becomes 2, while -4 becomes -1 and is
    // refused.
    std::int64_t i = index;
    if (i < 0) i += static_cast<std::int64_t>(n);
    if (i < 0) return outOfRange(index);
    // Refused before the caller resizes the array, so a huge index cannot cause a huge allocation.
    // The cast keeps the value, as i is not negative here.
    if (static_cast<std::uint64_t>(i) >= kOverrideMaxValueNodes) {
        return gofmt::Errorf("value has more than %d nodes", kOverrideMaxValueNodes);
    }
    return static_cast<std::size_t>(i);
}

// Updates the proxy mapping itself along segments, in place; along the empty path, gives the value
// that is to replace the whole mapping instead.
Result<std::optional<Value>> updateRoot(yaml::Mapping& m, const overridePathSegment* seg,
                                        const overridePathSegment* end, const overrideUpdatePlan& plan,
                                        overrideBudget& budget) {
    // The plan's result is handed back unstored because it may not be a mapping; replaceRoot
    // checks that. The other successful ways out return an empty optional, since their work on m
    // is already done.
    if (seg == end) {
        auto r = plan(Value(m), budget);
        if (!r) return r.Err();
        return std::optional<Value>(std::move(*r));
    }
    if (Error err = budget.Take(1)) return err;
    if (seg->kind == SegKind::kField) {
        const Value* old = m.Find(seg->key);
        // A missing key is updated as if it held null, which the recursion can turn into a mapping
        // or an array. The pointer into m is last read here, before Set changes m.
        auto r = updateOverridePath(old ? *old : Value(), seg + 1, end, plan, budget);
        if (!r) return r.Err();
        m.Set(seg->key, std::move(*r));
    } else if (seg->kind == SegKind::kIterate) {
        // The keys are copied first because Set runs on the same mapping during the walk. Find
        // cannot miss below: each key came from m and the loop erases nothing.
        std::vector<std::string> keys;
        for (const yaml::Mapping::Entry& e : m) keys.push_back(e.key.AsString());
        if (Error err = budget.Take(static_cast<std::int64_t>(keys.size()))) return err;
        for (const std::string& key : keys) {
            auto r = updateOverridePath(*m.Find(key), seg + 1, end, plan, budget);
            // Entries set before a failure keep their new values, since m is changed in place.
            if (!r) return r.Err();
            m.Set(key, std::move(*r));
        }
    } else if (seg->kind != SegKind::kIndex) {
        // An index step does not get here: a mapping has no positions, so it is left unchanged
        // without an error, as updateOverridePath does for a value of the wrong type.
        return errors::New("invalid path");
    }
    return std::optional<Value>();
}

// Puts a whole new value in place of the mapping; it must be a mapping.
Error replaceRoot(yaml::Mapping& m, const std::optional<Value>& whole) {
    if (!whole) return Error();
    // Checked before the assignment, so a result of another type leaves the mapping as it was.
    if (!isOverrideMap(*whole)) return notAMapping(*whole);
    replaceOverrideMapping(m, *whole);
    return Error();
}

// What deleting paths (each at segment depth) does to one entry of a mapping.
struct EntryDeletion {
    // Position in the mapping the plan was made from; it holds only as long as no entry of that
    // mapping is erased.
    std::size_t entry;
    bool removed;
    Value value;  // the entry's new value when it is not removed
};

// Only reads the mapping, so that the paths are all judged against the same contents. Records come
// out in ascending entry order, at most one per entry, and deleteOverridePaths relies on both. An
// entry without a record stays as it is.
Error planDeletion(const yaml::Mapping& in, const std::vector<const overridePath*>& paths, std::size_t depth,
                   std::vector<EntryDeletion>& out, overrideBudget& budget) {
    // The full product is charged up front, 500 for 100 entries and 5 paths, even if the inner
    // loop stops early.
    if (Error err = budget.Take(static_cast<std::int64_t>(in.size() * paths.size()))) return err;
    std::vector<const overridePath*> rest;
    for (std::size_t i = 0; i < in.size(); i++) {
        const std::string& key = in[i].key.AsString();
        bool removed = false;
        rest.clear();
        for (const overridePath* p : paths) {
            // A path that has no segment at this depth, such as an empty one at depth 0, deletes
            // nothing.
            if (p->segments.size() <= depth) continue;
            const overridePathSegment& s = p->segments[depth];
            if (s.kind != SegKind::kIterate && !(s.kind == SegKind::kField && s.key == key)) continue;
            if (p->segments.size() == depth + 1) {
                // A path ending here outweighs longer ones through the same entry: given both a
                // and a.b, the whole of a goes and a.b is not followed.
                removed = true;
                break;
            }
            rest.push_back(p);
        }
        if (removed) {
            out.push_back(EntryDeletion{i, true, Value()});
        } else if (!rest.empty()) {
            auto v = deleteOverridePaths(in[i].value, rest, depth + 1, budget);
            if (!v) return v.Err();
            out.push_back(EntryDeletion{i, false, std::move(*v)});
        }
    }
    return Error();
}

}  // namespace

// Each step copies its container, swaps in the updated child and builds a new value on the way
// back, so v itself never changes. Errors from the plan or the budget pass straight up and the
// partial copies are dropped.
Result<Value> updateOverridePath(const Value& v, const overridePathSegment* seg,
                                 const overridePathSegment* end, const overrideUpdatePlan& plan,
                                 overrideBudget& budget) {
    if (seg == end) return plan(v, budget);
    if (Error err = budget.Take(1)) return err;
    switch (seg->kind) {
        case SegKind::kField: {
            // Null may become a mapping here, which is how missing levels of a path come into
            // being. Any other value that is not a mapping is returned unchanged, without an
            // error.
            if (!v.IsNull() && !isOverrideMap(v)) return v;
            yaml::Mapping m = v.AsMapping();
            const Value* old = m.Find(seg->key);
            auto r = updateOverridePath(old ? *old : Value(), seg + 1, end, plan, budget);
            if (!r) return r;
            m.Set(seg->key, std::move(*r));
            return newOverrideMap(std::move(m), budget);
        }
        case SegKind::kIndex: {
            if (!v.IsNull() && !v.IsSequence()) return v;
            yaml::Sequence items = v.AsSequence();
            auto i = growIndex(seg->index, items.size());
            if (!i) return i.Err();
            if (*i >= items.size()) {
                // Charged before the resize, so that a budget error comes ahead of the allocation.
                // Index 5 in an array of 2 adds 4 elements and charges 4 * 32 = 128.
                if (Error err = budget.Take(0, static_cast<std::int64_t>(*i + 1 - items.size()) * 32))
                    return err;
                items.resize(*i + 1);
            }
            auto r = updateOverridePath(items[*i], seg + 1, end, plan, budget);
            if (!r) return r;
            items[*i] = std::move(*r);
            return newOverrideArray(std::move(items), budget);
        }
        case SegKind::kIterate: {
            if (isOverrideMap(v)) {
                yaml::Mapping m = v.AsMapping();
                // Walks the mapping in v while writing to the copy m, so Set cannot disturb the
                // iteration.
                for (const yaml::Mapping::Entry& e : v.AsMapping()) {
                    auto r = updateOverridePath(e.value, seg + 1, end, plan, budget);
                    if (!r) return r;
                    m.Set(e.key.AsString(), std::move(*r));
                }
                return newOverrideMap(std::move(m), budget);
            }
            if (v.IsSequence()) {
                yaml::Sequence items = v.AsSequence();
                for (Value& item : items) {
                    auto r = updateOverridePath(item, seg + 1, end, plan, budget);
                    if (!r) return r;
                    item = std::move(*r);
                }
                return newOverrideArray(std::move(items), budget);
            }
            // Unlike a field or index step, iterating creates nothing: null and scalars stay as
            // they are.
            return v;
        }
    }
    return errors::New("invalid path");
}

// Expects paths whose first depth segments have already led to v. Handling them together keeps
// array positions those of the original: deleting 0 and 1 from [a, b, c] leaves [c], whereas one
// after the other would leave [b].
Result<Value> deleteOverridePaths(const Value& v, const std::vector<const overridePath*>& paths,
                                  std::size_t depth, overrideBudget& budget) {
    if (Error err = budget.Take(1)) return err;
    if (isOverrideMap(v)) {
        std::vector<EntryDeletion> changes;
        if (Error err = planDeletion(v.AsMapping(), paths, depth, changes, budget)) return err;
        if (changes.empty()) return v;
        const yaml::Mapping& in = v.AsMapping();
        yaml::Mapping out;
        // One forward pass is enough to merge, because the changes are in ascending entry order;
        // the order of the surviving entries is kept.
        auto next = changes.begin();
        for (std::size_t i = 0; i < in.size(); i++) {
            if (next != changes.end() && next->entry == i) {
                if (!next->removed) out.Append(in[i].key, std::move(next->value));
                ++next;
            } else {
                out.Append(in[i].key, in[i].value);
            }
        }
        return newOverrideMap(std::move(out), budget);
    }
    if (!v.IsSequence()) return v;
    const yaml::Sequence& items = v.AsSequence();
    const auto n = static_cast<std::int64_t>(items.size());
    if (Error err = budget.Take(n * static_cast<std::int64_t>(paths.size()))) return err;
    std::vector<bool> removed(items.size());
    std::vector<std::vector<const overridePath*>> rest(items.size());
    // Notes what path p does to element i: remove it, or go on into it. An element can get both
    // marks, and the output loop tests removal first.
    auto select = [&](std::size_t i, const overridePath* p) {
        if (p->segments.size() == depth + 1) {
            removed[i] = true;
        } else {
            rest[i].push_back(p);
        }
    };
    for (const overridePath* p : paths) {
        if (p->segments.size() <= depth) continue;
        const overridePathSegment& s = p->segments[depth];
        if (s.kind == SegKind::kIndex) {
            // With n = 3, -1 and 2 mark the same element, which is harmless as a flag is just set
            // twice. An index outside the array is ignored, where an update would grow the array
            // or fail.
            std::int64_t i = s.index < 0 ? s.index + n : s.index;
            if (i >= 0 && i < n) select(static_cast<std::size_t>(i), p);
        } else if (s.kind == SegKind::kIterate) {
            for (std::size_t i = 0; i < items.size(); i++) select(i, p);
        }
    }
    yaml::Sequence out;
    for (std::size_t i = 0; i < items.size(); i++) {
        if (removed[i]) continue;
        if (rest[i].empty()) {
            out.push_back(items[i]);
            continue;
        }
        auto item = deleteOverridePaths(items[i], rest[i], depth + 1, budget);
        if (!item) return item;
        out.push_back(std::move(*item));
    }
    return newOverrideArray(std::move(out), budget);
}

// The value must hold a mapping; replaceRoot and overrideFilterStatement::apply check that before
// they call.
void replaceOverrideMapping(yaml::Mapping& mapping, const Value& newMapping) {
    mapping = newMapping.AsMapping();
}

// Walks depth first and adds one selection, a value with its path, for each place the segments
// reach. Iterate steps are replaced by the keys or positions found, so a path in out leads to one
// place. On an error, out may already hold some selections.
Error expandOverrideTargetPath(const Value& v, std::vector<overridePathSegment>& pathSoFar,
                               const overridePathSegment* seg, const overridePathSegment* end,
                               std::vector<overrideTargetSelection>& out, overrideBudget& budget) {
    if (Error err = budget.Take(1)) return err;
    if (seg == end) {
        out.push_back(overrideTargetSelection{v, pathSoFar});
        return Error();
    }
    // The step is popped even after an error, so sibling branches start from the same prefix.
    auto descend = [&](const Value& next, overridePathSegment step) -> Error {
        pathSoFar.push_back(std::move(step));
        Error err = expandOverrideTargetPath(next, pathSoFar, seg + 1, end, out, budget);
        pathSoFar.pop_back();
        return err;
    };
    switch (seg->kind) {
        case SegKind::kField: {
            // Null is followed rather than dropped, so a place that does not exist yet can still
            // be selected and then created by the update.
            if (v.IsNull()) return descend(Value(), *seg);
            if (!isOverrideMap(v)) return Error();
            const Value* next = v.Find(seg->key);
            return descend(next ? *next : Value(), *seg);
        }
        case SegKind::kIndex: {
            if (v.IsNull()) return descend(Value(), *seg);
            if (!v.IsSequence()) return Error();
            const auto n = static_cast<std::int64_t>(v.Size());
            std::int64_t i = seg->index < 0 ? seg->index + n : seg->index;
            // A negative index beyond the start selects nothing here, while growIndex reports it
            // as an error.
            if (i < 0) return Error();
            overridePathSegment step = *seg;
            // Stores the position counted from the start: -1 in an array of 3 becomes 2. It goes
            // on naming that element even if an earlier selection's update makes the array longer.
            step.index = i;
            return descend(i < n ? v.AsSequence()[static_cast<std::size_t>(i)] : Value(), step);
        }
        case SegKind::kIterate: {
            if (Error err = budget.Take(static_cast<std::int64_t>(v.Size()))) return err;
            if (isOverrideMap(v)) {
                for (const yaml::Mapping::Entry* e : sortedOverrideEntries(v.AsMapping())) {
                    overridePathSegment step;
                    // Only the key is set, so this relies on a new segment's default kind being a
                    // field step.
                    step.key = e->key.AsString();
                    if (Error err = descend(e->value, std::move(step))) return err;
                }
            } else if (v.IsSequence()) {
                const yaml::Sequence& items = v.AsSequence();
                for (std::size_t i = 0; i < items.size(); i++) {
                    overridePathSegment step;
                    step.kind = SegKind::kIndex;
                    step.index = static_cast<std::int64_t>(i);
                    if (Error err = descend(items[i], std::move(step))) return err;
                }
            }
            return Error();
        }
    }
    return errors::New("invalid path");
}

// Carries a list of selections through the stages: a path stage replaces each by the places it
// leads to, a condition stage keeps or drops it. If list holds two items and the condition is true
// only for the second, stages for list, iterate and that condition leave one selection with the
// path list, 1.
Result<std::vector<overrideTargetSelection>> overrideAssignmentTarget::resolve(const Value& root,
                                                                               overrideBudget& budget) const {
    std::vector<overrideTargetSelection> selections{overrideTargetSelection{root, {}}};
    std::vector<overrideTargetSelection> next;
    overrideStream values;
    for (const overrideTargetStage& stage : stages) {
        next.clear();
        for (overrideTargetSelection& s : selections) {
            if (stage.path) {
                const auto& segs = stage.path->segments;
                if (Error err = expandOverrideTargetPath(s.value, s.path, segs.data(),
                                                         segs.data() + segs.size(), next, budget))
                    return err;
                continue;
            }
            bool keep = false;
            if (stage.condition->singleValued) {
                overrideSingle v;
                if (Error err = evalOverrideSingle(*stage.condition, s.value, v, budget)) return err;
                // An expression that gives no result counts as false and drops the selection.
                keep = v && overrideTruthy(*v);
            } else {
                // The buffer is shared by all selections, so it is emptied to make the decision
                // depend on this one alone. One truthy result is enough; an empty stream drops the
                // selection.
                values.clear();
                if (Error err = evalOverrideStream(*stage.condition, s.value, values, budget)) return err;
                keep = std::any_of(values.begin(), values.end(), overrideTruthy);
            }
            if (keep) next.push_back(std::move(s));
        }
        // The old list, whose kept items may have been moved from, becomes next and is cleared
        // before it is used again.
        selections.swap(next);
    }
    return selections;
}

Error overrideFilterStatement::apply(yaml::Mapping& mapping, overrideBudget& budget) const {
    overrideSingle v;
    // The expression works on a value made from the mapping, and the result is checked before it
    // is stored, so an error leaves the mapping untouched.
    if (Error err = evalOverrideSingle(*expression, Value(mapping), v, budget)) return err;
    if (!v) return errors::New("filter expression produced no result; a mapping is required");
    if (!isOverrideMap(*v))
        return gofmt::Errorf("filter expression must produce a mapping, got %s", overrideType(*v));
    replaceOverrideMapping(mapping, *v);
    return Error();
}

Error overrideAssignStatement::apply(yaml::Mapping& mapping, overrideBudget& budget) const {
    // The whole mapping as a value costs a copy of its entries; a value that does not read its
    // input needs none.
    const bool needsRoot = target || (op != overrideTokenKind::kUpdateAssign && !value->constant);
    // When the root is not needed, Prepare gets an empty value in its place, so it must not depend
    // on root in those cases.
    const Value root = needsRoot ? Value(mapping) : Value();
    overrideUpdatePlan plan;
    // Prepared once, before the first write, so the same plan serves every selection below.
    if (Error err = plan.Prepare(root, *value, op, budget)) return err;
    if (plan.Skip()) return Error();
    if (!target) {
        const overridePathSegment* begin = path.segments.data();
        auto whole = updateRoot(mapping, begin, begin + path.segments.size(), plan, budget);
        if (!whole) return gofmt::Errorf("update %s: %w", path.String(), whole.Err());
        return replaceRoot(mapping, *whole);
    }
    // All selections are found before the first write, so an update cannot change what the
    // conditions see.
    auto selections = target->resolve(root, budget);
    if (!selections) return selections.Err();
    for (const overrideTargetSelection& s : *selections) {
        const overridePathSegment* begin = s.path.data();
        // Starts from the current mapping, not from the value stored in the selection, so
        // overlapping selections build on each other's writes.
        auto whole = updateRoot(mapping, begin, begin + s.path.size(), plan, budget);
        if (!whole) return gofmt::Errorf("update selected path: %w", whole.Err());
        if (Error err = replaceRoot(mapping, *whole)) return err;
    }
    return Error();
}

Error overrideDeleteStatement::apply(yaml::Mapping& mapping, overrideBudget& budget) const {
    std::vector<const overridePath*> list;
    for (const overridePath& p : paths) list.push_back(&p);
    std::vector<EntryDeletion> changes;
    // A failure here leaves the mapping untouched, as nothing is written until the plan is
    // complete.
    if (Error err = planDeletion(mapping, list, 0, changes, budget)) return err;
    // Values first, while the positions still hold; then the removals, by key.
    std::vector<std::string> removed;
    for (EntryDeletion& c : changes) {
        const std::string key = mapping[c.entry].key.AsString();
        if (c.removed) {
            removed.push_back(key);
        } else {
            mapping.Set(key, std::move(c.value));
        }
    }
    // Erasing by position would go wrong after the first removal: once entry 0 is gone, the former
    // entry 1 is at 0.
    for (const std::string& key : removed) mapping.Erase(key);
    return Error();
}

}  // namespace core::adapter::provider
