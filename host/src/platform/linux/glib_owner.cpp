/*
 * Drops a MainThreadRef's GObject reference on the main thread, at once there and otherwise
 * through a task posted to the event loop.
 */
#include "platform/linux/glib_owner.hpp"

#include "platform/platform.hpp"

namespace orlavie::platform::linux_glib {

MainThreadRef::~MainThreadRef() {
  if (is_main_thread()) {
    g_object_unref(object_);
    return;
  }
  gpointer object = object_;
  (void)post_to_event_loop([object] { g_object_unref(object); });
}

}  // namespace orlavie::platform::linux_glib
