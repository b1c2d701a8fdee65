// Parses arbitrary text as an override expression and as a single value expression.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/engine/adapter/provider/override_expr.h"
#include "core/engine/adapter/provider/override_expr_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace core::adapter::provider;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto e = NewOverrideExpr(text);
    if (e && (e->String() != text || e->statements().empty())) std::abort();
    (void)parseOverrideValueExpr(text);
    return 0;
}
