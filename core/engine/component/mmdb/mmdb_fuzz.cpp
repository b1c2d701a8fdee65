// Hostile database files through the readers and their look-ups. The first input byte picks a
// well-formed database of one kind, which the rest of the input then overwrites from an offset the
// next two bytes give (so the tree, the data section and the metadata are all reached), or (0) the
// rest as the whole file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/log/log.h"
#include "tests/support/geodata_writers.h"

namespace {

using tests::support::MmdbValue;
using tests::support::MmdbWriter;

std::string Database(int kind) {
    const std::string net1("\x01\x02\x00\x00", 4), net2("\x0a\x00\x00\x00", 4);
    const std::string net6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    switch (kind) {
        case 1: {
            MmdbWriter w("GeoLite2-Country");
            w.Insert(net1, 16,
                     MmdbValue::M({{"country", MmdbValue::M({{"iso_code", MmdbValue::Str("CN")}})}}));
            w.Insert(net6, 32, MmdbValue::M({{"country", MmdbValue::M({})}}));
            return w.Build();
        }
        case 2: {
            MmdbWriter w("sing-geoip");
            w.Insert(net1, 16, MmdbValue::Str("Cn"));
            return w.Build();
        }
        case 3: {
            MmdbWriter w("Halvect-geoip0");
            w.Insert(net1, 16, MmdbValue::A({MmdbValue::Str("a"), MmdbValue::Str("b")}));
            w.Insert(net2, 8, MmdbValue::Str("c"));
            return w.Build();
        }
        default: {
            MmdbWriter w("GeoLite2-ASN");
            w.Insert(net1, 16,
                     MmdbValue::M({{"autonomous_system_number", MmdbValue::U32(4134)},
                                   {"autonomous_system_organization", MmdbValue::Str("X")}}));
            return w.Build();
        }
    }
}

}  // namespace

// The reader library (1.7.1) loses the pool it decodes the metadata with when MMDB_open fails on a
// corrupt metadata section (MMDB_INVALID_DATA_ERROR): 4.6 KB per failed open, which a caller cannot
// free. It is the library's, and bounded by the opens (start, reload, a download's check); the
// target leaves it out so that it still reports the reader's own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxminddb.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // A line per unsupported database type.
    static const bool quiet = (core::log::SetLevel(core::log::LogLevel::kSilent), true);
    (void)quiet;
    static const std::string dbs[5] = {"", Database(1), Database(2), Database(3), Database(4)};
    static const std::string path = "/tmp/zv-mmdb-fuzz-" + std::to_string(getpid()) + ".mmdb";
    const int kind = data[0] % 5;
    std::string file;
    if (kind == 0) {
        file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        file = dbs[kind];
        size_t at = (size_t(data[1]) << 8 | data[2]) % file.size();
        for (size_t i = 3; i < size; ++i, ++at) {
            if (at < file.size()) {
                file[at] = char(data[i]);
            } else {
                file.push_back(char(data[i]));
            }
        }
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    const uint8_t ips[][16] = {
        {1, 2, 3, 4}, {10, 9, 8, 7}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    if (auto r = core::mmdb::OpenIP(path)) {
        for (int i = 0; i < 2; ++i) (void)(*r)->LookupCode(std::span(ips[i], 4));
        (void)(*r)->LookupCode(std::span(ips[2], 16));
    }
    if (auto r = core::mmdb::OpenASN(path)) {
        (void)(*r)->LookupASN(std::span(ips[0], 4));
        (void)(*r)->LookupASN(std::span(ips[2], 16));
    }
    (void)core::mmdb::Verify(path);
    std::remove(path.c_str());
    return 0;
}
