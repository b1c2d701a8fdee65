#include "core/engine/constant/proxy.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/time.h"

namespace core::constant {

void to_json(nlohmann::ordered_json& j, const DelayHistory& h) {
    // Go writes a time in its own zone, local for a measurement, with the fraction's zeros trimmed.
    j = nlohmann::ordered_json{{"time", gofmt::FormatRFC3339Nano(h.Time, gofmt::Zone::Local())}, {"delay", h.Delay}};
}

void to_json(nlohmann::ordered_json& j, const ProxyState& s) {
    j = nlohmann::ordered_json::object();
    j["alive"] = s.Alive;
    j["history"] = nlohmann::ordered_json::array();
    for (const auto& h : s.History) j["history"].push_back(h);
}

}  // namespace core::constant
