#pragma once

// The "standard" loader: reads and decodes the whole file, then takes the first entry whose code
// equals the wanted one under case folding.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/component/geodata/geodata.h"

namespace core::geodata::standard {

// The whole file at the home directory joined with fileName; "failed to open file: %s, base error:
// %s" (the name as passed) when it cannot be read.
Result<std::vector<uint8_t>> ReadAsset(std::string_view fileName);
// The whole file at path; the file system's error otherwise.
Result<std::vector<uint8_t>> ReadFile(const std::string& path);

std::unique_ptr<LoaderImplementation> NewStandardLoader();

}  // namespace core::geodata::standard
