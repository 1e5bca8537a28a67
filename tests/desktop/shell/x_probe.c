// A small X client for the two-desktop test, run on the host's display and driven line by line on its
// standard input; each command answers one line of JSON on standard output.
//
//   window X Y W H   map a window there, painted in four coloured quadrants, that records the keys,
//                    buttons and pointer motion it gets; it takes the input focus
//   focus            give the window the input focus again
//   events           the events recorded since the last "events", as a list
//   state            the pointer's position and button mask, and the keycodes the server holds down
//   grab             what a client gets that grabs the pointer and the keyboard, and each physical
//                    input device; every grab that succeeds is let go at once
//   local key NAME   press and release the key of keysym NAME on the device "Xvfb keyboard", as
//                    the machine's own keyboard does
//   local button N   press and release button N of "Xvfb mouse"
//   local move DX DY move "Xvfb mouse" by DX, DY
//   quit
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

// Quadrants left to right, top to bottom.
static const unsigned long kColours[4] = {0xdc2828, 0x28c83c, 0x283cdc, 0xe6d228};

// Shared by all commands; window holds the last window made, and a later "window" command
// overwrites it.
static Display* display;
static Window window;
// Read by paint to split the window into four equal quadrants.
static int win_w, win_h;
// The events since the last "events" command, as JSON objects joined by commas; recorded_len
// excludes the NUL kept after them.
static char* recorded;
static size_t recorded_len, recorded_cap;

// Room is reserved for a comma, the text and its NUL, and capacity doubles the space needed.
// Example: empty buffer, "{}" needs 0 + 3 + 1 = 4, so capacity becomes 8 and the length 2; a
// second "{}" needs 2 + 3 + 1 = 6, fits, adds a comma at 2 and ends at length 5.
static void record(const char* json) {
    size_t n = strlen(json) + 1;
    if (recorded_len + n + 1 > recorded_cap) {
        recorded_cap = (recorded_len + n + 1) * 2;
        recorded = realloc(recorded, recorded_cap);
    }
    if (recorded_len > 0) recorded[recorded_len++] = ',';
    memcpy(recorded + recorded_len, json, n);
    recorded_len += n - 1;
}

// Quadrant i lies in column i % 2 and row i / 2, in kColours order.
static void paint(void) {
    GC gc = XCreateGC(display, window, 0, NULL);
    for (int i = 0; i < 4; ++i) {
        XSetForeground(display, gc, kColours[i]);
        XFillRectangle(display, window, gc, (i % 2) * win_w / 2, (i / 2) * win_h / 2, (unsigned)(win_w / 2),
                       (unsigned)(win_h / 2));
    }
    XFreeGC(display, gc);
    XFlush(display);
}

// Drains only what is already queued or readable, never blocking, so main can call it before and
// after each poll.
static void take_events(void) {
    while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        char line[200];
        switch (e.type) {
            case Expose:
                // Only the last Expose of a series repaints, so the window is painted once per
                // exposure.
                if (e.xexpose.count == 0) paint();
                break;
            case KeyPress:
            case KeyRelease: {
                // Group 0, level 0 gives the unshifted keysym name; modifiers are reported
                // separately in "state".
                KeySym sym = XkbKeycodeToKeysym(display, (KeyCode)e.xkey.keycode, 0, 0);
                const char* name = XKeysymToString(sym);
                // Coordinates are root-relative, so they can be compared with where the pointer
                // was sent on the screen.
                snprintf(line, sizeof line, "{\"t\":\"key\",\"press\":%s,\"keycode\":%u,\"key\":\"%s\",\"state\":%u}",
                         e.type == KeyPress ? "true" : "false", e.xkey.keycode, name ? name : "", e.xkey.state);
                record(line);
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                snprintf(line, sizeof line, "{\"t\":\"button\",\"press\":%s,\"button\":%u,\"x\":%d,\"y\":%d}",
                         e.type == ButtonPress ? "true" : "false", e.xbutton.button, e.xbutton.x_root,
                         e.xbutton.y_root);
                record(line);
                break;
            case MotionNotify:
                snprintf(line, sizeof line, "{\"t\":\"motion\",\"x\":%d,\"y\":%d}", e.xmotion.x_root,
                         e.xmotion.y_root);
                record(line);
                break;
            case MappingNotify:
                // Keeps Xlib's cached keyboard mapping current for later keysym lookups, such as
                // in "local key".
                XRefreshKeyboardMapping(&e.xmapping);
                break;
            default:
                break;
        }
    }
}

