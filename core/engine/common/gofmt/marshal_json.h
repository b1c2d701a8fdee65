#pragma once

// Go's json.Marshal for documents built with nlohmann json: compact, Go's string escaping and
// number forms, object keys in the stored order (nlohmann::json keeps them sorted, as Go does for
// maps). Binary values become base64 strings, like Go's []byte. NaN and infinities fail with
// "json: unsupported value: NaN" as in Go.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/common/errors/errors.h"

namespace core::gofmt {

Result<std::string> MarshalJSON(const nlohmann::ordered_json& v);
Result<std::string> MarshalJSON(const nlohmann::json& v);

}  // namespace core::gofmt
