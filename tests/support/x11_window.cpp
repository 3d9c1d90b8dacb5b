/*
 * Finds the X window of a process by walking the window tree from the root and matching
 * _NET_WM_PID, then reads that window's _NET_WM_NAME or sends it a WM_DELETE_WINDOW client
 * message. Each public call opens its own display connection through Display_, which installs an
 * error handler that ignores X errors and closes the connection when it goes out of scope.
 */
#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <functional>

namespace zinth::test {
namespace {

// Windows of other programs on the shared display come and go while the tree is walked: a
// request on one that just went fails with BadWindow, which must not end the test process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

struct Display_ {
    Display* display = XOpenDisplay(nullptr);
    // Xlib's error handler is set for the whole process, so it stays in place after this
    // connection closes.
    Display_() { XSetErrorHandler(ignore_x_errors); }
    ~Display_() {
        if (display) XCloseDisplay(display);
    }
};

std::optional<unsigned long> cardinal_property(Display* d, Window w, const char* name) {
    // True asks only for an atom that already exists; if no client ever interned the name, no
    // window can carry the property.
    Atom atom = XInternAtom(d, name, True);
    if (atom == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    // Only one 32-bit item is requested, and Xlib returns format-32 data as longs, which is why it
    // is read as unsigned long.
    if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && count == 1 && format == 32)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
}

std::optional<std::string> utf8_property(Display* d, Window w, const char* name) {
    Atom atom = XInternAtom(d, name, True);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", True);
    if (atom == None || utf8 == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<std::string> value;
    // The length is counted in four-byte units, so at most 4096 bytes are read; for this 8-bit
    // data, count is the number of bytes.
    if (XGetWindowProperty(d, w, atom, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data && type == utf8)
        value = std::string(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return value;
}

// Depth-first over the window tree: the first window whose _NET_WM_PID is `pid`.
std::optional<Window> find_window(Display* d, Window under, pid_t pid) {
    // A matching window ends the search at once, and its children are not visited.
    if (auto owner = cardinal_property(d, under, "_NET_WM_PID"); owner && *owner == static_cast<unsigned long>(pid))
        return under;
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    // A failed query, such as on a window that has just gone, skips that subtree.
    if (XQueryTree(d, under, &root, &parent, &children, &count)) {
        // Stops at the first match, so a process with several windows gives the first one in
        // depth-first order.
        for (unsigned int i = 0; i < count && !found; ++i) found = find_window(d, children[i], pid);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

std::optional<std::string> window_title_of(pid_t pid) {
    Display_ x;
    if (!x.display) return std::nullopt;
    auto window = find_window(x.display, DefaultRootWindow(x.display), pid);
    if (!window) return std::nullopt;
    return utf8_property(x.display, *window, "_NET_WM_NAME");
}

bool send_close_request(pid_t pid) {
    Display_ x;
    if (!x.display) return false;
    auto window = find_window(x.display, DefaultRootWindow(x.display), pid);
    if (!window) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(x.display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, the event goes to the client that created the window, which is the
    // process itself.
    XSendEvent(x.display, *window, False, NoEventMask, &event);
    XFlush(x.display);
    return true;
}

}  // namespace zinth::test
