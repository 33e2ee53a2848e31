// Sends a window the close request a window manager sends when its close button is pressed. Apart from
// the tests because the X headers define macros that clash with the test framework's names.
#include <X11/Xlib.h>

#include <string>

bool request_close(const std::string& name) {
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return false;
    Window root = DefaultRootWindow(x), parent, *children = nullptr;
    unsigned count = 0;
    bool sent = false;
    if (XQueryTree(x, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !sent; ++i) {
            char* title = nullptr;
            if (XFetchName(x, children[i], &title) && title != nullptr && name == title) {
                XEvent e{};
                e.xclient.type = ClientMessage;
                e.xclient.window = children[i];
                e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
                e.xclient.format = 32;
                e.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
                e.xclient.data.l[1] = CurrentTime;
                sent = XSendEvent(x, children[i], False, NoEventMask, &e) != 0;
            }
            if (title != nullptr) XFree(title);
        }
        if (children != nullptr) XFree(children);
    }
    XCloseDisplay(x);
    return sent;
}