// Override-redirect keeps a window manager from moving or decorating the window, so it sits
// exactly at X, Y.
static void make_window(int x, int y, int w, int h) {
    win_w = w;
    win_h = h;
    XSetWindowAttributes a;
    a.override_redirect = True;
    a.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask | StructureNotifyMask;
    window = XCreateWindow(display, DefaultRootWindow(display), x, y, (unsigned)w, (unsigned)h, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(display, window);
    // Waits for MapNotify, which StructureNotifyMask delivers, because focusing an unmapped window
    // fails; other events read here are dropped, hence the explicit paint after.
    for (;;) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == MapNotify) break;
    }
    paint();
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    // The sync makes the server carry out the map and focus, and report any error, before main
    // answers.
    XSync(display, False);
}

// Returns 0 when no device has that name; with duplicates the last match wins.
static XID find_device(const char* name) {
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(display, &count);
    XID id = 0;
    for (int i = 0; i < count; ++i)
        if (devices[i].name && strcmp(devices[i].name, name) == 0) id = devices[i].id;
    XFreeDeviceList(devices);
    return id;
}

// Logs the error and returns, so a failed request does not end the process as Xlib's default
// handler would.
static int x_error(Display* d, XErrorEvent* e) {
    (void)d;
    fprintf(stderr, "x_probe: X error %d on request %d\n", e->error_code, e->request_code);
    return 0;
}

// Prints the raw status codes, so the driver can tell a successful grab (GrabSuccess or Success)
// from a refused one. Each successful grab is let go before the next is tried.
static void grab(void) {
    Window root = DefaultRootWindow(display);
    int pointer = XGrabPointer(display, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                               CurrentTime);
    if (pointer == GrabSuccess) XUngrabPointer(display, CurrentTime);
    int keyboard = XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (keyboard == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
    printf("{\"pointer\":%d,\"keyboard\":%d,\"devices\":{", pointer, keyboard);
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
    int first = 1;
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo* d = &info[i];
        int slave = d->use == XISlavePointer || d->use == XISlaveKeyboard || d->use == XIFloatingSlave;
        // Only enabled physical devices are tried: master devices, disabled ones and any device
        // named with XTEST are skipped.
        if (!slave || !d->enabled || (d->name && strstr(d->name, "XTEST"))) continue;
        // An empty event mask: the grab only tests whether the device can be taken, not its
        // events.
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
        XIEventMask mask = {d->deviceid, (int)sizeof bits, bits};
        int status = XIGrabDevice(display, d->deviceid, root, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync,
                                  False, &mask);
        if (status == Success) XIUngrabDevice(display, d->deviceid, CurrentTime);
        printf("%s\"%s\":%d", first ? "" : ",", d->name ? d->name : "", status);
        first = 0;
    }
    XIFreeDeviceInfo(info);
    XSync(display, False);
    printf("}}\n");
}

// Prints root coordinates, the button and modifier mask, and every keycode held down.
static void state(void) {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    char keys[32];
    XQueryKeymap(display, keys);
    printf("{\"x\":%d,\"y\":%d,\"mask\":%u,\"keys\":[", rx, ry, mask);
    int first = 1;
    for (int k = 0; k < 256; ++k) {
        // The keymap is 32 bytes with one bit per keycode: keycode 38 is bit 6 of byte 4.
        if (keys[k / 8] & (1 << (k % 8))) {
            printf("%s%d", first ? "" : ",", k);
            first = 0;
        }
    }
    printf("]}\n");
}

