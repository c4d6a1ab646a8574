#pragma once
// The program's logo as its window and launcher icon, drawn from the SVG compiled into the program.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <string_view>

namespace lexaro::desktop {

// The icon name of the launcher and its theme files: the application identifier.
inline constexpr std::string_view icon_name = "com.tessaly.orvane.lexaro";

// The usual icon sizes in pixels; the window gets all of them.
inline constexpr int icon_sizes[] = {16, 24, 32, 48, 64, 128, 256};

// The logo's SVG text (web/public/lexaro.svg).
extern const std::string_view logo_svg;

// The logo drawn `size` pixels square, owned by the caller; null with `error` set when the SVG
// loader of gdk-pixbuf is missing.
GdkPixbuf* logo_pixbuf(int size, std::string* error = nullptr);

// Makes the logo, in every size of icon_sizes, the default icon of the program's windows (main
// thread, after gtk_init). False when it cannot be drawn.
bool set_default_window_icon(std::string* error = nullptr);

}  // namespace lexaro::desktop
