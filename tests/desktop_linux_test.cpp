// The desktop program as a Linux desktop sees it: its icon, its frame on a small screen under a
// window manager, the import and export dialogs typed into with real X input, and its install.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/media_formats.h"
#include "common/json.h"
#include "desktop/gtk/dialogs.h"
#include "test_util.h"
#include "tests/gtk_in_process.h"
#include "xvfb.h"

// Last: the X headers, then the scaffolding, which drops Xlib's clashing macros.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include "tests/window_test.h"

namespace lexaro::desktop {
namespace {

namespace fs = std::filesystem;
using namespace lexaro::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests the desktop program in two ways. Whole-program tests start it as a child process on a
// virtual X server, find its window through a second X connection, and read properties and take
// pictures from outside. Dialog tests run GTK inside the test process and send keys and clicks
// through the X server, so the test itself must keep turning GTK's main loop for input to arrive
// and callbacks to run. Nearly everything happens asynchronously, so state is polled until it
// holds before it is checked.
const fs::path build_dir = fs::path(LEXARO_TEST_MODEL_DIR).parent_path();

// Processes ended with the test, so that a failed assertion leaves none behind; the sanitizer
// reports in their logs are copied to the test's.
class Children {
 public:
  // A pid of zero or less means the start failed and is not kept, because kill() with such a value
  // signals whole groups of processes. The log is kept either way, so what was written before a
  // failure is still looked at.
  pid_t add(pid_t pid, const fs::path& log) {
    if (pid > 0) pids_.push_back(pid);
    logs_.push_back(log);
    return pid;
  }
  // For a process the test has already reaped: its number may belong to another process by the
  // time the destructor sends SIGKILL. Its log stays on the list.
  void forget(pid_t pid) { std::erase(pids_, pid); }
  ~Children() {
    // Every process is killed and reaped before the logs are read, so nothing is still writing to
    // them.
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (const fs::path& log : logs_) echo_sanitizer_reports(log);
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<fs::path> logs_;
};

// A window property of 32-bit items; empty when it is not set.
std::vector<long> long_property(Display* d, Window w, const char* name) {
  Atom type;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  // The length is counted in 32-bit units, so 1 << 22 asks for up to 16 MiB in one read. The seven
  // icon sizes checked below need 90176 pixels and 14 size fields, far below that.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 22, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands over 32-bit items as an array of C long, which is 8 bytes on 64-bit Linux.
    // Reading them as 32-bit integers would give every value followed by a stray half.
    const long* v = reinterpret_cast<const long*>(data);
    out.assign(v, v + count);
  }
  // Xlib allocated the buffer, so it is released even when the format was not the one wanted.
  if (data != nullptr) XFree(data);
  return out;
}

// The border widths the window manager puts around the client area, in pixels. The fields stand in
// the order of the property's items.
struct Frame {
  long left = 0, right = 0, top = 0, bottom = 0;
};

// Empty until the window manager has set the property, which keeps "not framed yet" apart from a
// frame whose borders are zero.
std::optional<Frame> frame_of(Display* d, Window w) {
  const std::vector<long> v = long_property(d, w, "_NET_FRAME_EXTENTS");
  if (v.size() != 4) return std::nullopt;
  return Frame{v[0], v[1], v[2], v[3]};
}

TEST(FramedWindow, FitsA1366x768WorkAreaMaximizedOrNotAndCarriesTheLogo) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb laptop("1366x768x24");
  ASSERT_FALSE(laptop.display().empty()) << "Xvfb did not start";
  TempDir dir;
  // Started before the program, so that a window manager is there to frame the window when it
  // first appears.
  WindowManager wm(laptop.display(), dir / "wm");
  ASSERT_TRUE(wm.running()) << read_text(dir / "wm" / "openbox.txt");

