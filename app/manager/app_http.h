#pragma once

// The app's own HTTP traffic wired to its state, once, before the first screen: the client
// factory reads the proxy's state, the mixed port, the proxy credentials, the certificate setting
// and the user's User-Agent from the container at each decision, and the exit-address check and
// the address-quality lookup go through the one request object.

#include <string>

#include "app/common/net/http.h"
#include "app/common/net/ip_quality.h"
#include "app/common/net/request.h"
#include "app/providers/actions/actions.h"
#include "app/providers/kinds.h"

namespace app::manager {

common::net::RoutingSettings routingSettingsOf(providers::Container& container);

// `version` is the running app's, for its User-Agent. The container lives for the run; the
// services are the defaults unless tests point them at fakes.
void installAppHttp(providers::Container& container, std::string version, common::net::IpCheckServices ipCheck = {},
                    common::net::IpQualityLookupOptions ipQuality = {});

// Subscription downloads on a client of the factory: the given User-Agent, bodies of at most
// 64 MiB, up to five redirects followed (never from HTTPS to plain HTTP); other statuses outside
// 200 to 299 fail with a text that names the address's origin only.
providers::actions::Downloader appDownloader();

// The request object installAppHttp made (none before).
common::net::Request* appRequest();

}  // namespace app::manager
