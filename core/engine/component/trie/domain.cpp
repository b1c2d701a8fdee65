#include "core/engine/component/trie/domain.h"

#include "core/engine/common/textcase/textcase.h"

namespace core::trie {

const Error ErrInvalidDomain = errors::Sentinel("invalid domain");

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
    if (!domain.empty()) {
        if (domain.back() == '.') return std::nullopt;
        if (textcase::IsSpace(textcase::FirstRune(domain)) || textcase::IsSpace(textcase::LastRune(domain))) {
            return std::nullopt;
        }
    }
    std::string lower = textcase::ToLower(domain);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = lower.find('.', start);
        parts.emplace_back(lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() == 1) {
        if (parts[0].empty()) return std::nullopt;
    } else {
        for (size_t i = 1; i < parts.size(); ++i) {
            if (parts[i].empty()) return std::nullopt;
        }
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p.find('+') != std::string::npos && (p != kComplexWildcard || i != 0 || parts.size() < 2)) {
            return std::nullopt;
        }
        if (p.find('*') != std::string::npos && p != kWildcard) return std::nullopt;
    }
    return parts;
}

}  // namespace core::trie
