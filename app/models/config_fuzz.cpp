// Reads arbitrary text as the stored settings record. Whatever the text, the reading either fails
// with a clear error or gives a record that writes and reads back to itself.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "app/common/log.h"
#include "app/models/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        app::common::commonPrint.setOutput([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    app::models::Config config;
    try {
        config = app::models::Config::fromJson(
            app::common::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size)));
    } catch (const std::exception&) {
        return 0;
    }
    const auto written = config.toJson();
    (void)written.dump();
    if (!(app::models::Config::fromJson(written) == config)) __builtin_trap();
    return 0;
}
