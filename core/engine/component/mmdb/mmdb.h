#pragma once

// The MaxMind-format databases: the country database (GEOIP rules and the DNS fallback filter when
// geodata mode is off) and the ASN database (IP-ASN rules). Each is opened on first use and shared
// by the process; a reload makes the next instance call open the file anew. A reader keeps its
// file mapped until its last holder lets go, so a file replaced by rename under running look-ups
// never pulls the bytes from under them. The reader library stays in mmdb.cpp.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::mmdb {

// How the country database stores its records, from its database type.
enum class Kind : uint8_t {
    Country = 0,     // MaxMind-style country records
    Text = 1,        // "sing-geoip": one text per network
    TextOrList = 2,  // "Halvect-geoip0": a text or a list of texts per network
};

class Reader;  // an open database file

class IPReader {
  public:
    IPReader(std::shared_ptr<const Reader> r, Kind kind) : reader_(std::move(r)), kind_(kind) {}
    Kind DatabaseKind() const { return kind_; }
    // The codes of the network holding the address (4 or 16 bytes); empty when none or on error.
    std::vector<std::string> LookupCode(std::span<const uint8_t> ip) const;

  private:
    std::shared_ptr<const Reader> reader_;
    Kind kind_;
};

class ASNReader {
  public:
    explicit ASNReader(std::shared_ptr<const Reader> r) : reader_(std::move(r)) {}
    // (number text, organisation text); both empty for an unsupported database type.
    std::pair<std::string, std::string> LookupASN(std::span<const uint8_t> ip) const;

  private:
    std::shared_ptr<const Reader> reader_;
};

using IPReaderPtr = std::shared_ptr<const IPReader>;
using ASNReaderPtr = std::shared_ptr<const ASNReader>;

// True when the file opens as a MaxMind DB file (it is closed again at once).
bool Verify(const std::string& path);

// Opens a database file: the reader library's error for a missing or malformed one.
Result<IPReaderPtr> OpenIP(const std::string& path);
Result<ASNReaderPtr> OpenASN(const std::string& path);

// The process's readers, opened on the first call from the path service's MMDB and ASN paths. A
// file that cannot be opened then ends the process ("Can't load MMDB: %s", "Can't load ASN: %s").
IPReaderPtr IPInstance();
ASNReaderPtr ASNInstance();
// The next instance call opens the file again; readers already handed out stay valid.
void ReloadIP();
void ReloadASN();

}  // namespace core::mmdb
