#pragma once
// The program's top-level windows as the X server sees them, found by the
// process id and title they carry, and closed the way a window manager's
// close button does it (WM_DELETE_WINDOW).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pallwick::e2e {

struct XTopWindow {
    Window id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool mapped = false;
    int min_width = 0;  // from the size hints; 0 when none are set
    int min_height = 0;
};

namespace detail {

// The title as UTF-8: our titles hold characters that WM_NAME cannot carry.
inline std::string window_title(Display* d, Window w) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* prop = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &prop) ==
            Success &&
        prop) {
        title.assign(reinterpret_cast<char*>(prop), items);
        XFree(prop);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// Calls `fn` for every top-level window of `pid` titled `title`.
inline void each_window(pid_t pid, std::string_view title,
                        const std::function<void(Display*, Window)>& fn) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    // A window may go between the listing and the look at it; Xlib's own
    // handler would end the test for that.
    XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Atom wm_pid = XInternAtom(d, "_NET_WM_PID", True);
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (wm_pid != None && XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* prop = nullptr;
            if (XGetWindowProperty(d, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                   &after, &prop) != Success || !prop)
                continue;
            bool same = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(prop)) == pid;
            XFree(prop);
            if (same && window_title(d, children[i]) == title) fn(d, children[i]);
        }
        if (children) XFree(children);
    }
    XSync(d, False);
    XSetErrorHandler(before);
    XCloseDisplay(d);
}

}  // namespace detail

// The windows that are there, mapped or not; a destroyed one is gone.
inline std::vector<XTopWindow> top_windows(pid_t pid, std::string_view title) {
    std::vector<XTopWindow> out;
    detail::each_window(pid, title, [&](Display* d, Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, w, &a)) return;
        XTopWindow t{w, a.x, a.y, a.width, a.height, a.map_state == IsViewable};
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
            t.min_width = hints.min_width;
            t.min_height = hints.min_height;
        }
        out.push_back(t);
    });
    return out;
}

// Answers whether a window was asked.
inline bool ask_to_close(pid_t pid, std::string_view title) {
    bool sent = false;
    detail::each_window(pid, title, [&](Display* d, Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &ev);
        sent = true;
    });
    return sent;
}

}  // namespace pallwick::e2e
