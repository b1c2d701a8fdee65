// Writes the geodata files the app seeds into a new home directory: small valid databases (a
// country and an ASN database in the MaxMind format, GeoIP and GeoSite lists), made with the
// project's geodata writers so that the build downloads nothing.
//   make_geodata_assets <output folder>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/support/geodata_writers.h"

namespace {

using namespace tests::support;

bool Write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

std::string Loopback() { return std::string{127, 0, 0, 0}; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_geodata_assets <output folder>\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    MmdbWriter country("GeoLite2-Country");
    country.Insert(Loopback(), 8,
                   MmdbValue::M({{"country", MmdbValue::M({{"iso_code", MmdbValue::Str("LAN")}})}}));
    MmdbWriter asn("GeoLite2-ASN");
    asn.Insert(Loopback(), 8,
               MmdbValue::M({{"autonomous_system_number", MmdbValue::U32(0)},
                             {"autonomous_system_organization", MmdbValue::Str("Loopback")}}));
    // The core checks a list by loading its "cn" entry; a documentation network stands in.
    const std::string geoip = DatList({GeoIPEntry("private", {{Loopback(), 8}}),
                                       GeoIPEntry("cn", {{std::string{char(198), 51, 100, 0}, 24}})});
    const std::string geosite =
        DatList({GeoSiteEntry("private", {{.type = 3, .value = "localhost", .attributes = {}}}),
                 GeoSiteEntry("cn", {{.type = 2, .value = "example.cn", .attributes = {}}})});

    const bool ok = Write(dir / "GEOIP.halvectdb", country.Build()) && Write(dir / "ASN.mmdb", asn.Build()) &&
                    Write(dir / "GEOIP.dat", geoip) && Write(dir / "GEOSITE.dat", geosite);
    if (!ok) {
        std::cerr << "make_geodata_assets: cannot write into " << dir << "\n";
        return 1;
    }
    return 0;
}
