/*
 * Turns a hotkey string into callbacks by one of two routes, chosen in start(). Toggle mode
 * registers the hotkey with the system on a message-loop thread, with a keyboard hook beside it
 * for the key's release; when that is not possible, a combination listener feeds hook events to a
 * push-to-talk state machine. Push-to-talk mode uses the same kind of hook and state machine
 * directly. The hotkey and callbacks are read while a route starts, so register_hotkey() has to
 * come before start().
 */
#include "platform/windows/windows_hotkey_listener.h"

#include "core/logging.h"
#include "core/named_thread.h"
#include "core/quote.h"
#include "core/windows_text.h"

#include <windows.h>

#include <algorithm>
#include <map>

namespace tessivo::platform {

namespace {

// Registered without a window, the id belongs to the registering thread, so several listeners can
// use the same value on their own threads.
constexpr int HOTKEY_ID = 1;

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.platform");
}

const std::map<std::string, unsigned>& virtual_key_table() {
    static const std::map<std::string, unsigned> table = [] {
        std::map<std::string, unsigned> t = {
            {"space", VK_SPACE},   {"enter", VK_RETURN},  {"tab", VK_TAB}, {"backspace", VK_BACK},
            {"delete", VK_DELETE}, {"escape", VK_ESCAPE}, {"up", VK_UP},   {"down", VK_DOWN},
            {"left", VK_LEFT},     {"right", VK_RIGHT},
        };
        for (unsigned i = 1; i <= 12; ++i) {
            // The function keys have consecutive codes: "f5" becomes VK_F1 + 5 - 1, four after
            // VK_F1.
            t["f" + std::to_string(i)] = VK_F1 + i - 1;
        }
        return t;
    }();
    return table;
}

// Compares the names without a side only, so the key has to come from normalize_key(); "ctrl_l",
// as the hook reports it, would not match.
bool is_modifier(const Key& folded) {
    return folded.kind == Key::Kind::named &&
           (folded.name == "ctrl" || folded.name == "shift" || folded.name == "alt" || folded.name == "cmd");
}

} // namespace

std::pair<unsigned, unsigned> parse_registerhotkey(const std::string& hotkey) {
    // MOD_NOREPEAT keeps a held combination from sending WM_HOTKEY again and again. The parts
    // ctrl, shift and space, for example, give MOD_NOREPEAT | MOD_CONTROL | MOD_SHIFT and
    // VK_SPACE.
    unsigned modifiers = MOD_NOREPEAT;
    unsigned virtual_key = 0;
    for (const std::string& part : split_hotkey(hotkey)) {
        if (part == "ctrl") {
            modifiers |= MOD_CONTROL;
        } else if (part == "shift") {
            modifiers |= MOD_SHIFT;
        } else if (part == "alt") {
            modifiers |= MOD_ALT;
        } else if (part == "win") {
            modifiers |= MOD_WIN;
        } else if (auto it = virtual_key_table().find(part); it != virtual_key_table().end()) {
            virtual_key = it->second;
        } else if (std::wstring wide = tessivo::windows::widen(part); !part.empty() && wide.size() <= 2) {
            // Two UTF-16 units are one character only when the first is a high surrogate. A part
            // such as "ab" also has two units, but its first is 0x61, so it is ignored.
            const bool one_character = wide.size() == 1 || (wide[0] >= 0xD800 && wide[0] <= 0xDBFF);
            if (one_character) {
                // A character outside the Basic Multilingual Plane has no key.
                const SHORT scan = wide.size() == 1 ? VkKeyScanW(wide[0]) : SHORT(-1);
                // The low byte is the virtual key; the shift state in the high byte is dropped. On
                // a US layout "!" scans as 0x0131 and gives 0x31, the key of the digit 1.
                virtual_key = static_cast<unsigned>(scan) & 0xFF;
            }
        }
    }
    return {modifiers, virtual_key};
}

std::set<Key> combination_keys(const std::string& hotkey) {
    std::set<Key> keys;
    for (std::string& part : split_hotkey(hotkey)) {
        const bool named = std::find(NAMED_KEYS.begin(), NAMED_KEYS.end(), part) != NAMED_KEYS.end();
        keys.insert(named ? Key::named_key(std::move(part)) : Key::character(std::move(part)));
    }
    return keys;
}

