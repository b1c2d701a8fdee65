/*
 * Builds and matches the rules that look at how a connection came in rather than at its host or
 * address: network, inbound type, user and names, plus the rule that matches everything. The New
 * functions parse and check the payload once, so Match merely compares stored values with the
 * metadata. Slash-separated payloads go through SplitNames, and a bad item makes the whole rule
 * fail to build. No rule here calls the match helper, so none of them triggers a look-up.
 */
#include <algorithm>

#include "core/engine/common/textcase/textcase.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/rules/common/rules.h"

namespace core::rules::common {

namespace {

using constant::MatchResult;
using constant::Metadata;
using constant::RuleMatchHelper;

class NetworkType final : public Base {
  public:
    NetworkType(constant::NetWork network, std::string_view adapter) : network_(network), adapter_(adapter) {}
    std::string Adapter() const override { return adapter_; }
    MatchResult Match(Metadata& metadata, const RuleMatchHelper&) const override {
        return {metadata.NetWork == network_, adapter_};
    }
    std::string Payload() const override { return std::string(constant::String(network_)); }
    constant::RuleType RuleType() const override { return constant::RuleType::Network; }

  private:
    constant::NetWork network_;
    std::string adapter_;
};

// Matches when the connection's type is among types_. The payload is kept apart because the list
// cannot give it back: "SOCKS" is stored as two types.
class InType final : public Base {
  public:
    InType(std::vector<constant::Type> types, std::string_view adapter, std::string payload)
        : types_(std::move(types)), adapter_(adapter), payload_(std::move(payload)) {}
    std::string Adapter() const override { return adapter_; }
    MatchResult Match(Metadata& metadata, const RuleMatchHelper&) const override {
        return {std::find(types_.begin(), types_.end(), metadata.Type) != types_.end(), adapter_};
    }
    std::string Payload() const override { return payload_; }
    constant::RuleType RuleType() const override { return constant::RuleType::InType; }

  private:
    std::vector<constant::Type> types_;
    std::string adapter_;
    std::string payload_;
};

// IN-USER, IN-NAME and REMATCH-NAME: exact equality with one of the names.
class NameList final : public Base {
  public:
    using Field = std::string constant::MetadataFields::*;
    NameList(constant::RuleType kind, Field field, std::vector<std::string> names, std::string_view adapter,
             std::string_view payload)
        : kind_(kind), field_(field), names_(std::move(names)), adapter_(adapter), payload_(payload) {}
    std::string Adapter() const override { return adapter_; }
    MatchResult Match(Metadata& metadata, const RuleMatchHelper&) const override {
        // Case counts here. An empty value matches nothing, because SplitNames lets no empty name
        // into names_.
        const std::string& value = metadata.*field_;
        return {std::find(names_.begin(), names_.end(), value) != names_.end(), adapter_};
    }
    std::string Payload() const override { return payload_; }
    constant::RuleType RuleType() const override { return kind_; }

  private:
    constant::RuleType kind_;
    Field field_;
    std::vector<std::string> names_;
    std::string adapter_;
    std::string payload_;
};

// Matches without reading the metadata, so it also holds for a connection with no host or address.
class MatchAll final : public Base {
  public:
    explicit MatchAll(std::string_view adapter) : adapter_(adapter) {}
    std::string Adapter() const override { return adapter_; }
    MatchResult Match(Metadata&, const RuleMatchHelper&) const override { return {true, adapter_}; }
    std::string Payload() const override { return {}; }
    constant::RuleType RuleType() const override { return constant::RuleType::Match; }

  private:
    std::string adapter_;
};

// Splits at "/" and trims each item; an empty item fails with emptyError.
Result<std::vector<std::string>> SplitNames(std::string_view payload, const char* emptyError) {
    std::vector<std::string> out;
    for (size_t start = 0;;) {
        size_t slash = payload.find('/', start);
        std::string_view item =
            utils::TrimSpace(payload.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (item.empty()) return errors::New(emptyError);
        out.emplace_back(item);
        if (slash == std::string_view::npos) break;
        // After a trailing slash start equals the payload's size, which substr still accepts; the
        // empty item it returns is then rejected.
        start = slash + 1;
    }
    return out;
}

Result<RulePtr> NewNameList(constant::RuleType kind, NameList::Field field, std::string_view payload,
                            std::string_view adapter, const char* emptyError) {
    auto names = SplitNames(payload, emptyError);
    if (!names) return names.Err();
    // The rule reports the payload as written, with its slashes and spaces, and compares with the
    // trimmed names.
    return RulePtr(std::make_shared<NameList>(kind, field, std::move(*names), adapter, payload));
}

}  // namespace

Result<RulePtr> NewNetworkType(std::string_view network, std::string_view adapter) {
    // Upper-casing first makes "tcp" and "TCP" the same; surrounding spaces are not trimmed here,
    // so " tcp" is refused.
    std::string upper = textcase::ToUpper(network);
    if (upper == "TCP") return RulePtr(std::make_shared<NetworkType>(constant::NetWork::TCP, adapter));
    if (upper == "UDP") return RulePtr(std::make_shared<NetworkType>(constant::NetWork::UDP, adapter));
    return errors::New("unsupported network type, only TCP/UDP");
}

Result<RulePtr> NewInType(std::string_view iTypes, std::string_view adapter) {
    auto items = SplitNames(iTypes, "in type couldn't be empty");
    if (!items) return items.Err();
    std::vector<constant::Type> types;
    for (const auto& item : *items) {
        std::string upper = textcase::ToUpper(item);
        // "SOCKS" stands for both versions and is expanded before ParseType sees it: "socks"
        // leaves Socks4 and Socks5 in the list.
        if (upper == "SOCKS") {
            types.push_back(constant::Type::Socks4);
            types.push_back(constant::Type::Socks5);
            continue;
        }
        auto t = constant::ParseType(upper);
        // One unknown type fails the whole rule, and the types gathered so far are dropped.
        if (!t) return t.Err();
        types.push_back(*t);
    }
    // The payload is the full text upper-cased, not the list joined again, so "socks/http" is
    // reported as "SOCKS/HTTP".
    return RulePtr(std::make_shared<InType>(std::move(types), adapter, textcase::ToUpper(iTypes)));
}

Result<RulePtr> NewInUser(std::string_view iUsers, std::string_view adapter) {
    return NewNameList(constant::RuleType::InUser, &constant::MetadataFields::InUser, iUsers, adapter,
                       "in user couldn't be empty");
}

Result<RulePtr> NewInName(std::string_view iNames, std::string_view adapter) {
    return NewNameList(constant::RuleType::InName, &constant::MetadataFields::InName, iNames, adapter,
                       "in name couldn't be empty");
}

Result<RulePtr> NewRematchName(std::string_view names, std::string_view adapter) {
    return NewNameList(constant::RuleType::RematchName, &constant::MetadataFields::RematchName, names,
                       adapter, "rematch name couldn't be empty");
}

RulePtr NewMatch(std::string_view adapter) { return std::make_shared<MatchAll>(adapter); }

// Ignores both arguments and fails each time, so no rule object of this kind comes from here.
Result<RulePtr> NewUid(std::string_view, std::string_view) {
    return errors::New("uid rule not support this platform");
}

}  // namespace core::rules::common