  const std::vector<std::string> env = clean_env(dir.path(), laptop.display());
  write_text(dir / "config" / "settings.json", json::dump(json::Value{{"scenario", "show"}}));
  Children children;
  const pid_t pid = children.add(spawn({LEXARO_APP_TEST}, env, dir / "app.txt"), dir / "app.txt");
  XDisplay x(laptop.display());
  ASSERT_NE(x.d, nullptr);
  Window client = 0;
  // The window can exist before it is mapped, and be mapped before its frame is known, so all
  // three conditions must hold in the same round.
  ASSERT_TRUE(wait_until([&] {
    client = find_client(x.d, DefaultRootWindow(x.d), "Lexaro");
    return client != 0 && placement(x.d, client).viewable && frame_of(x.d, client).has_value();
  })) << read_text(dir / "app.txt").substr(0, 2000);

  const int area_w = 1366, area_h = 768;
  // Measures anew on each call and leaves the result in `p` and `f`, which the failure messages
  // and the later checks read. The placement is the client area and the frame lies outside it:
  // with a title bar of 20 pixels the client must start at y 20 or lower.
  const auto fits = [&](Placement& p, Frame& f) {
    p = placement(x.d, client);
    f = frame_of(x.d, client).value_or(Frame{});
    return p.x - f.left >= 0 && p.y - f.top >= 0 && p.x + p.width + f.right <= area_w &&
           p.y + p.height + f.bottom <= area_h;
  };
  Placement p;
  Frame f;
  EXPECT_TRUE(wait_until([&] { return fits(p, f); }, std::chrono::seconds(20)))
      << "frame " << f.left << "," << f.right << "," << f.top << "," << f.bottom << " around " << p.width
      << "x" << p.height << " at " << p.x << "," << p.y;
  EXPECT_GT(f.top, 0) << "the window manager framed no title bar";
  // As large as the screen lets it be: only the frame is taken off the minimum size.
  EXPECT_EQ(p.width, 1280);
  // The height is what the screen limits: borders of 20 above and 4 below would leave 744 of the
  // 768 pixels.
  EXPECT_EQ(p.height, area_h - f.top - f.bottom);
  XSizeHints hints{};
  long supplied = 0;
  // Returns zero when the window carries no size hints. A minimum size larger than the room inside
  // the frame would forbid the window manager to make the window fit.
  ASSERT_NE(XGetWMNormalHints(x.d, client, &hints, &supplied), 0);
  EXPECT_LE(hints.min_height, area_h - f.top - f.bottom);
  EXPECT_LE(hints.min_width, area_w - f.left - f.right);
  EXPECT_TRUE(screenshot(laptop.display(), 0, 0, area_w, area_h, build_dir / "desktop-1366x768.png"));

  // Every usual size of the logo, its amber face left of the bars.
  const std::vector<long> icon = long_property(x.d, client, "_NET_WM_ICON");
  std::set<long> sizes;
  unsigned long face = 0;
  // The property holds one image after another: width, height, then width times height pixels. The
  // size is checked against the end of the data before any pixel is read, and the step skips the
  // two size fields and the pixels.
  for (std::size_t i = 0; i + 2 <= icon.size();) {
    const long w = icon[i], h = icon[i + 1];
    ASSERT_EQ(w, h);
    ASSERT_LE(i + 2 + static_cast<std::size_t>(w * h), icon.size());
    sizes.insert(w);
    // The pixel in row 16, column 2 of the 32-pixel image, 516 items after the image's start. The
    // mask drops the upper half of the long, which may be filled with ones because the colour's
    // top bit is set.
    if (w == 32) face = static_cast<unsigned long>(icon[i + 2 + 16 * 32 + 2]) & 0xffffffffUL;
    i += 2 + static_cast<std::size_t>(w * h);
  }
  EXPECT_EQ(sizes, (std::set<long>{16, 24, 32, 48, 64, 128, 256}));
  // Alpha comes first, so the leading ff means fully opaque.
  EXPECT_EQ(face, 0xfff59e0bUL);

