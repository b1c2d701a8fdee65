#pragma once

// Making a parsed configuration the running one: every process-wide table and setting of the core
// replaced in a fixed order under one lock, with the tunnel suspended while the tables change, and
// the initial load of every provider started. Also the file-based parse entry and the clean-up when
// the core ends.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/config/config.h"

namespace core::executor {

using runtime::Task;
using ConfigPtr = std::shared_ptr<config::Config>;

// Applies the configuration; failing steps log and the rest goes on. Applies are serialised; the
// force flag has no effect here. Provider loads are started, not awaited.
Task<void> ApplyConfig(ConfigPtr cfg, bool force);

// The configuration in force: the last one applied, through the pipe or the control API; null
// before the first. Whoever keeps it keeps its proxies and their connections to the servers, so
// holders take it for as long as they use it.
ConfigPtr CurrentConfig();

// readConfig, then the parse (on the blocking pool).
Task<Result<ConfigPtr>> ParseWithPath(std::string path);

// The file's bytes; a missing file's error, a read error, or "configuration file %s is empty".
// Blocking: call it on the blocking pool.
Result<std::string> readConfig(const std::string& path);

// The last step when the core ends: a running TUN inbound closed, the fake-IP pool state stored and
// the line logged. Takes no apply lock.
void Shutdown();

// Called with a provider's name after each successful initial load, possibly from several tasks
// at once. Null (the default) calls nothing.
using ProviderLoadedHook = std::function<void(const std::string& name)>;
void SetProviderLoadedHook(ProviderLoadedHook hook);

}  // namespace core::executor
