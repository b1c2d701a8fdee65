/*
 * Cuts a rule line into type, payload, target and parameters, and picks the address that an
 * address rule tests. ParseRulePayload splits at each comma first; the upper-cased first field
 * then decides whether the middle pieces are joined back into one payload.
 */
#include "core/engine/rules/common/base.h"

#include <array>

#include "core/engine/common/textcase/textcase.h"

namespace core::rules::common {

const Error ErrPayloadRule = errors::Sentinel("payloadRule error");

namespace {

// Returns a view into the caller's text; a field of spaces alone becomes empty.
std::string_view TrimSpaces(std::string_view s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

constexpr std::array<std::string_view, 7> kCommaPayloads = {
    "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX",
};

std::string Join(const std::vector<std::string_view>& fields, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) out += ',';
        out += fields[i];
    }
    return out;
}

}  // namespace

netip::Addr RuleAddress(constant::Metadata& metadata, const constant::RuleMatchHelper& helper, bool isSrc,
                        bool noResolve) {
    // An empty ResolveIP skips the look-up, and the destination already held is tested.
    if (!isSrc && !noResolve && helper.ResolveIP) {
        helper.ResolveIP();
        if (helper.IsDeferred()) return {};
    }
    return isSrc ? metadata.SrcIP : metadata.DstIP;
}

RuleLine ParseRulePayload(std::string_view line, bool withTarget) {
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        size_t comma = line.find(',', start);
        fields.push_back(
            TrimSpaces(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    RuleLine out;
    out.RuleType = textcase::ToUpper(fields[0]);
    const size_t n = fields.size();
    if (n == 1) return out;

    for (auto keyword : kCommaPayloads) {
        if (out.RuleType != keyword) continue;
        if (withTarget) {
            // The last field is the target, so "AND,X" gives n = 2, Join(1, 1) yields an empty
            // payload and Target is "X".
            out.Target = fields[n - 1];
            out.Payload = Join(fields, 1, n - 1);
        } else {
            out.Payload = Join(fields, 1, n);
        }
        return out;
    }
    if (out.RuleType == "MATCH") {
        out.Target = fields[1];
        return out;
    }
    out.Payload = fields[1];
    if (n == 2) return out;
    size_t params = 2;
    if (withTarget) {
        out.Target = fields[2];
        params = 3;
    }
    for (size_t i = params; i < n; ++i) out.Params.emplace_back(fields[i]);
    return out;
}

}  // namespace core::rules::common
