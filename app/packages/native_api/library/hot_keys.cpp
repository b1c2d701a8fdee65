/*
 * Registers global hot keys with the X server and reports their presses. The X calls run on one
 * thread, which the first posted command starts; Set and Listen only queue work or swap the sink
 * under a mutex. The thread sleeps on an eventfd and the X connection, runs queued commands, then
 * looks up each key press among its grabs and sends the id found to the current sink.
 */
#include "app/packages/native_api/library/hot_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "app/packages/native_api/abi_codec.h"

namespace app::native_api {

namespace {

// Qt's key codes of the keys that have no Latin-1 code.
struct SpecialKey {
    std::uint32_t qt;
    unsigned long keysym;
};
constexpr SpecialKey kSpecialKeys[] = {
    {0x01000000, XK_Escape},   {0x01000001, XK_Tab},         {0x01000003, XK_BackSpace},
    {0x01000004, XK_Return},   {0x01000005, XK_KP_Enter},    {0x01000006, XK_Insert},
    {0x01000007, XK_Delete},   {0x01000008, XK_Pause},       {0x01000009, XK_Print},
    {0x01000010, XK_Home},     {0x01000011, XK_End},         {0x01000012, XK_Left},
    {0x01000013, XK_Up},       {0x01000014, XK_Right},       {0x01000015, XK_Down},
    {0x01000016, XK_Page_Up},  {0x01000017, XK_Page_Down},   {0x01000024, XK_Caps_Lock},
    {0x01000025, XK_Num_Lock}, {0x01000026, XK_Scroll_Lock},
};

// One grab: the key and the exact modifier state it was grabbed with.
using Grab = std::pair<int, unsigned>;

int gXError = 0;  // set by the error handler, read by the hot key thread only
int RecordError(Display*, XErrorEvent* e) {
    gXError = e->error_code;
    return 0;
}

}  // namespace

std::optional<unsigned long> KeysymOfQtKey(std::uint32_t keyCode) {
    // Letters are tested before the wider ASCII range, which would return the capital's keysym:
    // 'P' gives XK_p. Other Latin-1 codes equal their keysyms, and the function keys run in step
    // from F1 to F35.
    if (keyCode >= 'A' && keyCode <= 'Z') return keyCode - 'A' + XK_a;
    if (keyCode >= 0x20 && keyCode <= 0x7e) return keyCode;
    if (keyCode >= 0xa0 && keyCode <= 0xff) return keyCode;
    if (keyCode >= 0x01000030 && keyCode <= 0x01000052) return XK_F1 + (keyCode - 0x01000030);
    for (const auto& k : kSpecialKeys) {
        if (k.qt == keyCode) return k.keysym;
    }
    return std::nullopt;
}

struct HotKeys::State {
    std::mutex mu;  // guards commands, sink
    std::deque<std::function<void()>> commands;
    Reply sink;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Read and set under mu as well, so that simultaneous first commands start just one thread.
    bool started = false;

    // The thread's own.
    Display* display = nullptr;
    // One hot key owns two or four entries here, one for each lock state it was grabbed with.
    std::map<Grab, std::uint32_t> grabs;

    void post(std::function<void()> f) {
        {
            std::lock_guard lock(mu);
            commands.push_back(std::move(f));
            if (!started) {
                started = true;
                std::thread([this] { run(); }).detach();
            }
        }
        // The eventfd keeps its count until it is read, so a wake-up written before the thread
        // reaches poll() is not lost.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof(one));
    }

    void run() {
        // A display named by $DISPLAY; without one every key fails to register.
        if (std::getenv("DISPLAY")) display = XOpenDisplay(nullptr);
        // Xlib's default handler ends the process on a protocol error, which a grab held by
        // another application would cause.
        if (display) XSetErrorHandler(RecordError);
        for (;;) {
            pollfd fds[2] = {{wake, POLLIN, 0}, {display ? ConnectionNumber(display) : -1, POLLIN, 0}};
            // Events that Xlib has already read into its queue no longer make the socket readable,
            // so poll() may only wait when XPending() finds none.
            if (!display || XPending(display) == 0) ::poll(fds, display ? 2 : 1, -1);
            uint64_t v;
            // Resets the count before the queue is taken. A command posted after the swap then
            // wakes the next poll(). The descriptor does not block, so a wake-up by X alone passes
            // through.
            [[maybe_unused]] ssize_t n = ::read(wake, &v, sizeof(v));
            std::deque<std::function<void()>> todo;
            {
                std::lock_guard lock(mu);
                // Commands run after the lock is released, so post() need not wait for their X
                // round trips.
                todo.swap(commands);
            }
            for (auto& f : todo) f();
            while (display && XPending(display) > 0) {
                XEvent e;
                XNextEvent(display, &e);
                if (e.type != KeyPress) continue;
                // Keeps just the modifier bits that grabs can contain; a held mouse button would
                // otherwise make the lookup miss.
                const unsigned state =
                    e.xkey.state & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod4Mask);
                auto it = grabs.find({static_cast<int>(e.xkey.keycode), state});
                if (it == grabs.end()) continue;
                char b[4];
                PutU32(b, it->second);
                std::lock_guard lock(mu);
                sink.item(std::string_view(b, 4));
            }
        }
    }

