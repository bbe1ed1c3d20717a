// The desktop backend over GTK 3. The toolkit's loop is the main run loop:
// a GLib source watches the main dispatch queue's wake descriptor and drains
// the queue on the main thread whenever it has work.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>

#include "appkit/DisplayBackend.h"
#include "appkit/NSScreen.h"
#include "appkit/NSWindow.h"
#include "dispatch/Dispatch.h"

namespace appkit_detail {
namespace {

// Turns a model coordinate into a pixel count that surely fits an int. NaN and infinities become
// 0, anything beyond a million is cut to it, and halves round away from zero: 799.5 gives 800 and
// -0.5 gives -1.
int toPixels(double v) {
  if (!std::isfinite(v)) return 0;
  if (v > 1e6) return 1000000;
  if (v < -1e6) return -1000000;
  return static_cast<int>(std::lround(v));
}

// The desktop reports moves and resizes many times a second while the user
// drags; they reach the model once the window has been still this long.
constexpr guint kSettleMilliseconds = 150;

// Keeps one GTK window in step with its model in both directions. apply() sends down only what
// differs from applied_, and the signal handlers pass the desktop's changes up through events_.
// GTK holds this object as a raw pointer in its signals and its timer, so the destructor has to
// take back both.
class GtkNativeWindow final : public NativeWindow {
 public:
  explicit GtkNativeWindow(NativeWindowEvents events) : events_(std::move(events)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Takes a reference of its own, so window_ stays a valid pointer even if GTK lets go of the
    // window first; the destructor's unref pairs with it.
    g_object_ref_sink(window_);
    content_ = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window_), content_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkNativeWindow::onDelete), this);
    g_signal_connect(window_, "destroy-event", G_CALLBACK(&GtkNativeWindow::onDestroyed), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkNativeWindow::onConfigure), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkNativeWindow::onActive), this);
    g_signal_connect(content_, "draw", G_CALLBACK(&GtkNativeWindow::onDraw), this);
  }

  ~GtkNativeWindow() override {
    // The order matters: a pending timer would fire into a dead object, and destroying the widget
    // with the handlers still connected could call back into one being torn down.
    if (settle_) g_source_remove(settle_);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  void apply(const NativeWindowState& s) override {
    GtkWindow* w = GTK_WINDOW(window_);
    // first_ forces every property out once, because a wanted value may equal the default in
    // applied_ without the desktop window having it.
    if (first_ || s.title != applied_.title) gtk_window_set_title(w, s.title.c_str());
    if (first_ || s.styleMask != applied_.styleMask) {
      gtk_window_set_decorated(w, (s.styleMask & NSWindowStyleMaskTitled) != 0);
      gtk_window_set_deletable(w, (s.styleMask & NSWindowStyleMaskClosable) != 0);
      gtk_window_set_resizable(w, (s.styleMask & NSWindowStyleMaskResizable) != 0);
    }
    if (first_ || !(s.minSize == applied_.minSize) || s.styleMask != applied_.styleMask) {
      GdkGeometry hints{};
      // At least one pixel each way, so a model without a minimum size still gives a usable hint.
      hints.min_width = std::max(1, toPixels(s.minSize.width));
      hints.min_height = std::max(1, toPixels(s.minSize.height));
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (first_ || s.dark != applied_.dark) {
      // This setting belongs to the whole toolkit, not to the window, so the last window to change
      // it decides for all. The content's background, in contrast, follows each window's own
      // state.
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", s.dark ? TRUE : FALSE, nullptr);
      // The drawing itself comes later from the loop, when applied_ already holds the new value.
      gtk_widget_queue_draw(content_);
    }
    if (first_ || !(s.frame == applied_.frame)) {
      int x = toPixels(s.frame.origin.x), y = toPixels(s.frame.origin.y);
      int width = std::max(1, toPixels(s.frame.size.width)), height = std::max(1, toPixels(s.frame.size.height));
      // Keeps a report from echoing. If the user drags the window to 800 by 600 and the model
      // applies that same frame in answer, it differs from applied_ but equals reported_, so the
      // desktop is not asked to move or resize again.
      if (!(s.frame == reported_)) {
        // A window that cannot be resized takes its content's size: hold the content to the frame.
        if ((s.styleMask & NSWindowStyleMaskResizable) == 0) gtk_widget_set_size_request(content_, width, height);
        else gtk_widget_set_size_request(content_, -1, -1);
        // GTK heeds the default size only until the window is first shown; after that it takes an
        // explicit resize.
        if (shown_) {
          gtk_window_resize(w, width, height);
        } else {
          gtk_window_set_default_size(w, width, height);
        }
        gtk_window_move(w, x, y);
      }
    }
    applied_ = s;
    first_ = false;
  }

  void show() override {
    shown_ = true;
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* me = static_cast<GtkNativeWindow*>(self);
    // The model decides; it destroys this window when it closes.
    auto close = me->events_.closeRequested;
    if (close) close();
    // TRUE stops GTK's default handling, which would destroy the window whatever the model
    // decided.
    return TRUE;
  }

  static gboolean onDestroyed(GtkWidget*, GdkEvent*, gpointer self) {
    auto* me = static_cast<GtkNativeWindow*>(self);
    auto destroyed = me->events_.destroyed;
    if (destroyed) destroyed();
    return TRUE;
  }

  // Restarts the timer at each event, so a drag that sends one every 10 ms gives a single report,
  // 150 ms after the last. FALSE lets GTK go on with its own handling of the event.
  static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer self) {
    auto* me = static_cast<GtkNativeWindow*>(self);
    if (me->settle_) g_source_remove(me->settle_);
    me->settle_ = g_timeout_add(kSettleMilliseconds, &GtkNativeWindow::onSettled, me);
    return FALSE;
  }

  static gboolean onSettled(gpointer self) {
    auto* me = static_cast<GtkNativeWindow*>(self);
    // Cleared before anything else, since this source ends with the return below. A stale id would
    // make the destructor, which may run inside the callback, remove a source that is already on
    // its way out.
    me->settle_ = 0;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(me->window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(me->window_), &width, &height);
    me->reported_ = NSMakeRect(x, y, width, height);
    // Copied first: the model may close (and so destroy) this window from inside.
    auto changed = me->events_.frameChanged;
    if (changed) changed(me->reported_);
    return G_SOURCE_REMOVE;
  }

  static void onActive(GObject*, GParamSpec*, gpointer self) {
    auto* me = static_cast<GtkNativeWindow*>(self);
    bool active = gtk_window_is_active(GTK_WINDOW(me->window_));
    auto changed = me->events_.activeChanged;
    if (changed) changed(active);
  }

  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
    auto* me = static_cast<GtkNativeWindow*>(self);
    // Until the Dart side draws, the content is the appearance's background.
    if (me->applied_.dark) cairo_set_source_rgb(cr, 0.12, 0.12, 0.13);
    else cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
    cairo_paint(cr);
    (void)widget;
    return TRUE;
  }

  NativeWindowEvents events_;
  GtkWidget* window_ = nullptr;
  GtkWidget* content_ = nullptr;
  NativeWindowState applied_;
  // Starts with a negative size, which no report from the desktop has, so the model's first frame
  // is not taken for an echo.
  NSRect reported_{{-1e9, -1e9}, {-1, -1}};
  bool first_ = true;
  bool shown_ = false;
  guint settle_ = 0;
};

