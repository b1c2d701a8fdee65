#pragma once

// Geodata initialisation and matcher loading: makes sure GeoIP.dat, GeoSite.dat, the MaxMind
// country file and ASN.mmdb exist and are usable before rules rely on them (downloading them when
// missing or invalid), and turns a rule's code into a matcher, cached for the whole process.
//
// The settings are written by the configuration apply and read everywhere (each under the lock of
// the package's settings). The initialisation operations and the loads block (files, downloads):
// call them off the loops, as the configuration is read. The match path asks with the Cached*
// operations, which never wait.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/component/geodata/router/condition.h"

namespace core::geodata {

using router::DomainMatcherPtr;
using router::IPMatcherPtr;

// "geodata-mode": true makes GEOIP rules use GeoIP.dat, false the MaxMind country file.
bool GeodataMode();
void SetGeodataMode(bool on);
// "geodata-loader": "memc" is stored as "memconservative", anything else as written.
std::string LoaderName();
void SetLoader(std::string_view name);
// "geosite-matcher": "mph" and "hybrid" store "mph", anything else "succinct".
std::string SiteMatcherName();
void SetSiteMatcher(std::string_view name);

// "geox-url": where the four files are downloaded from.
struct GeoXUrl {
    std::string GeoIp;
    std::string Mmdb;
    std::string ASN;
    std::string GeoSite;
};
GeoXUrl GeoXUrls();
void SetGeoXUrls(GeoXUrl urls);

// Which databases the rules use (the updater refreshes only those).
bool GeoSiteEnable();
bool GeoIpEnable();
bool ASNEnable();

// Each holds its database's lock for its whole run; the error texts are the operation's.
Error InitGeoSite();
Error InitGeoIP();
Error InitASN();

// Loads the cn list from the file of that name (the current GeoSite or GeoIP name); "not support
// name" for another.
Error Verify(std::string_view name);

Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code);
Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code);

// The cached matcher of a code, without waiting; null while it is not loaded, and then a load is
// started on the blocking pool so that a later call finds it.
DomainMatcherPtr CachedGeoSiteMatcher(std::string_view code);
IPMatcherPtr CachedGeoIPMatcher(std::string_view code);

void ClearGeoSiteCache();
void ClearGeoIPCache();

}  // namespace core::geodata
