#pragma once

// An outbound built from a YAML proxy entry as the parser decodes it (the "proxy" tag, weak
// typing, normalised keys), on the loop the tests' RunSync runs: make turns the decoded option
// into the outbound (NewWireGuard, NewZeroTier, ...).

#include <string>
#include <type_traits>
#include <utility>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/yaml/yaml.h"

namespace tests::support {

template <class Option, class Make>
auto OutboundFromYaml(const std::string& text, Make make) -> decltype(make(std::declval<Option>())) {
    using R = decltype(make(std::declval<Option>()));
    namespace structure = core::structure;
    static const structure::Decoder d = structure::NewDecoder(
        {.TagKey = "proxy", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    return core::runtime::RunSync([&]() -> core::runtime::Task<R> {
        Option o{};
        core::Result<core::yaml::Value> v = core::yaml::Parse(text);
        if (!v) co_return v.Err();
        if (core::Error err = d.Decode(*v, &o)) co_return err;
        co_return make(std::move(o));
    });
}

}  // namespace tests::support