// Ties the main dispatch queue to GTK's loop for as long as the object lives. The watch is added
// on creation, but the queue is drained through it only while a GLib loop is turning.
class GtkBackend final : public DisplayBackend {
 public:
  GtkBackend() { source_ = g_unix_fd_add(dispatch::runloop::mainWakeFd(), G_IO_IN, &GtkBackend::onMainQueue, nullptr); }
  ~GtkBackend() override {
    if (source_) g_source_remove(source_);
  }

  NSRect screenFrame() const override { return monitorRect(false); }
  NSRect screenVisibleFrame() const override { return monitorRect(true); }

  std::unique_ptr<NativeWindow> makeWindow(NativeWindowEvents events) override {
    return std::make_unique<GtkNativeWindow>(std::move(events));
  }

  void run() override { gtk_main(); }
  void stop() override {
    // GTK complains about quitting when no loop runs. A stop() that comes before run() is
    // therefore dropped, and the caller has to remember it.
    if (gtk_main_level() > 0) gtk_main_quit();
  }

 private:
  static gboolean onMainQueue(gint, GIOCondition, gpointer) {
    dispatch::runloop::drainMain();
    return G_SOURCE_CONTINUE;
  }

  // Falls back step by step: the primary monitor, which some desktops do not name, then the first
  // one, then the fixed headless size, so callers get a rectangle in any case.
  static NSRect monitorRect(bool workArea) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return NSMakeRect(0, 0, NSScreen::kHeadlessWidth, NSScreen::kHeadlessHeight);
    GdkRectangle r{};
    if (workArea) gdk_monitor_get_workarea(monitor, &r);
    else gdk_monitor_get_geometry(monitor, &r);
    return NSMakeRect(r.x, r.y, r.width, r.height);
  }

  guint source_ = 0;
};

bool hasDisplayVariable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (v && *v) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<DisplayBackend> openDisplayBackend() {
  if (!dispatch::isMainThread() || !hasDisplayVariable()) return nullptr;
  // Unlike gtk_init(), this reports failure instead of ending the process, which lets the
  // application go on headless.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkBackend>();
}

}  // namespace appkit_detail
