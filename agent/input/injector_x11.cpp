#include "agent/input/injector_x11.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

// After the program's own headers: Xlib's Status macro hides nimbrolan::Status, so this file spells
// it Result<void>.
#include "agent/x11/connection.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace nimbrolan::input {
namespace {

KeySym keysym_of(NamedKey key) {
    switch (key) {
        case NamedKey::Return:
            return XK_Return;
        case NamedKey::Space:
            return XK_space;
        case NamedKey::Tab:
            return XK_Tab;
        case NamedKey::Backspace:
            return XK_BackSpace;
        case NamedKey::Escape:
            return XK_Escape;
        case NamedKey::ForwardDelete:
            return XK_Delete;
        case NamedKey::Home:
            return XK_Home;
        case NamedKey::End:
            return XK_End;
        case NamedKey::PageUp:
            return XK_Prior;
        case NamedKey::PageDown:
            return XK_Next;
        case NamedKey::UpArrow:
            return XK_Up;
        case NamedKey::DownArrow:
            return XK_Down;
        case NamedKey::LeftArrow:
            return XK_Left;
        case NamedKey::RightArrow:
            return XK_Right;
        case NamedKey::Shift:
            return XK_Shift_L;
        case NamedKey::Control:
            return XK_Control_L;
        case NamedKey::Option:
            return XK_Alt_L;
        case NamedKey::Command:
            return XK_Super_L;
        case NamedKey::CapsLock:
            return XK_Caps_Lock;
        default:
            break;
    }
    return XK_F1 + (static_cast<unsigned>(key) - static_cast<unsigned>(NamedKey::F1));
}

KeySym keysym_of(const InjectorKey& key) {
    if (const auto* named = std::get_if<NamedKey>(&key)) return keysym_of(*named);
    // The table's characters are printable ASCII, whose keysyms are their codes.
    return static_cast<unsigned char>(std::get<char>(key));
}

unsigned button_number(protocol::PointerButton button) {
    switch (button) {
        case protocol::PointerButton::Left:
            return 1;
        case protocol::PointerButton::Middle:
            return 2;
        case protocol::PointerButton::Right:
            return 3;
    }
    return 1;
}

class X11Injector final : public Injector {
  public:
    explicit X11Injector(std::unique_ptr<x11::Connection> connection)
        : connection_(std::move(connection)), display_(connection_->get()) {
        const int screen = DefaultScreen(display_);
        root_ = RootWindow(display_, screen);
        root_width_ = DisplayWidth(display_, screen);
        root_height_ = DisplayHeight(display_, screen);
        // The screen changes size when its mode changes or a monitor comes or goes: the root window's
        // ConfigureNotify says so without a request per pointer move. The size is read once after
        // selecting, so that a change between connecting and selecting is not missed.
        XSelectInput(display_, root_, StructureNotifyMask);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, root_, &attributes) != 0) {
            root_width_ = attributes.width;
            root_height_ = attributes.height;
        }
        XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    }
    ~X11Injector() override { release(); }

    std::optional<DisplaySize> current_display_size() override {
        take_events();
        return DisplaySize{static_cast<double>(root_width_), static_cast<double>(root_height_)};
    }

    Result<void> move_to(std::int32_t x, std::int32_t y) override {
        take_events();
        // XTest coordinates are 16-bit; the root window bounds them anyway.
        const int cx = std::clamp<std::int64_t>(x, 0, std::max(root_width_ - 1, 0));
        const int cy = std::clamp<std::int64_t>(y, 0, std::max(root_height_ - 1, 0));
        XTestFakeMotionEvent(display_, DefaultScreen(display_), cx, cy, CurrentTime);
        return flush();
    }

    Result<void> button(protocol::PointerButton button, bool press) override {
        const unsigned number = button_number(button);
        XTestFakeButtonEvent(display_, number, press ? True : False, CurrentTime);
        if (press) {
            held_buttons_.insert(number);
        } else {
            held_buttons_.erase(number);
        }
        return flush();
    }

    Result<void> scroll(std::int32_t length, ScrollAxis axis) override {
        const WheelClicks clicks = wheel_clicks(length, axis);
        for (std::uint32_t i = 0; i < clicks.count; ++i) {
            XTestFakeButtonEvent(display_, clicks.button, True, CurrentTime);
            XTestFakeButtonEvent(display_, clicks.button, False, CurrentTime);
        }
        return flush();
    }

    Result<void> key(const InjectorKey& key, bool press) override {
        take_events();
        if (!press) {
            if (const auto held = held_keys_.find(key); held != held_keys_.end()) {
                XTestFakeKeyEvent(display_, held->second.keycode, False, CurrentTime);
                if (held->second.added_shift && --synthetic_shift_holders_ == 0) {
                    XTestFakeKeyEvent(display_, shift_keycode(), False, CurrentTime);
                }
                held_keys_.erase(held);
                return flush();
            }
        }
        auto resolved = resolve(key);
        if (!resolved) return std::move(resolved).error();
        if (!press) {
            // Not pressed through us: let the key up anyway, as asked.
            XTestFakeKeyEvent(display_, resolved->keycode, False, CurrentTime);
            return flush();
        }
        if (const auto held = held_keys_.find(key); held != held_keys_.end()) {
            XTestFakeKeyEvent(display_, held->second.keycode, True, CurrentTime);
            return flush();
        }
        // A character on the shifted level ('+' is Shift and '=' on a US layout) needs Shift for as
        // long as its key is down, or the server's auto-repeat types the unshifted character. Right
        // Shift keeps it apart from the viewer's own Shift, which is the left one.
        const bool add_shift = resolved->shifted && !held_keys_.contains(InjectorKey(NamedKey::Shift));
        if (add_shift && synthetic_shift_holders_++ == 0) {
            XTestFakeKeyEvent(display_, shift_keycode(), True, CurrentTime);
        }
        XTestFakeKeyEvent(display_, resolved->keycode, True, CurrentTime);
        held_keys_.emplace(key, HeldKey{resolved->keycode, add_shift});
        return flush();
    }

    void release() override {
        if (released_) return;
        released_ = true;
        if (connection_->lost()) return;
        // The server keeps XTest's keys and buttons down after this connection closes, and auto-repeats
        // held keys: let go of all of them.
        for (const auto& [key, held] : held_keys_)
            XTestFakeKeyEvent(display_, held.keycode, False, CurrentTime);
        if (synthetic_shift_holders_ > 0) XTestFakeKeyEvent(display_, shift_keycode(), False, CurrentTime);
        for (unsigned number : held_buttons_) XTestFakeButtonEvent(display_, number, False, CurrentTime);
        held_keys_.clear();
        held_buttons_.clear();
        synthetic_shift_holders_ = 0;
        for (const auto& [keysym, keycode] : borrowed_keycodes_) {
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_, keycode, 1, &none, 1);
        }
        borrowed_keycodes_.clear();
        XSync(display_, False);
    }

  private:
    struct HeldKey {
        KeyCode keycode;
        bool added_shift;
    };
    struct Resolved {
        KeyCode keycode;
        bool shifted;  // the keysym sits on the Shift level of that key
    };

    Result<void> flush() {
        XFlush(display_);
        if (connection_->lost()) return Error("the connection to the X server was lost");
        return {};
    }

    // Xlib caches the keyboard mapping and only refreshes it when the client reads MappingNotify; the
    // root window's size comes with its ConfigureNotify.
    void take_events() {
        if (connection_->lost()) return;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
            } else if (event.type == ConfigureNotify && event.xconfigure.window == root_) {
                root_width_ = event.xconfigure.width;
                root_height_ = event.xconfigure.height;
            }
        }
    }

    KeyCode shift_keycode() {
        if (shift_keycode_ == 0) shift_keycode_ = XKeysymToKeycode(display_, XK_Shift_R);
        if (shift_keycode_ == 0) shift_keycode_ = XKeysymToKeycode(display_, XK_Shift_L);
        return shift_keycode_;
    }

    Result<Resolved> resolve(const InjectorKey& key) {
        const KeySym keysym = keysym_of(key);
        if (const auto borrowed = borrowed_keycodes_.find(keysym); borrowed != borrowed_keycodes_.end()) {
            return Resolved{borrowed->second, false};
        }
        const KeyCode keycode = XKeysymToKeycode(display_, keysym);
        if (keycode != 0) {
            if (XkbKeycodeToKeysym(display_, keycode, 0, 0) == keysym) return Resolved{keycode, false};
            if (XkbKeycodeToKeysym(display_, keycode, 0, 1) == keysym && shift_keycode() != 0) {
                return Resolved{keycode, true};
            }
        }
        return borrow_keycode(keysym);
    }

    // The layout has no plain or shifted key for this keysym (F13 to F20 on most layouts, characters
    // on a third level): give it a keycode that the layout leaves empty, for the injector's lifetime.
    Result<Resolved> borrow_keycode(KeySym keysym) {
        int per_keycode = 0;
        const int count = max_keycode_ - min_keycode_ + 1;
        KeySym* mapping =
            XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_), count, &per_keycode);
        if (mapping == nullptr) return Error("cannot read the keyboard mapping");
        std::optional<KeyCode> spare;
        // From the top: low keycodes are the ones real keyboards use.
        for (int i = count - 1; i >= 0 && !spare; --i) {
            const KeyCode candidate = static_cast<KeyCode>(min_keycode_ + i);
            bool empty = true;
            for (int level = 0; level < per_keycode && empty; ++level) {
                empty = mapping[i * per_keycode + level] == NoSymbol;
            }
            if (empty) spare = candidate;
        }
        XFree(mapping);
        if (!spare) return Error("no key of the keyboard layout types keysym " + std::to_string(keysym));
        KeySym symbol = keysym;
        x11::ErrorTrap trap(display_);
        XChangeKeyboardMapping(display_, *spare, 1, &symbol, 1);
        if (auto error = trap.sync_and_check()) return Error("cannot map a spare keycode: " + *error);
        borrowed_keycodes_.emplace(keysym, *spare);
        return Resolved{*spare, false};
    }

    std::unique_ptr<x11::Connection> connection_;
    Display* display_;
    Window root_ = 0;
    int root_width_ = 0;
    int root_height_ = 0;
    int min_keycode_ = 8;
    int max_keycode_ = 255;
    KeyCode shift_keycode_ = 0;
    std::map<InjectorKey, HeldKey> held_keys_;
    std::set<unsigned> held_buttons_;
    int synthetic_shift_holders_ = 0;
    std::map<KeySym, KeyCode> borrowed_keycodes_;
    bool released_ = false;
};

}  // namespace

