#pragma once

// Loaders of GeoIP.dat and GeoSite.dat: each pulls one named list out of a file in the home
// directory or out of bytes. "standard" decodes the whole file and picks the entry;
// "memconservative" scans the file entry by entry, decodes only the wanted one and keeps it in a
// cache of its own. A loader object belongs to one caller at a time (its cache has no lock).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/component/geodata/router/config.h"

namespace core::geodata {

using router::CidrList;
using router::DomainList;

class LoaderImplementation {
  public:
    virtual ~LoaderImplementation() = default;
    virtual Result<CidrList> LoadIPByBytes(std::span<const uint8_t> geoipBytes, std::string_view country) = 0;
    // fileName is relative to the home directory.
    virtual Result<CidrList> LoadIPByPath(std::string_view fileName, std::string_view country) = 0;
    virtual Result<DomainList> LoadSiteByBytes(std::span<const uint8_t> geositeBytes,
                                               std::string_view list) = 0;
    virtual Result<DomainList> LoadSiteByPath(std::string_view fileName, std::string_view list) = 0;
};

// The loader of one caller: the four operations of its implementation, and the two that open the
// home directory's current GeoIP and GeoSite files.
class Loader {
  public:
    explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}

    Result<CidrList> LoadGeoIP(std::string_view country);
    Result<DomainList> LoadGeoSite(std::string_view list);
    Result<CidrList> LoadIPByBytes(std::span<const uint8_t> b, std::string_view country) {
        return impl_->LoadIPByBytes(b, country);
    }
    Result<CidrList> LoadIPByPath(std::string_view fileName, std::string_view country) {
        return impl_->LoadIPByPath(fileName, country);
    }
    Result<DomainList> LoadSiteByBytes(std::span<const uint8_t> b, std::string_view list) {
        return impl_->LoadSiteByBytes(b, list);
    }
    Result<DomainList> LoadSiteByPath(std::string_view fileName, std::string_view list) {
        return impl_->LoadSiteByPath(fileName, list);
    }

  private:
    std::unique_ptr<LoaderImplementation> impl_;
};
using LoaderPtr = std::unique_ptr<Loader>;

// A new loader of the registered name ("standard", "memconservative"); "unable to locate GeoData
// loader %s" for any other.
Result<LoaderPtr> GetGeoDataLoader(std::string_view name);

}  // namespace core::geodata