// Returns 0 on an unknown subcommand, bad arguments, a device that will not open or a keysym with
// no keycode. The events come from the named Xvfb devices, as the machine's own input does.
static int local(char* args) {
    char what[16] = {0}, name[64] = {0};
    int a = 0, b = 0;
    if (sscanf(args, "%15s", what) != 1) return 0;
    if (strcmp(what, "key") == 0 && sscanf(args, "%*s %63s", name) == 1) {
        XDevice* kb = XOpenDevice(display, find_device("Xvfb keyboard"));
        KeyCode code = XKeysymToKeycode(display, XStringToKeysym(name));
        if (!kb || code == 0) return 0;
        XTestFakeDeviceKeyEvent(display, kb, code, True, NULL, 0, CurrentTime);
        XTestFakeDeviceKeyEvent(display, kb, code, False, NULL, 0, CurrentTime);
        XCloseDevice(display, kb);
    } else if (strcmp(what, "button") == 0 && sscanf(args, "%*s %d", &a) == 1) {
        XDevice* mouse = XOpenDevice(display, find_device("Xvfb mouse"));
        if (!mouse) return 0;
        XTestFakeDeviceButtonEvent(display, mouse, (unsigned)a, True, NULL, 0, CurrentTime);
        XTestFakeDeviceButtonEvent(display, mouse, (unsigned)a, False, NULL, 0, CurrentTime);
        XCloseDevice(display, mouse);
    } else if (strcmp(what, "move") == 0 && sscanf(args, "%*s %d %d", &a, &b) == 2) {
        XDevice* mouse = XOpenDevice(display, find_device("Xvfb mouse"));
        if (!mouse) return 0;
        int axes[2] = {a, b};
        // Relative motion of the first two axes, starting at axis 0.
        XTestFakeDeviceMotionEvent(display, mouse, True, 0, axes, 2, CurrentTime);
        XCloseDevice(display, mouse);
    } else {
        return 0;
    }
    XSync(display, False);
    return 1;
}

int main(void) {
    display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "x_probe: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(x_error);
    // Line buffering sends each answer as soon as its newline is printed, so the driver never
    // waits on a full buffer.
    setvbuf(stdout, NULL, _IOLBF, 0);
    char line[256];
    for (;;) {
        struct pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
        // Xlib may already hold events read from the socket, which poll would not see, so they are
        // drained before waiting.
        take_events();
        if (poll(fds, 2, -1) < 0) continue;
        // When only the X connection woke poll, the loop goes back to drain its events; a hang-up
        // on stdin reaches fgets, which returns end of input and ends the loop.
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        if (!fgets(line, sizeof line, stdin)) break;
        take_events();
        int x, y, w, h;
        // Commands are matched by their leading word, and "window" is tried first because it must
        // parse all four numbers.
        if (sscanf(line, "window %d %d %d %d", &x, &y, &w, &h) == 4) {
            make_window(x, y, w, h);
            printf("{\"ok\":true}\n");
        } else if (strncmp(line, "focus", 5) == 0) {
            XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
            XSync(display, False);
            printf("{\"ok\":true}\n");
        } else if (strncmp(line, "events", 6) == 0) {
            // The sync brings in events caused by earlier requests before the list is printed.
            XSync(display, False);
            take_events();
            printf("[%.*s]\n", (int)recorded_len, recorded ? recorded : "");
            // Only the length is reset; the buffer is kept for the next events.
            recorded_len = 0;
        } else if (strncmp(line, "state", 5) == 0) {
            state();
        } else if (strncmp(line, "grab", 4) == 0) {
            grab();
        } else if (strncmp(line, "local ", 6) == 0) {
            printf("{\"ok\":%s}\n", local(line + 6) ? "true" : "false");
        } else if (strncmp(line, "quit", 4) == 0) {
            break;
        } else {
            printf("{\"error\":\"unknown command\"}\n");
        }
    }
    XCloseDisplay(display);
    return 0;
}
