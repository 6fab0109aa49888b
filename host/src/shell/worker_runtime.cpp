/*
 * Runs posted tasks on a fixed asio thread pool, kept in a private struct so the header needs no
 * asio include.
 */
#include "shell/worker_runtime.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace orlavie::shell {

struct WorkerRuntime::Pool {
  explicit Pool(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

WorkerRuntime::WorkerRuntime(std::size_t threads) : pool_(std::make_unique<Pool>(threads)) {}

// Blocks until the pool's outstanding work has finished.
WorkerRuntime::~WorkerRuntime() { pool_->pool.join(); }

void WorkerRuntime::spawn(std::function<void()> task) { asio::post(pool_->pool, std::move(task)); }

}  // namespace orlavie::shell
