// Runs arbitrary override expressions on a fixed proxy mapping, as statements and as a value
// expression, with a small budget so that each input stays quick.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/engine/adapter/provider/override_expr.h"
#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/common/yaml/yaml.h"

namespace {

const core::yaml::Value& Proxy() {
    static const core::yaml::Value proxy = *core::yaml::Parse(R"(
name: "hk-01"
type: vmess
server: s.example
port: 443
udp: true
ratio: 1.5
alpn: [h2, "http/1.1", 3, null]
ws-opts: {path: /ws, headers: {Host: cdn.example, X-Empty: ""}}
nested: {a: {b: {c: [1, [2, [3]]]}}}
odd: {1: one, true: yes}
)");
    return proxy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace core::adapter::provider;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto e = NewOverrideExpr(text)) {
        overrideBudget budget(100000, 8 << 20);
        core::yaml::Mapping m = Proxy().AsMapping();
        if (!e->Apply(m, budget)) {
            const core::yaml::Value result(m);
            if (result.Depth() > kOverrideMaxValueDepth || result.Nodes() > kOverrideMaxValueNodes + 1)
                std::abort();
            // The writer is slow per node; the bound on nodes is checked above.
            if (result.Nodes() < 4096) (void)overrideYAML(result);
        }
    }
    if (auto v = parseOverrideValueExpr(text)) {
        overrideBudget budget(100000, 8 << 20);
        overrideStream out;
        if (!evalOverrideStream(**v, Proxy(), out, budget)) {
            for (const core::yaml::Value& item : out) (void)overridePrinted(item);
        }
    }
    return 0;
}