    // Returns an empty string on success, otherwise the reason. Modifiers are checked before the
    // display, so fn is refused with the same words when there is none.
    std::string grab(const HotKeyRequest& key) {
        unsigned mask = 0;
        bool capsLock = false;
        for (std::uint32_t m : key.modifiers) {
            switch (m) {
                case ZV_NATIVE_ALT:
                    mask |= Mod1Mask;
                    break;
                case ZV_NATIVE_CAPS_LOCK:
                    mask |= LockMask, capsLock = true;
                    break;
                case ZV_NATIVE_CONTROL:
                    mask |= ControlMask;
                    break;
                case ZV_NATIVE_FN:
                    return "the fn modifier cannot be registered as a hot key";
                case ZV_NATIVE_META:
                    mask |= Mod4Mask;
                    break;
                case ZV_NATIVE_SHIFT:
                    mask |= ShiftMask;
                    break;
                default:
                    return "unknown hot key modifier " + std::to_string(m);
            }
        }
        if (!display) return "no X display to register hot keys on";
        const auto keysym = KeysymOfQtKey(key.keyCode);
        if (!keysym) return "key code " + std::to_string(key.keyCode) + " has no X key";
        const int keycode = XKeysymToKeycode(display, *keysym);
        if (keycode == 0) return "key code " + std::to_string(key.keyCode) + " is not on the keyboard";
        // The same keys with NumLock and CapsLock on, which X counts as modifiers.
        std::vector<unsigned> variants{mask, mask | Mod2Mask};
        if (!capsLock) variants.insert(variants.end(), {mask | LockMask, mask | LockMask | Mod2Mask});
        for (unsigned v : variants) {
            // X lets the same client repeat a grab without an error, so a duplicate within the
            // list has to be found here.
            if (grabs.count({keycode, v})) return "the hot key is registered twice";
        }
        const Window root = DefaultRootWindow(display);
        gXError = 0;
        for (unsigned v : variants) XGrabKey(display, keycode, v, root, True, GrabModeAsync, GrabModeAsync);
        // Grab requests are only queued; XSync waits until the server has handled them and any
        // error has reached RecordError.
        XSync(display, False);
        if (gXError != 0) {
            // Some variants may have succeeded, so all are released: a key is held in every lock
            // state or not at all.
            for (unsigned v : variants) XUngrabKey(display, keycode, v, root);
            XSync(display, False);
            return gXError == BadAccess
                       ? "the hot key is taken by another application"
                       : "the hot key could not be registered (X error " + std::to_string(gXError) + ")";
        }
        for (unsigned v : variants) grabs[{keycode, v}] = key.id;
        return {};
    }

    void set(const std::vector<HotKeyRequest>& keys, Reply reply) {
        // The new list replaces the old one entirely. Old grabs go first, or a key present in both
        // lists would be reported as registered twice.
        if (display) {
            const Window root = DefaultRootWindow(display);
            for (const auto& [g, id] : grabs) XUngrabKey(display, g.first, g.second, root);
            XSync(display, False);
        }
        grabs.clear();
        AbiWriter failures;
        std::vector<std::pair<std::uint32_t, std::string>> failed;
        for (const auto& key : keys) {
            std::string why = grab(key);
            if (!why.empty()) failed.emplace_back(key.id, std::move(why));
        }
        // The count precedes the items in the encoding, so failures are gathered before anything
        // is written. Zero means that every key was taken.
        failures.count(failed.size());
        for (const auto& [id, why] : failed) failures.u32(id).text(why);
        reply.result(failures.data());
    }
};

HotKeys::HotKeys() : state_(std::make_shared<State>()) {}

// The thread keeps serving for the life of the process; the library is never unloaded.
HotKeys::~HotKeys() = default;

void HotKeys::Set(std::vector<HotKeyRequest> keys, Reply reply) {
    auto* s = state_.get();
    state_->post([s, keys = std::move(keys), reply] { s->set(keys, reply); });
}

void HotKeys::Listen(Reply sink) {
    Reply old;
    {
        std::lock_guard lock(state_->mu);
        old = std::exchange(state_->sink, sink);
    }
    // The old sink is ended outside the lock, so the thread can already deliver to the new one.
    old.end();
    // The empty command starts the thread if none is running yet.
    state_->post([] {});
}

}  // namespace app::native_api
