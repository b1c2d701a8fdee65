#pragma once

// The "memconservative" loader: finds the wanted entry by scanning the file's entries and moving
// past the others, decodes only that entry, and keeps it in a cache of the loader's own. Files it
// cannot scan are decoded whole instead, after a warning. Byte input is refused.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/engine/common/errors/errors.h"
#include "core/engine/component/geodata/geodata.h"

namespace core::geodata::memconservative {

// Cache key: lower case of (home directory joined with the file name) + ":" + code.
class GeoIPCache {
  public:
    bool Has(const std::string& key) const { return m_.count(key) != 0; }
    std::shared_ptr<const router::GeoIP> Get(const std::string& key) const;
    void Set(const std::string& key, std::shared_ptr<const router::GeoIP> entry) {
        m_[key] = std::move(entry);
    }
    Result<std::shared_ptr<const router::GeoIP>> Unmarshal(std::string_view fileName, std::string_view code);

  private:
    std::unordered_map<std::string, std::shared_ptr<const router::GeoIP>> m_;
};

class GeoSiteCache {
  public:
    bool Has(const std::string& key) const { return m_.count(key) != 0; }
    std::shared_ptr<const router::GeoSite> Get(const std::string& key) const;
    void Set(const std::string& key, std::shared_ptr<const router::GeoSite> entry) {
        m_[key] = std::move(entry);
    }
    Result<std::shared_ptr<const router::GeoSite>> Unmarshal(std::string_view fileName,
                                                             std::string_view code);

  private:
    std::unordered_map<std::string, std::shared_ptr<const router::GeoSite>> m_;
};

// The scanner's errors; the first means the file has no entry of that code.
extern const Error errCodeNotFound;                  // "code not found"
extern const Error errFailedToReadBytes;             // "failed to read bytes"
extern const Error errFailedToReadExpectedLenBytes;  // "failed to read expected length of bytes"
extern const Error errInvalidGeodataFile;            // "invalid geodata file"
extern const Error errInvalidGeodataVarintLength;    // "invalid geodata varint length"

// The encoded entry of the wanted code in the open file (fd at its start).
Result<std::string> emitBytes(int fd, std::string_view code);

std::unique_ptr<LoaderImplementation> NewMemConservativeLoader();

}  // namespace core::geodata::memconservative