  // Maximized by the window manager, the frame's bottom edge stays on the screen too.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = client;
  e.xclient.message_type = XInternAtom(x.d, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  // 1 asks for the states to be added, where 0 would remove them; one message carries both
  // directions. The 1 in the last item says that the request comes from an ordinary application.
  e.xclient.data.l[0] = 1;
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(x.d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  e.xclient.data.l[2] = static_cast<long>(XInternAtom(x.d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  e.xclient.data.l[3] = 1;
  // Sent to the root window with the substructure masks, because that is where a window manager
  // listens for such requests. The client window itself would not act on it.
  XSendEvent(x.d, DefaultRootWindow(x.d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(x.d);
  // fits() runs first and refreshes `p` and `f` for the comparisons after it. The client and its
  // side borders must together span all 1366 pixels, which the earlier width of 1280 is not meant
  // to satisfy.
  EXPECT_TRUE(wait_until([&] { return fits(p, f) && p.width + f.left + f.right == area_w && p.width > 1280; },
                         std::chrono::seconds(20)))
      << p.width << "x" << p.height << " at " << p.x << "," << p.y << " in a frame of top " << f.top;
  EXPECT_TRUE(
      screenshot(laptop.display(), 0, 0, area_w, area_h, build_dir / "desktop-1366x768-maximized.png"));

  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  // Only after wait_exit() has collected the process; if an assertion fails earlier, the
  // destructor still ends it.
  children.forget(pid);
}

// Empty when no filter is selected.
std::string filter_name(GtkWidget* chooser) {
  GtkFileFilter* f = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
  return f != nullptr ? gtk_file_filter_get_name(f) : "";
}

// Looks the button up by its response, so the check does not depend on the order of the buttons.
// Empty when the dialog has no button for that response.
std::string button_label(GtkWidget* dialog, gint response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return b != nullptr ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

// Key presses through the X server to the window that has the focus, as a keyboard gives them.
class Keyboard {
 public:
  // Uses the server the in-process GTK draws on, so both dialog tests call gtk_in_process() before
  // they make one.
  Keyboard() : x_(in_process_server().display()) {}

  // Gives `window` the input focus, the pointer over it.
  void focus(GtkWidget* window) {
    // The widget must be a shown top-level window: without a realized GDK window there is no X id,
    // and the X server refuses the focus to a window that is not viewable.
    GdkWindow* g = gtk_widget_get_window(window);
    const Window id = gdk_x11_window_get_xid(g);
    XRaiseWindow(x_.d, id);
    XSetInputFocus(x_.d, id, RevertToParent, CurrentTime);
    int wx = 0, wy = 0;
    gdk_window_get_origin(g, &wx, &wy);
    XTestFakeMotionEvent(x_.d, -1, wx + 20, wy + 20, 0);
    XFlush(x_.d);
    // GTK learns of the focus only when its main loop handles the event. Keys sent before that
    // could go to the window that had the focus earlier.
    spin_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) == TRUE; });
  }

  // XTest takes key codes, not symbols, so each symbol is looked up in the server's keyboard map.
  // The modifiers go down before the key and come up after it, so that they cover the whole press
  // and do not stay held for the next.
  void press(KeySym sym, bool shift = false, bool control = false) {
    const KeyCode shift_key = XKeysymToKeycode(x_.d, XK_Shift_L),
                  control_key = XKeysymToKeycode(x_.d, XK_Control_L);
    const KeyCode key = XKeysymToKeycode(x_.d, sym);
    if (control) XTestFakeKeyEvent(x_.d, control_key, True, 0);
    if (shift) XTestFakeKeyEvent(x_.d, shift_key, True, 0);
    XTestFakeKeyEvent(x_.d, key, True, 0);
    XTestFakeKeyEvent(x_.d, key, False, 0);
    if (shift) XTestFakeKeyEvent(x_.d, shift_key, False, 0);
    if (control) XTestFakeKeyEvent(x_.d, control_key, False, 0);
    XFlush(x_.d);
    // Each key handled before the next: the name box completes as it is typed into.
    for (int i = 0; i < 6; ++i) {
      // Six rounds with 3 ms between them give each key at least 18 ms, so a path of 40 characters
      // takes about 0.7 s to type.
      spin();
      g_usleep(3000);
    }
  }

  // A click of the first button in the middle of `widget`.
  void click(GtkWidget* widget) {
    // For a widget without a window of its own, such as a button, GDK gives the parent's window
    // and the allocation is relative to it. An origin of 100, an offset of 10 and a width of 80
    // put the click at x 150.
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    XTestFakeMotionEvent(x_.d, -1, x + a.x + a.width / 2, y + a.y + a.height / 2, 0);
    XTestFakeButtonEvent(x_.d, 1, True, 0);
    XTestFakeButtonEvent(x_.d, 1, False, 0);
    XFlush(x_.d);
    for (int i = 0; i < 6; ++i) {
      spin();
      g_usleep(3000);
    }
  }

  // Replaces the text of the focused box: Ctrl+A, then the text key by key.
  void type_over(const std::string& text) {
    // Selecting everything first makes the first typed character replace the old text.
    press(XK_a, false, true);
    for (const char c : text) {
      // In the Latin-1 range a key symbol equals its character code, so an ASCII byte can be used
      // directly. A character of several UTF-8 bytes would be typed as several wrong ones, so the
      // text must be ASCII.
      const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(c));
      const KeyCode key = XKeysymToKeycode(x_.d, sym);
      // Shift is needed when the key's plain symbol is another one: the key for T gives t without
      // it, while the key for t needs none.
      press(sym, XkbKeycodeToKeysym(x_.d, key, 0, 0) != sym);
    }
  }

 private:
  XDisplay x_;
};

TEST(ImportDialog, OffersEverySupportedKindAndAllFilesInTheProgramsWords) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(gtk_in_process());
  TempDir dir;
  write_text(dir / "talk.opus", "x");
  // The page sends the back end's list as it is.
  std::string extensions;
  // Builds the inside of a JSON array: wav and mp3 would become "wav","mp3", with a comma before
  // each item but the first.
  for (const lexaro::audio::MediaFormat& f : lexaro::audio::media_formats)
    extensions += (extensions.empty() ? "\"" : ",\"") + std::string(f.extension) + "\"";
  const std::string given = R"J({"options":{"multiple":true,
      "title":"Audio- oder Videodateien importieren","acceptLabel":"Importieren","cancelLabel":"Abbrechen",
      "missingPath":"Die Datei „{path}“ existiert nicht.",
      "filters":[{"name":"Alle unterstützten Formate","extensions":[)J" +
                            extensions + R"J(]},
                 {"name":"Alle Dateien","extensions":["*"]}]}})J";
  DialogOptions options = parse_dialog_options(json::parse(given).value()).value();
  // The temporary folder is known only at run time, so it is set after parsing. chooser_in() is
  // then asked for the chooser in that folder.
  options.default_path = dir.path().string();
  // Unset means the callback has not run; an empty list means it ran and no file was chosen.
  std::optional<std::vector<std::string>> answer;
  show_open_dialog(nullptr, options, [&](std::vector<std::string> paths) { answer = std::move(paths); });
  GtkWidget* chooser = chooser_in(dir.path());
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(button_label(chooser, GTK_RESPONSE_ACCEPT), "Importieren");
  EXPECT_EQ(button_label(chooser, GTK_RESPONSE_CANCEL), "Abbrechen");

