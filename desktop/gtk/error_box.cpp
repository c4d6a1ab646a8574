/*
 * Shows an error box from a second process, so the caller needs no working GTK loop of its own.
 * The parent half spawns this executable with the marker argument, text and caption, then blocks
 * until that child exits. The child half recognises the marker, runs one modal dialog and returns
 * an exit code.
 */
#include "desktop/gtk/error_box.h"

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "common/text.h"

extern char** environ;

namespace lexaro::desktop {

namespace {

// LEXARO_TEST_ERROR_BOX_MS closes the box after that many milliseconds in test builds.
std::optional<long> auto_close_ms() {
#ifdef LEXARO_TEST_HOOKS
  const char* value = std::getenv("LEXARO_TEST_ERROR_BOX_MS");
  return value == nullptr ? std::nullopt : parse_count(value);
#else
  return std::nullopt;
#endif
}

gboolean close_error_box(gpointer dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return G_SOURCE_REMOVE;
}

}  // namespace

void show_error_box(const std::string& text, const std::string& caption) {
  std::string self = "/proc/self/exe";
  std::string flag(error_box_argument);
  std::string t = text;
  std::string c = caption;
  // The argument array takes writable char pointers, hence the local copies; run_error_box_child
  // reads them in this order.
  char* args[] = {self.data(), flag.data(), t.data(), c.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, environ) != 0) return;
  int status = 0;
  // A signal can interrupt the wait, so only EINTR repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> run_error_box_child(int argc, char** argv) {
  if (argc < 2 || argv[1] != error_box_argument) return std::nullopt;
  const char* text = argc > 2 ? argv[2] : "";
  const char* caption = argc > 3 ? argv[3] : "";
  // Unlike gtk_init, this returns when no display opens, giving exit code 1.
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(box), caption);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  if (std::optional<long> ms = auto_close_ms()) g_timeout_add(static_cast<guint>(*ms), close_error_box, box);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return 0;
}

}  // namespace lexaro::desktop
