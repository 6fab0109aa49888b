// A stand-in for the host at the end of an update: the GTK main loop runs on the main thread with
// a window that keeps redrawing, while a worker thread installs the archive given as argv[1]
// through the real installation effects. The process must end with 0 from the worker thread.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "updater/install.hpp"

namespace {

// Says so if any destructor of static storage runs on the way out, where it could race the
// main thread's event loop.
struct StaticWitness {
  ~StaticWitness() { std::fputs("static destructor ran\n", stderr); }
} g_witness;

std::vector<std::uint8_t> g_package;
GtkWidget* g_window = nullptr;

class Handler final : public orlavie::platform::EventLoopHandler {
 public:
  void on_ready() override {
    g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(g_window), 320, 200);
    gtk_widget_show_all(g_window);
    g_timeout_add(
        1,
        [](gpointer) -> gboolean {
          if (g_window != nullptr) gtk_widget_queue_draw(g_window);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const orlavie::updater::UpdateToInstall update{
          .app_name = "Orlavie",
          .version = "0.11.0",
          .install_mode = orlavie::updater::InstallMode::Passive,
          .restart_after_install = true,
          .launch_arguments = {"orlavie-desktop"},
          .installer_arguments = {}};
      const auto effects = orlavie::updater::real_install_effects(
          [] { (void)orlavie::platform::post_to_event_loop([] { gtk_widget_hide(g_window); }); });
      const auto result = orlavie::updater::install_update_windows(g_package, update, effects);
      std::fprintf(stderr, "the installation returned: %s\n",
                   result ? "success" : result.error().c_str());
      _exit(3);
    }).detach();
  }
  void on_exit_requested(std::optional<int> /*code*/) override {}
  [[noreturn]] void on_exit(int code) override {
    std::fprintf(stderr, "the event loop ended with %d\n", code);
    _exit(4);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  g_package.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (auto created = orlavie::platform::create_event_loop(); !created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 5;
  }
  Handler handler;
  orlavie::platform::run_event_loop(handler);
}
