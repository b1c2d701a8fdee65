/*
 * Maps a loader name to a constructor and wraps the implementation it builds in a new Loader.
 * LoadGeoIP and LoadGeoSite ask the path object for the file name at each call and leave the
 * reading to that implementation.
 */
#include "core/engine/component/geodata/geodata.h"

#include <functional>
#include <map>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/component/geodata/memconservative/memconservative.h"
#include "core/engine/component/geodata/standard/standard.h"
#include "core/engine/constant/path.h"

namespace core::geodata {

namespace {

using Constructor = std::function<std::unique_ptr<LoaderImplementation>()>;

// Filled once, read only afterwards.
const std::map<std::string, Constructor, std::less<>>& registry() {
    static const std::map<std::string, Constructor, std::less<>> m = {
        {"standard", standard::NewStandardLoader},
        {"memconservative", memconservative::NewMemConservativeLoader},
    };
    return m;
}

}  // namespace

Result<CidrList> Loader::LoadGeoIP(std::string_view country) {
    return impl_->LoadIPByPath(constant::Path().GeoIPName(), country);
}

Result<DomainList> Loader::LoadGeoSite(std::string_view list) {
    return impl_->LoadSiteByPath(constant::Path().GeoSiteName(), list);
}

Result<LoaderPtr> GetGeoDataLoader(std::string_view name) {
    auto it = registry().find(name);
    // Names are matched exactly, so "Standard" ends in this error, and so does the short form
    // "memc", which only SetLoader translates.
    if (it == registry().end()) return gofmt::Errorf("unable to locate GeoData loader %s", name);
    return std::make_unique<Loader>(it->second());
}

}  // namespace core::geodata
