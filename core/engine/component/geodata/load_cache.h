#pragma once

// The package's caches: loads of one key run once for all concurrent callers and successful
// results stay until Reset. Unlike a plain single-flight group it can be asked without waiting
// (Peek), which the rules' match path needs: a load reads a file and must not run on a loop.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/event.h"

namespace core::geodata::detail {

template <class T>
class loadCache {
  public:
    struct Outcome {
        Result<T> res;
        bool shared = false;  // other callers waited for this load
    };

    // Runs fn once per key for all concurrent callers. A success stays; a failure that no other
    // caller shared is forgotten, one that was shared stays until Reset.
    Outcome Do(const std::string& key, const std::function<Result<T>()>& fn) {
        std::unique_lock lock(mu_);
        if (auto it = m_.find(key); it != m_.end()) {
            std::shared_ptr<call> c = it->second;
            c->dups++;
            lock.unlock();
            c->done.WaitBlocking();
            return {c->res, true};
        }
        auto c = std::make_shared<call>();
        m_.emplace(key, c);
        lock.unlock();
        c->res = fn();
        lock.lock();
        const bool shared = c->dups > 0;
        if (!c->res.Ok() && !shared) {
            if (auto it = m_.find(key); it != m_.end() && it->second == c) m_.erase(it);
        }
        lock.unlock();
        c->done.Fire();
        return {c->res, shared};
    }

    // A stored success, without waiting.
    std::optional<T> Peek(const std::string& key) const {
        std::lock_guard lock(mu_);
        auto it = m_.find(key);
        if (it == m_.end() || !it->second->done.Fired() || !it->second->res.Ok()) return std::nullopt;
        return *it->second->res;
    }

    // Forgets stored results and loads in flight; callers already waiting keep their result.
    void Reset() {
        std::lock_guard lock(mu_);
        m_.clear();
    }

  private:
    struct call {
        runtime::Event done;
        Result<T> res;
        int dups = 0;
    };
    mutable std::mutex mu_;  // guards m_ and every call's dups
    std::unordered_map<std::string, std::shared_ptr<call>> m_;
};

}  // namespace core::geodata::detail
