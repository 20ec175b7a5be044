/*
 * Implements the idle-workspace pool behind a PoisonableLock. Every operation takes the guard
 * first and reports PoolPoisoned when the guard comes back empty. take pops the most recently
 * returned workspace, or allocates a new one after the lock is released. give_back keeps a
 * workspace only when it is small enough and fewer than IDLE_LIMIT are idle.
 */
#include "workspace_pool.h"

#include <new>
#include <stdexcept>
#include <utility>

namespace tessalumen {

PoolResult<PooledWorkspace> WorkspacePool::take() {
    {
        auto guard = lock_.lock();
        if (!guard) return std::unexpected(PoolPoisoned{});
        if (!idle_.empty()) {
            PooledWorkspace workspace = std::move(idle_.back());
            idle_.pop_back();
            return workspace;
        }
    }
    // Reached after the guard's scope ends, so a new workspace is allocated without holding the
    // lock.
    return std::make_unique<Workspace>();
}

PoolResult<void> WorkspacePool::give_back(PooledWorkspace workspace) {
    // Decided before locking: large scratch memory is not pinned in the pool.
    if (!worth_retaining(workspace->retained_capacities())) return {};
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(PoolPoisoned{});
    if (idle_.size() >= IDLE_LIMIT) return {};
    try {
        // After reserving the full limit, push_back cannot allocate; only this step can throw.
        idle_.reserve(IDLE_LIMIT);
    } catch (const std::bad_alloc&) {
        return {};  // keeping it is an optimisation; releasing it is always correct
    }
    idle_.push_back(std::move(workspace));
    return {};
}

PoolResult<std::size_t> WorkspacePool::idle_count() {
    auto guard = lock_.lock();
    if (!guard) return std::unexpected(PoolPoisoned{});
    return idle_.size();
}

void WorkspacePool::fail_while_holding_for_testing() {
    try {
        // The exception leaves the scope while the guard is alive, which is how a holder failing
        // under the lock is reproduced.
        auto guard = lock_.lock();
        throw std::logic_error("simulated internal failure while holding the workspace pool lock");
    } catch (const std::logic_error&) {
    }
}

}  // namespace tessalumen
