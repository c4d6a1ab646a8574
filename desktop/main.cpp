#include "desktop/gtk/app.h"
#include "desktop/gtk/error_box.h"

int main(int argc, char** argv) {
  // The watchdog's error box runs in a child process of this executable.
  if (const std::optional<int> code = lexaro::desktop::run_error_box_child(argc, argv)) return *code;
  lexaro::desktop::run(argc, argv);
}
