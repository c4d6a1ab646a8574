/*
 * Draws the embedded SVG afresh at each icon size, so small icons are rendered rather than shrunk
 * from a large bitmap, and gives GTK the whole set or nothing.
 */
#include "desktop/gtk/icon.h"

#include <gtk/gtk.h>

namespace lexaro::desktop {

GdkPixbuf* logo_pixbuf(int size, std::string* error) {
  GInputStream* in =
      g_memory_input_stream_new_from_data(logo_svg.data(), static_cast<gssize>(logo_svg.size()), nullptr);
  GError* e = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream_at_scale(in, size, size, TRUE, nullptr, &e);
  g_object_unref(in);
  if (pixbuf == nullptr) {
    if (error != nullptr)
      *error = std::string("the logo cannot be drawn: ") + (e != nullptr ? e->message : "");
    if (e != nullptr) g_error_free(e);
  }
  return pixbuf;
}

bool set_default_window_icon(std::string* error) {
  GList* list = nullptr;
  for (const int size : icon_sizes) {
    GdkPixbuf* p = logo_pixbuf(size, error);
    if (p == nullptr) {
      g_list_free_full(list, g_object_unref);
      return false;
    }
    list = g_list_append(list, p);
  }
  gtk_window_set_default_icon_list(list);
  // GTK keeps its own references to the pixbufs, so the list and ours are released here.
  g_list_free_full(list, g_object_unref);
  return true;
}

}  // namespace lexaro::desktop
