#pragma once

// The helper as a Windows service program: its command line, the installation and removal of the
// service, the service main with its control handler and status reports.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace helper::windows {

inline constexpr std::string_view kServiceName = "ZelkVarnelHelperService";

// The program: no argument runs the service, "install" or "uninstall" manage it. Returns the exit
// code; a failure is reported on standard error first.
int Main(const std::vector<std::string>& args);

core::Result<void> RunCommandLine(const std::vector<std::string>& args);
core::Result<void> Install();
core::Result<void> Uninstall();

// The service main and the control handler that the dispatcher calls.
void ServiceMain(std::vector<std::string> args);
// How the last run of the service main ended; a run in the foreground reports it like a command.
core::Result<void> ServiceOutcome();
uint32_t ControlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context);

// "Error: " and the message, then the causes under "Caused by:".
std::string FormatErrorReport(const core::Error& err);

}  // namespace helper::windows
