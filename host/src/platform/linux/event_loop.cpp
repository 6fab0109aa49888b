// The event loop is a GLib main loop over the default context on the main thread, which GTK
// dispatches through. Other threads reach it only through posted tasks (idle sources attached to
// the default context).
#include "platform/linux/event_loop.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <memory>

#include "platform/linux/glib_owner.hpp"
#include "platform/platform.hpp"

namespace orlavie::platform {
namespace {

enum class LoopState { None, Created, Running, Ended };

std::atomic<LoopState> g_state{LoopState::None};
EventLoopHandler* g_handler = nullptr;  // main thread only
GMainLoop* g_loop = nullptr;            // main thread only, owned by run_event_loop
int g_exit_code = 0;                    // main thread only
bool g_quitting = false;                // main thread only

// The loop is our own GMainLoop rather than gtk_main, and ending it quits that loop by name:
// gtk_main_quit quits the innermost gtk_main, which is not ours when the request is taken while
// GTK or the engine runs one of its own inside ours. That would cut their loop short and leave
// ours running, with every later request dropped as a repeat. Quitting ours lets a nested loop
// run until its owner ends it; ours then returns at once.
void end_loop(std::optional<int> code) {
  g_handler->on_exit_requested(code);
  if (g_quitting) return;
  g_quitting = true;
  g_exit_code = code.value_or(0);
  g_main_loop_quit(g_loop);
}

}  // namespace

std::expected<void, std::string> create_event_loop() {
  if (!is_main_thread()) return std::unexpected("the event loop must be created on the main thread");
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return std::unexpected("failed to initialise GTK: cannot open the display");
  }
  g_state = LoopState::Created;
  return {};
}

void run_event_loop(EventLoopHandler& handler) {
  g_handler = &handler;
  g_state = LoopState::Running;
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer) -> gboolean {
        g_handler->on_ready();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  // The end of the desktop session: run the exit steps at once and end with 0.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        g_state = LoopState::Ended;
        g_handler->on_exit(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  const linux_glib::GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  g_loop = loop.get();
  g_main_loop_run(g_loop);
  g_state = LoopState::Ended;
  handler.on_exit(g_exit_code);
  terminate_process(g_exit_code);  // on_exit never returns; this only satisfies the contract
}

bool post_to_event_loop(std::function<void()> task) {
  const auto state = g_state.load();
  if (state != LoopState::Created && state != LoopState::Running) return false;
  // Always queued, never run in place: g_main_context_invoke would run the task on the calling
  // thread whenever that thread can take the context, for instance a worker in the moment after
  // the loop has returned, and GTK must only ever be touched on the main thread.
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  return true;
}

bool post_exit_request(int code) {
  return post_to_event_loop([code] { end_loop(code); });
}

namespace linux_loop {
void last_window_closed() { end_loop(std::nullopt); }
}  // namespace linux_loop

}  // namespace orlavie::platform
