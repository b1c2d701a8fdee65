/*
 * Holds the non-template helpers of the JSON form and the shared binding instantiations.
 */
#include "app/providers/kinds.h"

#include "app/common/log.h"

namespace app::providers::detail {

// {"id": 5, "x": [1.5, 7]} becomes {"id": "5", "x": [1.5, "7"]}; other values pass unchanged.
common::Json IntegersAsText(common::Json v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return common::Json(v.dump());
    if (v.is_array() || v.is_object()) {
        for (auto& x : v) x = IntegersAsText(std::move(x));
    }
    return v;
}

std::string compactErrorText(std::exception_ptr e) { return common::compactError(e); }

}  // namespace app::providers::detail

namespace app::providers {

template ZV_BIND_FUNCTION(bool);
template ZV_BIND_FUNCTION(double);
template ZV_BIND_FUNCTION_FAMILY(bool);

}  // namespace app::providers
