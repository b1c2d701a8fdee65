#pragma once

// JSON forms of the log types: a level is its word, an event is {"LogLevel":"<word>","Payload":"<message>"}
// in that order. Emit them with gofmt::MarshalJSON for Go's escaping.

#include <nlohmann/json.hpp>

#include "core/engine/log/log.h"

namespace core::log {

template <class BasicJson>
void to_json(BasicJson& j, const LogLevel& level) {
    j = MarshalText(level);
}

template <class BasicJson>
void to_json(BasicJson& j, const Event& e) {
    j = BasicJson::object();
    j["LogLevel"] = MarshalText(e.LogLevel);
    j["Payload"] = e.Payload;
}

}  // namespace core::log
