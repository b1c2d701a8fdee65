#include "app/providers/kinds.h"

#include "app/common/log.h"

namespace app::providers::detail {

common::Json IntegersAsText(common::Json v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return common::Json(v.dump());
    if (v.is_array() || v.is_object()) {
        for (auto& x : v) x = IntegersAsText(std::move(x));
    }
    return v;
}

std::string compactErrorText(std::exception_ptr e) { return common::compactError(e); }

}  // namespace app::providers::detail
