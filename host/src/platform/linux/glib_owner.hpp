#pragma once
// Owners for the GLib handles the Linux window code holds.

#include <glib-object.h>

#include <memory>

namespace orlavie::platform::linux_glib {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GCharFree {
  void operator()(gchar* text) const { g_free(text); }
};
using GCharPtr = std::unique_ptr<gchar, GCharFree>;

struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GMainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

// A reference on a GObject that may be dropped on any thread. GTK and WebKit objects must not
// be finalised off the main thread, so a release elsewhere is handed to the event loop; once the
// loop has ended the process is ending and the object is left to it.
class MainThreadRef {
 public:
  explicit MainThreadRef(gpointer object) : object_(g_object_ref(object)) {}
  MainThreadRef(const MainThreadRef&) = delete;
  MainThreadRef& operator=(const MainThreadRef&) = delete;
  ~MainThreadRef();

  gpointer get() const { return object_; }

 private:
  gpointer object_;
};

}  // namespace orlavie::platform::linux_glib