WindowsHotkeyListener::WindowsHotkeyListener(HotkeyMode mode) : _mode(mode) {}

WindowsHotkeyListener::~WindowsHotkeyListener() {
    stop();
}

void WindowsHotkeyListener::register_hotkey(const std::string& hotkey, Callback on_press, Callback on_release) {
    _hotkey = hotkey;
    // A missing press callback becomes one that does nothing, so it can be called without a test.
    // The release callback may stay empty; _start_push_to_talk() checks for that.
    _on_press = on_press ? std::move(on_press) : Callback([] {});
    _on_release = std::move(on_release);
}

void WindowsHotkeyListener::start() {
    // The flag is not cleared by stop(), so a listener starts once in its life and a later start()
    // does nothing.
    if (_started) {
        return;
    }
    _started = true;
    if (_mode == HotkeyMode::toggle) {
        _start_toggle();
    } else {
        _start_push_to_talk();
    }
}

void WindowsHotkeyListener::_start_toggle() {
    const auto [modifiers, virtual_key] = parse_registerhotkey(_hotkey);
    if (virtual_key == 0) {
        log()->debug("RegisterHotKey needs a non-modifier key; hotkey {} uses the combination listener instead",
                     quote(_hotkey));
        _start_fallback();
        return;
    }
    // RegisterHotKey takes the key press that completes the combination but
    // lets its release through to the focused window; this hook takes that
    // release too, so no key event of the combination reaches the window
    // beyond the modifiers.
    const Key hotkey_key = normalize_key(windows::key_from_virtual_key(virtual_key));
    _release_hook = std::make_unique<windows::KeyboardHook>(
        "hotkey-release", [this, hotkey_key, modifiers = modifiers](const Key& key, bool down) {
            if (normalize_key(key) != hotkey_key) {
                return false;
            }
            if (down) {
                auto held = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
                // A modifier the hotkey does not use passes its test at once; the others must be
                // down at this moment, with either Windows key counting for MOD_WIN. A press of
                // the bare key is not noted, so its release later goes through to the window.
                const bool all_held = (!(modifiers & MOD_CONTROL) || held(VK_CONTROL)) &&
                                      (!(modifiers & MOD_SHIFT) || held(VK_SHIFT)) &&
                                      (!(modifiers & MOD_ALT) || held(VK_MENU)) &&
                                      (!(modifiers & MOD_WIN) || held(VK_LWIN) || held(VK_RWIN));
                if (all_held) {
                    _taken_keys.insert(hotkey_key);
                }
                return false; // the press itself is the registered hotkey's
            }
            return _taken_keys.erase(hotkey_key) > 0;
        });
    // The hook has to be running before the registration thread exists, because that thread stops
    // it again when RegisterHotKey is refused. If start() throws here, no registration thread is
    // created.
    _release_hook->start();
    _reg_thread =
        named_thread("hotkey-reg", [this, modifiers, virtual_key] { _registration_loop(modifiers, virtual_key); });
}

void WindowsHotkeyListener::_registration_loop(unsigned modifiers, unsigned virtual_key) {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE); // the queue exists before stop can post to it
    {
        // Published only after the message queue exists. stop() waits for this id before it posts
        // WM_QUIT, which would otherwise be lost and leave the join waiting for good.
        std::lock_guard lock(_reg_mutex);
        _reg_thread_id = GetCurrentThreadId();
    }
    _reg_cv.notify_all();
    // Without a window, WM_HOTKEY goes to the queue of the registering thread, so registering, the
    // message loop and unregistering all stay on this thread.
    if (!RegisterHotKey(nullptr, HOTKEY_ID, modifiers, virtual_key)) {
        const DWORD code = GetLastError();
        log()->warn("RegisterHotKey failed for {} (error {}); using the combination listener instead", quote(_hotkey),
                    code);
        _release_hook->stop(); // the combination listener takes the keys itself
        try {
            // start() does not wait for this thread and so cannot pass the error on; it is logged
            // here instead.
            _start_fallback();
        } catch (const std::exception& e) {
            logging::log_exception(*log(), spdlog::level::err, e,
                                   "Failed to start the combination listener for " + quote(_hotkey) + ": " + e.what());
        }
        return;
    }
    log()->info("RegisterHotKey registered: {} (mod={:#x} vk={:#x})", _hotkey, modifiers, virtual_key);
    const Callback on_press = _on_press;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, and both end the loop. on_press runs
    // right here, so stop() waits for a running callback, and the callback itself must not call
    // stop(), which joins this thread.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_HOTKEY && message.wParam == HOTKEY_ID) {
            on_press();
        }
    }
    UnregisterHotKey(nullptr, HOTKEY_ID);
    log()->debug("RegisterHotKey unregistered");
}