  std::vector<std::string> names;
  std::vector<GtkFileFilter*> filters;
  GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  for (GSList* l = list; l != nullptr; l = l->next) {
    filters.push_back(GTK_FILE_FILTER(l->data));
    names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
  }
  // Frees only the list's cells. The filters belong to the chooser, so the pointers kept above
  // stay usable while it is open.
  g_slist_free(list);
  ASSERT_EQ(names, (std::vector<std::string>{"Alle unterstützten Formate", "Alle Dateien"}));
  EXPECT_EQ(filter_name(chooser), "Alle unterstützten Formate");
  const auto shows = [](GtkFileFilter* f, const char* name) {
    GtkFileFilterInfo info{};
    // Tells the filter which fields of the struct are filled in; here it can judge by the shown
    // name alone.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(f, &info) == TRUE;
  };
  for (const lexaro::audio::MediaFormat& f : lexaro::audio::media_formats) {
    std::string upper(f.extension);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // For wav this gives Wav, so the names tried are talk.wav, TALK.WAV and a.b.Wav: the case must
    // not matter, nor further dots before the extension.
    const std::string mixed = upper.substr(0, 1) + std::string(f.extension.substr(1));
    for (const std::string& name : {"talk." + std::string(f.extension), "TALK." + upper, "a.b." + mixed})
      EXPECT_TRUE(shows(filters[0], name.c_str())) << name;
  }
  EXPECT_FALSE(shows(filters[0], "notes.txt"));
  // Only the end of the name counts, not a supported extension in the middle.
  EXPECT_FALSE(shows(filters[0], "talk.wav.txt"));
  EXPECT_TRUE(shows(filters[1], "notes.txt"));

