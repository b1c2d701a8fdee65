// Arbitrary "subscription-userinfo" and "content-disposition" values: read or left empty, never a
// crash; a file name never holds a control character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/models/profile.h"
#include "app/providers/actions/actions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string header(reinterpret_cast<const char*>(data), size);
    (void)app::models::SubscriptionInfo::formHString(header);
    if (const auto name = app::providers::actions::FileNameOfDisposition(header)) {
        for (const unsigned char c : *name) {
            if (c < 0x20 || c == 0x7f) std::abort();
        }
    }
    return 0;
}
