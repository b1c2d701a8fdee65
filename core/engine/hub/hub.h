#pragma once

// The hub's entry for applying a configuration: the control API's servers first, then the
// executor.

#include <functional>
#include <string>

#include "core/engine/hub/executor/executor.h"

namespace core::hub {

using runtime::Task;

// applyRoute, then the executor's apply with force on.
Task<void> ApplyConfig(executor::ConfigPtr cfg);

// The dashboard folder the control API serves: external-ui resolved against the home directory,
// kept from an earlier apply when a later one leaves it empty. Empty until one sets it.
std::string ExternalUIFolder();

// Re-creates the control API's servers from the configuration (every transport, changed or not).
void ReCreateControlAPI(const config::Config& cfg);

// Told of every configuration whose control API an apply re-created; null (the default) calls
// nothing. For observers such as tests.
using ControlAPIHook = std::function<void(const config::Config& cfg)>;
void SetControlAPIHook(ControlAPIHook hook);

}  // namespace core::hub
