// lexaro-icons FOLDER: writes the launcher icons of the install, FOLDER/<N>x<N>/apps/<name>.png
// for every icon size, at build time.

#include <cstdio>
#include <filesystem>
#include <string>

#include "desktop/gtk/icon.h"

// Stops at the first failure, leaving icons already written in place: 2 means wrong arguments, 1 a
// drawing or writing error, 0 that every size was saved.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace lexaro::desktop;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  for (const int size : icon_sizes) {
    std::string error;
    GdkPixbuf* p = logo_pixbuf(size, &error);
    if (p == nullptr) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const std::string dim = std::to_string(size);
    const fs::path dir = fs::path(argv[1]) / (dim + "x" + dim) / "apps";
    std::error_code ec;
    // With the error code a failure here does not throw; a folder that could not be made shows up
    // as a failed save below.
    fs::create_directories(dir, ec);
    const fs::path file = dir / (std::string(icon_name) + ".png");
    GError* e = nullptr;
    const bool ok = gdk_pixbuf_save(p, file.c_str(), "png", &e, nullptr) == TRUE;
    // Released before the check, so both outcomes free it.
    g_object_unref(p);
    if (!ok) {
      std::fprintf(stderr, "write %s: %s\n", file.c_str(), e != nullptr ? e->message : "");
      if (e != nullptr) g_error_free(e);
      return 1;
    }
  }
  return 0;
}
