#pragma once

// Reading a content file whole, for the vehicles and the fetcher's first load. Blocking.

#include <string>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/component/resource/resource.h"

namespace core::resource {

struct FileContent {
    std::string bytes;
    utils::HashType hash;  // MD5 of bytes
    TimePoint modTime{};   // zero when the status could not be read
};

// "open PATH: ..." when the file cannot be opened.
Result<FileContent> readFile(const std::string& path);

}  // namespace core::resource
