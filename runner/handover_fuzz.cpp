// Feeds the hand-over reader arbitrary bytes in arbitrary pieces.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/handover.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    runner::HandoverReader reader;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    // The first byte picks the piece size.
    const std::size_t piece = size ? std::size_t(data[0]) + 1 : 1;
    while (!rest.empty() && reader.state() == runner::HandoverReader::State::reading) {
        const auto n = rest.size() < piece ? rest.size() : piece;
        reader.feed(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (reader.state() == runner::HandoverReader::State::done) {
        for (const auto& a : reader.arguments()) (void)a.size();
    }
    return 0;
}
