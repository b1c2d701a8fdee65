#pragma once

// A file-change watcher: calls back (on a thread of its own) after any of the given files is
// written, replaced or moved into place. Editors and deploy tools often replace a file by renaming
// a new one over it, so the files' directories are watched, not the files themselves.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::fswatch {

class Watcher {
  public:
    // Starts watching; the callback gets the path of the file that changed.
    static Result<std::unique_ptr<Watcher>> Start(std::vector<std::string> paths,
                                                  std::function<void(const std::string&)> onChange);
    // Stops the thread; no callback runs after it returns.
    ~Watcher();

  private:
    Watcher() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with the thread, which may outlive the watcher
};

}  // namespace core::fswatch