  // A typed path that names nothing is named in the program's words and not answered: no entry
  // is made of it.
  Keyboard keys;
  const std::string gone = (dir / "gone.opus").string();
  keys.focus(chooser);
  // Ctrl+L opens GTK's box for typing a location, which the open dialog does not show at first.
  keys.press(XK_l, false, true);
  keys.type_over(gone);
  keys.press(XK_Return);
  GtkWidget* box = nullptr;
  // Also stops when the dialog answers, so that a wrong answer fails at once with its own message
  // instead of running into the time limit.
  ASSERT_TRUE(spin_until([&] { return (box = shown_question()) != nullptr || answer.has_value(); }));
  ASSERT_FALSE(answer.has_value()) << "answered before the user was told";
  gchar* said = nullptr;
  g_object_get(box, "text", &said, nullptr);
  EXPECT_EQ(take(said), "Die Datei „" + gone + "“ existiert nicht.");
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(box)), std::string("Orvane Lexaro"));
  keys.focus(box);
  keys.press(XK_Return);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); })) << "closing the box did not answer";
  // Closing the message ends the whole dialog with an empty list; the user is not returned to the
  // chooser.
  EXPECT_EQ(*answer, std::vector<std::string>{});
  EXPECT_EQ(shown_question(), nullptr);

  // Typed as a location and confirmed with Return.
  answer.reset();
  show_open_dialog(nullptr, options, [&](std::vector<std::string> paths) { answer = std::move(paths); });
  ASSERT_NE(chooser = chooser_in(dir.path()), nullptr);
  keys.focus(chooser);
  keys.press(XK_l, false, true);
  keys.type_over((dir / "talk.opus").string());
  keys.press(XK_Return);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); })) << "the dialog did not answer";
  EXPECT_EQ(*answer, (std::vector<std::string>{(dir / "talk.opus").string()}));
}

// The default name has two dots on purpose: changing the filter must replace only the last part,
// so talk.final.html becomes talk.final.txt. The dialog fills in {name} and {folder} when it asks
// about an existing file.
DialogOptions export_options() {
  const char* options = R"J({"options":{"title":"Transkript exportieren",
      "defaultPath":"talk.final.html","acceptLabel":"Speichern","cancelLabel":"Abbrechen",
      "replaceQuestion":"Eine Datei namens „{name}“ existiert bereits.","replaceDetail":"Sie liegt in „{folder}“.",
      "replaceLabel":"Ersetzen","filters":[
      {"name":"HTML (*.html)","extensions":["html"]},{"name":"Text (*.txt)","extensions":["txt"]},
      {"name":"Rich Text Format (*.rtf)","extensions":["rtf"]},
      {"name":"SubRip-Untertitel (*.srt)","extensions":["srt"]},
      {"name":"WebVTT-Untertitel (*.vtt)","extensions":["vtt"]}]}})J";
  return parse_dialog_options(json::parse(options).value()).value();
}

