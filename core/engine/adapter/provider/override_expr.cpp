#include "core/engine/adapter/provider/override_expr.h"

#include <algorithm>

#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/common/gofmt/gofmt.h"

namespace core::adapter::provider {
namespace {

// The proxy mapping is one from text keys; a key that a document wrote as another scalar (1: x)
// is taken by its text.
void textKeys(yaml::Mapping& mapping) {
    bool allText = true;
    for (const yaml::Mapping::Entry& e : mapping) allText = allText && e.key.IsString();
    if (allText) return;
    yaml::Mapping out;
    for (const yaml::Mapping::Entry& e : mapping) {
        std::string_view text;
        if (yaml::KeyText(e.key, &text)) out.Append(Value(text), e.value);
    }
    mapping = std::move(out);
}

// Values are bounded as they are built, but the proxy mapping gathers many of them: bound it too,
// for whatever walks it next.
Error checkSize(const yaml::Mapping& mapping) {
    std::uint64_t nodes = 1;
    int depth = 0;
    for (const yaml::Mapping::Entry& e : mapping) {
        nodes += 1 + e.value.Nodes();
        depth = std::max(depth, e.value.Depth());
    }
    if (depth + 1 > kOverrideMaxValueDepth) {
        return gofmt::Errorf("value nests deeper than %d levels", kOverrideMaxValueDepth);
    }
    if (nodes > kOverrideMaxValueNodes)
        return gofmt::Errorf("value has more than %d nodes", kOverrideMaxValueNodes);
    return Error();
}

}  // namespace

Error overrideBudget::Exhausted() const {
    if (stepsLeft_ < 0) return gofmt::Errorf("evaluation exceeded its budget of %d steps", steps_);
    return gofmt::Errorf("evaluation exceeded its budget of %d bytes", bytes_);
}

Error OverrideExpr::Apply(yaml::Mapping& mapping) const {
    overrideBudget budget = overrideBudget::ForMapping();
    return Apply(mapping, budget);
}

Error OverrideExpr::Apply(yaml::Mapping& mapping, overrideBudget& budget) const {
    textKeys(mapping);
    for (const auto& statement : statements()) {
        if (Error err = statement->apply(mapping, budget)) return err;
        if (Error err = checkSize(mapping)) return err;
    }
    return Error();
}

}  // namespace core::adapter::provider
