// The end-to-end tests' small X11 companion.
//   close <window-id>            sends WM_DELETE_WINDOW, as a window manager's close button does
//   drag-source <x> <y> <file>   shows a 200 × 100 window at (x, y) from which <file> can be
//                                dragged; prints "ready <window-id>", then "data-requested" when
//                                a drop target asks for the file and "drag-end" when a drag ends
//   watch                        prints "ready" once it listens, then "unmap <window-id>" and
//                                "destroy <window-id>" for the top-level windows, in the order
//                                the server reports them
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int close_window(const char* id_text) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const Window window = std::strtoul(id_text, nullptr, 0);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return sent != 0 ? 0 : 1;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

int watch_windows() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  say("ready");
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.xany.send_event != 0) continue;
    if (event.type == UnmapNotify) {
      std::printf("unmap %lu\n", static_cast<unsigned long>(event.xunmap.window));
    } else if (event.type == DestroyNotify) {
      std::printf("destroy %lu\n", static_cast<unsigned long>(event.xdestroywindow.window));
    } else {
      continue;
    }
    std::fflush(stdout);
  }
}

std::string g_uri;

void on_data_get(GtkWidget* /*widget*/, GdkDragContext* /*context*/, GtkSelectionData* data,
                 guint /*info*/, guint /*time*/, gpointer /*user*/) {
  gchar* uris[] = {const_cast<gchar*>(g_uri.c_str()), nullptr};
  gtk_selection_data_set_uris(data, uris);
  say("data-requested");
}

void on_drag_end(GtkWidget* /*widget*/, GdkDragContext* /*context*/, gpointer /*user*/) {
  say("drag-end");
}

gboolean on_mapped(GtkWidget* window, GdkEvent* /*event*/, gpointer /*user*/) {
  const auto id = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  std::printf("ready %lu\n", static_cast<unsigned long>(id));
  std::fflush(stdout);
  return FALSE;
}

int drag_source(int argc, char** argv, int x, int y, const char* file) {
  gtk_init(&argc, &argv);
  gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
  g_uri = uri != nullptr ? uri : "";
  g_free(uri);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "e2e drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);

  static const GtkTargetEntry kUriList{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &kUriList, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) return close_window(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "watch") == 0) return watch_windows();
  if (argc == 5 && std::strcmp(argv[1], "drag-source") == 0) {
    return drag_source(argc, argv, std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  }
  std::fprintf(stderr, "usage: %s close <window-id> | drag-source <x> <y> <file> | watch\n",
               argv[0]);
  return 2;
}