TEST(ExportDialog, KeepsWhatWasTypedAndOpensWhereTheLastExportWent) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(gtk_in_process());
  TempDir dir;
  const fs::path docs = dir / "Dokumente", other = dir / "other";
  fs::create_directories(docs);
  fs::create_directories(other);
  fs::create_directories(dir / "config");
  // Makes the Documents folder one inside the temporary folder: $HOME in this file is expanded
  // with the HOME set below, and the file itself is looked for under XDG_CONFIG_HOME.
  write_text(dir / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  write_text(docs / "meeting.srt", "old");
  write_text(other / "notes.srt", "old");
  lexaro::testing::EnvVar home("HOME", dir.path().string());
  lexaro::testing::EnvVar config("XDG_CONFIG_HOME", (dir / "config").string());
  // The outer optional says whether the callback has run, the inner one whether it brought a path.
  // Testing `answer` as a condition therefore asks only whether the dialog has answered.
  std::optional<std::optional<std::string>> answer;
  auto done = [&](std::optional<std::string> path) { answer = std::move(path); };
  Keyboard keys;

  // The first export opens in Documents, in our words.
  show_save_dialog(nullptr, export_options(), done);
  GtkWidget* chooser = chooser_in(docs);
  ASSERT_NE(chooser, nullptr) << "not opened in " << docs;
  EXPECT_EQ(current_name(chooser), "talk.final.html");
  EXPECT_EQ(filter_name(chooser), "HTML (*.html)");
  EXPECT_EQ(button_label(chooser, GTK_RESPONSE_ACCEPT), "Speichern");
  EXPECT_EQ(button_label(chooser, GTK_RESPONSE_CANCEL), "Abbrechen");

  // A typed subtitle name with the HTML filter selected: the filter follows the name, and the
  // existing file is asked about in our words.
  keys.focus(chooser);
  // The save dialog's name box already has the focus, so no Ctrl+L is needed before typing.
  keys.type_over("meeting.srt");
  keys.press(XK_Return);
  GtkWidget* question = nullptr;
  ASSERT_TRUE(spin_until([&] { return (question = shown_question()) != nullptr || answer; }));
  ASSERT_FALSE(answer) << "answered without asking: " << answer->value_or("none");
  EXPECT_EQ(filter_name(chooser), "SubRip-Untertitel (*.srt)");
  gchar* text = nullptr;
  gchar* detail = nullptr;
  g_object_get(question, "text", &text, "secondary-text", &detail, nullptr);
  EXPECT_EQ(take(text), "Eine Datei namens „meeting.srt“ existiert bereits.");
  EXPECT_EQ(take(detail), "Sie liegt in „Dokumente“.");
  EXPECT_EQ(button_label(question, GTK_RESPONSE_ACCEPT), "Ersetzen");
  EXPECT_EQ(button_label(question, GTK_RESPONSE_CANCEL), "Abbrechen");
  int cx = 0, cy = 0;
  gdk_window_get_origin(gtk_widget_get_window(chooser), &cx, &cy);
  EXPECT_TRUE(screenshot(in_process_server().display(), cx, cy, gtk_widget_get_allocated_width(chooser),
                         gtk_widget_get_allocated_height(chooser), build_dir / "desktop-export-replace.png"));
  keys.focus(question);
  // Escape goes to the question alone: it closes, while the chooser stays open with the typed name
  // and has given no answer.
  keys.press(XK_Escape);
  ASSERT_TRUE(spin_until([] { return shown_question() == nullptr; }));
  EXPECT_FALSE(answer);
  EXPECT_EQ(current_name(chooser), "meeting.srt");
  EXPECT_EQ(fs::path(current_folder(chooser)), docs);

  // A path into another folder without an extension: the selected filter's is added; Cancel on
  // the question keeps that folder and name, and the next Save writes there.
  keys.focus(chooser);
  // SubRip is still the selected filter from the name typed before, so notes becomes notes.srt,
  // which exists and is asked about.
  keys.type_over((other / "notes").string());
  keys.press(XK_Return);
  ASSERT_TRUE(spin_until([&] { return (question = shown_question()) != nullptr || answer; }));
  ASSERT_FALSE(answer) << "answered without asking: " << answer->value_or("none");
  keys.focus(question);
  keys.click(gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL));
  ASSERT_TRUE(spin_until([&] { return shown_question() == nullptr; }));
  EXPECT_EQ(take(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))), (other / "notes.srt").string());
  keys.focus(chooser);
  // Save is pressed without typing again, so the question can come up only if the chooser kept the
  // folder and the completed name.
  keys.click(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT));
  ASSERT_TRUE(spin_until([&] { return (question = shown_question()) != nullptr || answer; }));
  ASSERT_FALSE(answer) << "answered without asking: " << answer->value_or("none");
  keys.focus(question);
  // Return without choosing a button takes the replace action, as the path in the answer shows.
  keys.press(XK_Return);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, (other / "notes.srt").string());
  EXPECT_TRUE(spin_until([] { return shown_chooser() == nullptr; }));

  // The next export opens where the last one went; a filter change renames the typed name, and a
  // name without an extension gets the filter's.
  answer.reset();
  show_save_dialog(nullptr, export_options(), done);
  ASSERT_NE(chooser = chooser_in(other), nullptr) << "not opened in " << other;
  GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  // Entry 1 is the Text filter, counting from zero in the order of export_options(). The rename is
  // checked without turning the main loop, so it has to happen while the filter is being set.
  gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), GTK_FILE_FILTER(g_slist_nth_data(list, 1)));
  g_slist_free(list);
  EXPECT_EQ(current_name(chooser), "talk.final.txt");
  keys.focus(chooser);
  keys.type_over("summary");
  keys.press(XK_Return);
  ASSERT_TRUE(spin_until([&] { return answer.has_value() || shown_question() != nullptr; }));
  ASSERT_TRUE(answer.has_value()) << "asked about a file that does not exist";
  EXPECT_EQ(*answer, (other / "summary.txt").string());
  // The user agreed to replace this file, yet it is unchanged: the dialog only hands back a path
  // and leaves the writing to its caller.
  EXPECT_EQ(read_text(other / "notes.srt"), "old");
}

