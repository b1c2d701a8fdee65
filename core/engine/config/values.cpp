#include "core/engine/config/values.h"

namespace core::config {

std::string defaultText(const yaml::Value& v) {
    if (v.IsSequence()) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.Size(); ++i) {
            if (i) out += ' ';
            out += defaultText(v.AsSequence()[i]);
        }
        return out + "]";
    }
    if (v.IsMapping()) {
        std::string out = "map[";
        bool first = true;
        for (const yaml::Mapping::Entry& e : v.AsMapping()) {
            if (!first) out += ' ';
            first = false;
            out += defaultText(e.key) + ":" + defaultText(e.value);
        }
        return out + "]";
    }
    if (v.IsNull()) return "<nil>";
    return v.Text();
}

Result<std::vector<std::string>> toStringSlice(const yaml::Value& v) {
    if (v.IsString()) return std::vector<std::string>{v.AsString()};
    if (v.IsSequence()) {
        std::vector<std::string> out;
        out.reserve(v.Size());
        for (const yaml::Value& e : v.AsSequence()) out.push_back(defaultText(e));
        return out;
    }
    return errors::New("value format error, must be string or array");
}

const std::vector<std::string>& orEmpty(const List<std::string>& l) {
    static const std::vector<std::string> empty;
    return l ? *l : empty;
}

}  // namespace core::config