bool WindowsHotkeyListener::_on_key(const Key& key, bool down, bool log_steps) {
    const Key folded = normalize_key(key);
    if (down) {
        // The state machine is updated before the decision below, so that the press that completes
        // the combination already counts as active and is taken itself.
        _ptt->key_down(key);
        if (log_steps) {
            log()->debug("PTT key down: {} → {}, held={}", to_string(key), to_string(folded),
                         to_string(_ptt->keys_down()));
        }
        // While the combination is held its keys (the modifiers aside, which
        // other shortcuts share) go to no other application, repeats included.
        if (_ptt->active() && _ptt->keys().contains(folded) && !is_modifier(folded)) {
            _taken_keys.insert(folded);
        }
        // Asks for taken keys, not for an active combination: with ctrl and space, once space was
        // taken its repeats stay taken even if ctrl is let go first, until the release of space
        // removes it.
        return _taken_keys.contains(folded);
    }
    _ptt->key_up(key);
    if (log_steps) {
        log()->debug("PTT key up: {} → {}", to_string(key), to_string(folded));
    }
    return _taken_keys.erase(folded) > 0;
}

void WindowsHotkeyListener::_start_fallback() {
    _listener = std::make_unique<windows::KeyboardHook>(
        "hotkey-listener", [this](const Key& key, bool down) { return _on_key(key, down, false); });
    windows::KeyboardHook* hook = _listener.get();
    const Callback on_press = _on_press;
    // _on_key() uses _ptt without a check, so it is created before the hook starts. The callback
    // is posted rather than called, which lets the hook decide the key event without waiting for
    // it.
    _ptt = std::make_unique<PushToTalkState>(
        combination_keys(_hotkey), [hook, on_press] { hook->post(on_press); }, nullptr);
    _listener->start();
    log()->debug("Hotkey {} listening as {}", quote(_hotkey), quote(convert_hotkey(_hotkey)));
}

void WindowsHotkeyListener::_start_push_to_talk() {
    const std::set<Key> keys = parse_ptt_keys(_hotkey);
    log()->debug("PTT start: keys={}", to_string(keys));
    _ptt_listener = std::make_unique<windows::KeyboardHook>(
        "ptt-listener", [this](const Key& key, bool down) { return _on_key(key, down, true); });
    windows::KeyboardHook* hook = _ptt_listener.get();
    const Callback on_press = _on_press;
    const Callback on_release = _on_release;
    // Stays empty when no release callback was registered, so that no empty function is ever
    // posted to the hook's thread.
    PushToTalkState::Callback release;
    if (on_release) {
        release = [hook, on_release] {
            log()->debug("PTT deactivated");
            hook->post(on_release);
        };
    }
    _ptt = std::make_unique<PushToTalkState>(
        keys,
        [hook, on_press] {
            log()->debug("PTT activated");
            hook->post(on_press);
        },
        release);
    _ptt_listener->start();
}

void WindowsHotkeyListener::stop() {
    // The registration thread goes first: it may be stopping _release_hook or creating _listener,
    // and those members are settled only once it has been joined. Stopping _release_hook a second
    // time below does nothing.
    if (_reg_thread.joinable()) {
        std::unique_lock lock(_reg_mutex);
        _reg_cv.wait(lock, [this] { return _reg_thread_id != 0; });
        PostThreadMessageW(_reg_thread_id, WM_QUIT, 0, 0);
        lock.unlock();
        _reg_thread.join();
    }
    if (_release_hook) {
        _release_hook->stop();
    }
    if (_listener) {
        _listener->stop();
    }
    if (_ptt_listener) {
        _ptt_listener->stop();
    }
}

} // namespace tessivo::platform