TEST(SaveTarget, TypedKindDecidesElseTheChosenFiltersIsAdded) {
  const std::vector<FileFilter> filters = {{"HTML", {"html"}}, {"Text", {"txt"}}, {"SubRip", {"srt"}}};
  // Points into the vector, as do the results of typed_filter() compared below by address, so
  // `filters` must not change while they are in use.
  const FileFilter* html = &filters[0];
  // A known extension is kept as typed, whatever its case. An unknown one such as .v2 counts as
  // part of the name, a trailing dot is not doubled, a name that only starts with a dot has no
  // extension, and a dot in the folder's name is ignored.
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/d/meeting.srt", "/d/meeting.srt"},      {"/d/meeting.SRT", "/d/meeting.SRT"},
      {"/d/meeting", "/d/meeting.html"},         {"/d/meeting.v2", "/d/meeting.v2.html"},
      {"/d/meeting.", "/d/meeting.html"},        {"/d/.txt", "/d/.txt.html"},
      {"/d.srt/meeting", "/d.srt/meeting.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(save_target(c.path, filters, html), c.want) << c.path;
  EXPECT_EQ(typed_filter("/d/a.TXT", filters), &filters[1]);
  EXPECT_EQ(typed_filter("/d/a.v2", filters), nullptr);
}

// The install as `make install` makes it, into a DESTDIR; its desktop entry's command starts the
// installed program on a clean account, and `make uninstall` takes every file away again.
TEST(Install, EntryIsValidAndItsCommandStartsTheInstalledProgram) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  TempDir dir;
  const fs::path dest = dir / "dest", prefix = dest / "usr/local";
  // DESTDIR is put in front of the prefix, so files meant for /usr/local land under dest/usr/local
  // and the real system is not touched.
  ASSERT_EQ(run_logged({"cmake", "--install", build_dir.string(), "--prefix", "/usr/local"},
                       {"PATH=/usr/bin:/bin", "DESTDIR=" + dest.string()}, dir / "install.txt"),
            0)
      << read_text(dir / "install.txt");

  const fs::path entry = prefix / "share/applications/com.tessaly.orvane.lexaro.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(
      run_logged({"desktop-file-validate", entry.string()}, {"PATH=/usr/bin:/bin"}, dir / "validate.txt"), 0)
      << read_text(dir / "validate.txt");
  const std::string text = read_text(entry);
  // The line breaks on both sides make each a match of a whole line, not of part of a longer one.
  for (const char* line :
       {"\nName=Orvane Lexaro\n", "\nIcon=com.tessaly.orvane.lexaro\n", "\nCategories=AudioVideo;Audio;\n"})
    EXPECT_THAT(text, HasSubstr(line));
  // The program takes no file from its command line, so it offers to open none.
  EXPECT_THAT(text, Not(HasSubstr("MimeType=")));
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string dim = std::to_string(size);
    const std::string png = read_text(
        prefix / ("share/icons/hicolor/" + dim + "x" + dim + "/apps/com.tessaly.orvane.lexaro.png"));
    // A PNG starts with 8 bytes of signature, then 4 of length, 4 of chunk type and 4 each for
    // width and height, 24 in all. Checking this first keeps the reads below inside the string.
    ASSERT_GE(png.size(), 24u) << size;
    EXPECT_EQ(png.substr(1, 3), "PNG") << size;
    // The header's width, big-endian.
    EXPECT_EQ(static_cast<unsigned char>(png[18]) << 8 | static_cast<unsigned char>(png[19]), size);
  }
  EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/scalable/apps/com.tessaly.orvane.lexaro.svg"));

  const std::size_t exec_at = text.find("\nExec=");
  ASSERT_NE(exec_at, std::string::npos);
  // "\nExec=" has six characters, so the value starts six after the match and runs up to the next
  // line break.
  const std::string exec = text.substr(exec_at + 6, text.find('\n', exec_at + 6) - exec_at - 6);
  // With no space and no % code the value is a bare program name, which the steps below join to
  // the bin folder as it stands.
  ASSERT_EQ(exec.find_first_of(" %"), std::string::npos) << exec;
  EXPECT_EQ(run_logged({(prefix / "bin/lexaro-server").string(), "--help"}, {"PATH=/usr/bin:/bin"},
                       dir / "server.txt"),
            0)
      << read_text(dir / "server.txt");

  Xvfb screen;
  ASSERT_FALSE(screen.display().empty());
  std::vector<std::string> env = clean_env(dir / "account", screen.display());
  // Relies on PATH being the second entry that clean_env() returns; another order there would
  // overwrite a different variable.
  env[1] = "PATH=" + (prefix / "bin").string() + ":/usr/bin:/bin";
  Children children;
  // The command as a launcher runs it: found on the PATH, here the installed bin folder first.
  ASSERT_TRUE(fs::exists(prefix / "bin" / exec)) << exec;
  const pid_t pid =
      children.add(spawn({(prefix / "bin" / exec).string()}, env, dir / "app.txt"), dir / "app.txt");
  XDisplay x(screen.display());
  ASSERT_NE(x.d, nullptr);
  EXPECT_TRUE(wait_until([&] {
    const Window w = find_client(x.d, DefaultRootWindow(x.d), "Lexaro");
    return w != 0 && placement(x.d, w).viewable;
  })) << read_text(dir / "app.txt").substr(0, 2000);
  // The program is ended and collected before the uninstall takes its files away.
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0) << read_text(dir / "app.txt").substr(0, 2000);
  children.forget(pid);

  // Gets the same build folder, DESTDIR and prefix as the install, so that it looks for the files
  // where they were put.
  EXPECT_EQ(run_logged({"make", "-s", "-C", LEXARO_SOURCE_DIR, "uninstall", "BUILD=" + build_dir.string(),
                        "DESTDIR=" + dest.string(), "PREFIX=/usr/local"},
                       {"PATH=/usr/bin:/bin"}, dir / "uninstall.txt"),
            0)
      << read_text(dir / "uninstall.txt");
  std::vector<std::string> left;
  // Folders may stay behind; anything else that is left, links included, fails the test by its
  // path.
  for (const auto& e : fs::recursive_directory_iterator(dest))
    if (!e.is_directory()) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace lexaro::desktop
