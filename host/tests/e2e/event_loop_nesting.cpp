// Runs the host's event loop on a display with a loop of GTK's own nested in it, as a modal
// dialog or the engine runs one, and takes an exit request while that loop runs and another
// after it has ended.
//   event_loop_nesting gtk_main | g_main_loop
// The nested loop is the kind named; its owner ends it 300 ms after starting it. Prints one line
// per event and ends with the exit code that the loop's exit steps receive.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/platform.hpp"

namespace {

using orlavie::platform::post_exit_request;

bool g_nested_gtk_main = true;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void say(const char* line, int code) {
  std::printf("%s %d\n", line, code);
  std::fflush(stdout);
}

// What a dialog's run function does: a loop of its own, which it ends itself and whose quit
// source it removes when the loop has ended otherwise.
void run_nested_loop() {
  struct Owner {
    GMainLoop* loop = nullptr;
    bool ended_it = false;
  } owner;
  if (!g_nested_gtk_main) owner.loop = g_main_loop_new(nullptr, FALSE);
  const guint quit = g_timeout_add(
      300,
      [](gpointer data) -> gboolean {
        auto* owner = static_cast<Owner*>(data);
        owner->ended_it = true;
        if (owner->loop != nullptr) {
          g_main_loop_quit(owner->loop);
        } else {
          gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
      },
      &owner);
  (void)post_exit_request(3);  // taken inside the nested loop
  if (owner.loop != nullptr) {
    g_main_loop_run(owner.loop);
    g_main_loop_unref(owner.loop);
  } else {
    gtk_main();
  }
  if (!owner.ended_it) g_source_remove(quit);
  say(owner.ended_it ? "nested loop ended by its owner" : "nested loop cut short");
  (void)post_exit_request(4);
}

class Handler final : public orlavie::platform::EventLoopHandler {
 public:
  void on_ready() override { (void)orlavie::platform::post_to_event_loop(run_nested_loop); }
  void on_exit_requested(std::optional<int> code) override {
    say("exit requested with", code.value_or(-1));
  }
  [[noreturn]] void on_exit(int code) override {
    say("loop ended with", code);
    orlavie::platform::terminate_process(code);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "gtk_main") != 0 &&
                    std::strcmp(argv[1], "g_main_loop") != 0)) {
    std::fprintf(stderr, "usage: event_loop_nesting gtk_main | g_main_loop\n");
    return 2;
  }
  g_nested_gtk_main = std::strcmp(argv[1], "gtk_main") == 0;
  if (auto created = orlavie::platform::create_event_loop(); !created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 2;
  }
  Handler handler;
  orlavie::platform::run_event_loop(handler);
}
