#pragma once

// What the user of the test's display sees, as the window manager tells it:
// the managed windows from bottom to top, which of them are on screen, and
// which one has the focus.  Read over a connection of its own, so that it
// sees the windows of every program on the display, not only this
// process's.  Needs a window manager that keeps the EWMH lists (openbox).

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qdtest {

class XDesktop {
public:
    // One managed window.
    struct Win {
        unsigned long id = 0;
        std::string title;                        // _NET_WM_NAME (UTF-8), else WM_NAME
        int x = 0, y = 0, width = 0, height = 0;  // on the root window
    };

    // Opens a connection to $DISPLAY.  Throws std::runtime_error when it
    // cannot.
    XDesktop() : m_dpy(XOpenDisplay(nullptr)) {
        if (!m_dpy)
            throw std::runtime_error("cannot open the display");
    }

    ~XDesktop() { XCloseDisplay(m_dpy); }

    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    // Returns: the managed windows that are on screen (mapped, so neither
    // iconized nor withdrawn), from bottom to top of the stacking order.
    // A window that goes while it is read is left out.
    std::vector<Win> shown() {
        Trap trap(m_dpy);
        std::vector<Win> out;
        for (unsigned long id : rootWindows("_NET_CLIENT_LIST_STACKING")) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(m_dpy, id, &a) || a.map_state != IsViewable)
                continue;
            Win w;
            w.id = id;
            w.title = text(id, "_NET_WM_NAME");
            if (w.title.empty())
                w.title = text(id, "WM_NAME");
            Window child;
            if (!XTranslateCoordinates(m_dpy, id, DefaultRootWindow(m_dpy), 0, 0, &w.x, &w.y, &child))
                continue;
            w.width = a.width;
            w.height = a.height;
            out.push_back(w);
        }
        XSync(m_dpy, False);
        if (trap.failed)
            return {};  // something went meanwhile: the caller looks again
        return out;
    }

    // Returns: the window with the keyboard focus (_NET_ACTIVE_WINDOW), or 0.
    unsigned long active() {
        Trap trap(m_dpy);
        const std::vector<unsigned long> ids = rootWindows("_NET_ACTIVE_WINDOW");
        return ids.empty() ? 0 : ids[0];
    }

private:
    // Errors on this connection (a window that has just gone) are noted
    // instead of ending the process; errors of the framework's own
    // connection go to its handler as before.  GUI thread only.
    struct Trap {
        explicit Trap(Display* d) : dpy(d) {
            current() = this;
            previous = XSetErrorHandler(&Trap::handler);
        }
        ~Trap() {
            XSync(dpy, False);
            XSetErrorHandler(previous);
            current() = nullptr;
        }
        static Trap*& current() {
            static Trap* t = nullptr;
            return t;
        }
        static int handler(Display* d, XErrorEvent* e) {
            Trap* t = current();
            if (t && d == t->dpy) {
                t->failed = true;
                return 0;
            }
            return t && t->previous ? t->previous(d, e) : 0;
        }
        Display* dpy;
        XErrorHandler previous = nullptr;
        bool failed = false;
    };

    Atom atom(const char* name) { return XInternAtom(m_dpy, name, False); }

    std::vector<unsigned long> rootWindows(const char* property) {
        std::vector<unsigned long> ids;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_dpy, DefaultRootWindow(m_dpy), atom(property), 0, 4096, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data && format == 32) {
            const unsigned long* list = reinterpret_cast<const unsigned long*>(data);
            ids.assign(list, list + count);
        }
        if (data)
            XFree(data);
        return ids;
    }

    std::string text(unsigned long id, const char* property) {
        std::string out;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_dpy, id, atom(property), 0, 4096, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 8)
            out.assign(reinterpret_cast<const char*>(data), count);
        if (data)
            XFree(data);
        return out;
    }

    Display* m_dpy;
};

}  // namespace qdtest
