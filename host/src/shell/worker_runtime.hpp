#pragma once
#include <cstddef>
#include <functional>
#include <memory>

namespace orlavie::shell {

// The host's asynchronous runtime: a fixed pool of worker threads that answers the web view's
// file requests and runs the commands that wait. Workers never touch the window system; they
// post to the event loop.
class WorkerRuntime {
 public:
  explicit WorkerRuntime(std::size_t threads);
  ~WorkerRuntime();
  WorkerRuntime(const WorkerRuntime&) = delete;
  WorkerRuntime& operator=(const WorkerRuntime&) = delete;

  void spawn(std::function<void()> task);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace orlavie::shell
