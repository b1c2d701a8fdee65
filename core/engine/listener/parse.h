#pragma once

// Turns one entry of the configuration's `listeners` section into a ready, not yet started inbound.

#include "core/engine/common/yaml/yaml.h"
#include "core/engine/constant/listener.h"

namespace core::listener {

// "missing type"
extern const Error ErrMissingType;

// Picks the kind by `type`, sets the kind's defaults, decodes the mapping into its option record
// and builds the inbound. Unknown kinds give "unsupport proxy type: %s"; kinds whose server this
// build lacks give "inbound type %s is not available yet".
Result<constant::InboundListenerPtr> ParseListener(const yaml::Mapping& mapping);

}  // namespace core::listener
