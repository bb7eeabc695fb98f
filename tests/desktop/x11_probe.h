#pragma once

// What the tests look at on the X display: the program's top-level window, its
// title, size and size hints, the input focus, and the close a user would ask for.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

// Xlib's macros clash with names in the tests and the core; keep what is needed as constants.
inline constexpr Window kNoWindow = 0L;
inline constexpr int kXFalse = 0;
#undef None
#undef Status
#undef Bool
#undef True
#undef False

namespace tessil::test {

class X11Probe {
 public:
  explicit X11Probe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    // A window may go away while it is looked at; that is an answer, not a reason to end the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~X11Probe() {
    if (display_) XCloseDisplay(display_);
  }
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  bool ok() const { return display_ != nullptr; }

  std::string title(Window w) {
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", kXFalse);
    Atom net_name = XInternAtom(display_, "_NET_WM_NAME", kXFalse);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, net_name, 0, 1024, kXFalse, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return out;
  }

  // The first top-level window whose title is `wanted`; waits up to `bound` for it.
  std::optional<Window> find_window(const std::string& wanted, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    do {
      if (auto w = search(DefaultRootWindow(display_), wanted)) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  std::pair<int, int> size(Window w) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, w, &attributes);
    return {attributes.width, attributes.height};
  }

  std::optional<std::pair<int, int>> min_size(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return std::pair{hints.min_width, hints.min_height};
  }

  // The colour shown at (x, y) of the window as 0xRRGGBB, as the X server holds it;
  // none when the window cannot be read.
  std::optional<unsigned long> pixel(Window w, int x, int y) {
    XImage* image = XGetImage(display_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xffffffUL;
    XDestroyImage(image);
    return value;
  }

  void request_close(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", kXFalse);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", kXFalse));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, kXFalse, NoEventMask, &event);
    XFlush(display_);
  }

  void focus_root() {
    XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display_, kXFalse);
  }

  // True once the input focus is on `w` or inside it, within `bound`.
  bool wait_focus_in(Window w, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    do {
      Window focus = kNoWindow;
      int revert = 0;
      XGetInputFocus(display_, &focus, &revert);
      if (focus != kNoWindow && focus != PointerRoot && inside(focus, w)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  bool exists(Window w) {
    XWindowAttributes attributes{};
    bool found = XGetWindowAttributes(display_, w, &attributes) != 0;
    XSync(display_, kXFalse);
    return found && attributes.map_state == IsViewable;
  }

 private:
  std::optional<Window> search(Window w, const std::string& wanted) {
    if (title(w) == wanted) return w;
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) found = search(children[i], wanted);
    if (children) XFree(children);
    return found;
  }

  bool inside(Window w, Window ancestor) {
    while (w != kNoWindow) {
      if (w == ancestor) return true;
      Window root, parent;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, w, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      if (parent == root) return false;
      w = parent;
    }
    return false;
  }

  Display* display_;
};

}  // namespace tessil::test