WheelClicks wheel_clicks(std::int32_t length, ScrollAxis axis) {
    // Scroll by minus the length, as a wheel whose positive values go up and left does; negate in 64
    // bits, where -INT32_MIN fits.
    const std::int64_t value = -static_cast<std::int64_t>(length);
    const std::uint64_t magnitude = static_cast<std::uint64_t>(value < 0 ? -value : value);
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(magnitude, MAX_WHEEL_CLICKS));
    if (axis == ScrollAxis::Vertical) return {value > 0 ? 4u : 5u, count};
    return {value > 0 ? 6u : 7u, count};
}

Result<std::unique_ptr<Injector>> create_x11_injector(const std::string& display_name) {
    auto connection = x11::Connection::open(display_name);
    if (!connection) return std::move(connection).error();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    const x11::ExtensionSetUp extensions;
    if (!XTestQueryExtension((*connection)->get(), &event_base, &error_base, &major, &minor)) {
        return Error(std::string(NOT_TRUSTED_MESSAGE));
    }
    return std::unique_ptr<Injector>(new X11Injector(std::move(*connection)));
}

InputSender spawn_input_thread(std::optional<DisplaySize> display_size) {
    return spawn_input_thread(display_size, [] { return create_x11_injector(); });
}

}  // namespace nimbrolan::input
