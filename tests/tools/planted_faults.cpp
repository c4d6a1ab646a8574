// Plants one fault of our own where third-party code calls us, for planted_faults_test to read in
// the sanitizer's report:
//   planted_faults hand-off    a job handed to the main loop (GtkShell::on_main_loop): no race
//   planted_faults race        the same, and the worker writes what the job reads after the hand-off
//   planted_faults leak-glib   an idle callback that GLib's main loop runs leaks a block
//   planted_faults leak-gtk    a GTK signal handler leaks a block
//   planted_faults leak-vlc    LibVLC's open callback of a media leaks a block
#include <glib.h>
#include <gtk/gtk.h>
#include <vlc/vlc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "audio/vlc.h"
#include "desktop/gtk/window.h"

// Read by the job on the main loop: written by the worker before the hand-off, and in `race` after.
int planted_before_hand_off = 0;
int planted_race_target = 0;

namespace {

// A block nothing points to once the callback returns.
[[gnu::noinline]] void drop_block() {
  void* volatile block = std::malloc(48);
  std::memset(block, 1, 48);
  block = nullptr;
}

int hand_off(bool race) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto shell = std::make_shared<lexaro::desktop::GtkShell>();
  int seen = 0;
  shell->on_close([&] {
    seen = planted_before_hand_off + planted_race_target;
    g_main_loop_quit(loop);
  });
  shell->loop_started();
  std::thread worker([&] {
    planted_before_hand_off = 1;
    shell->request_exit();
    if (race) planted_race_target = 1;
  });
  g_main_loop_run(loop);
  worker.join();
  shell->loop_ended();
  g_main_loop_unref(loop);
  std::printf("the job saw %d\n", seen);
  return 0;
}

[[gnu::noinline]] gboolean planted_idle_leak(gpointer loop) {
  drop_block();
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

int leak_glib() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(planted_idle_leak, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}

int gtk_signals_seen = 0;

[[gnu::noinline]] void planted_gtk_leak(GtkAdjustment*, gpointer) {
  drop_block();
  ++gtk_signals_seen;
}

int leak_gtk() {
  // An adjustment emits its signal from GTK's own code and needs no display.
  GtkAdjustment* adjustment = gtk_adjustment_new(0, 0, 10, 1, 1, 0);
  g_object_ref_sink(adjustment);
  g_signal_connect(adjustment, "value-changed", G_CALLBACK(planted_gtk_leak), nullptr);
  gtk_adjustment_set_value(adjustment, 5);
  g_object_unref(adjustment);
  return gtk_signals_seen == 1 ? 0 : 2;
}

std::atomic<bool> vlc_opened{false};

[[gnu::noinline]] int planted_vlc_leak(void*, void**, uint64_t*) {
  drop_block();
  vlc_opened = true;
  return -1;  // no input: the player gives up at once
}
// LibVLC opens no media without a reader.
ssize_t no_bytes(void*, unsigned char*, size_t) { return 0; }

int leak_vlc() {
  auto made = lexaro::audio::vlc_instance({});
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 2;
  }
  libvlc_media_t* media =
      libvlc_media_new_callbacks(*made, planted_vlc_leak, no_bytes, nullptr, nullptr, nullptr);
  libvlc_media_player_t* player = libvlc_media_player_new_from_media(media);
  libvlc_media_release(media);
  if (player == nullptr || libvlc_media_player_play(player) != 0) return 2;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!vlc_opened && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  libvlc_media_player_stop(player);
  libvlc_media_player_release(player);
  libvlc_release(*made);
  if (!vlc_opened) std::fprintf(stderr, "LibVLC did not call the open callback within 60 s\n");
  return vlc_opened ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "hand-off") return hand_off(false);
  if (mode == "race") return hand_off(true);
  if (mode == "leak-glib") return leak_glib();
  if (mode == "leak-gtk") return leak_gtk();
  if (mode == "leak-vlc") return leak_vlc();
  std::fprintf(stderr, "usage: planted_faults hand-off|race|leak-glib|leak-gtk|leak-vlc\n");
  return 2;
}
