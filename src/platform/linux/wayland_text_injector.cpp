/*
 * Delivers a text by typing it, by pasting it, or by typing a part and pasting the rest. The three
 * public calls share one path that decodes the text, chooses the way from its length, its
 * characters and what the compositor offered at construction, and falls back to pasting when
 * typing fails. The connection and keyboard are created on first use, kept for later deliveries
 * and dropped after a failure. A process-wide lock covers each delivery, including the use of that
 * shared state.
 */
#include "platform/linux/wayland_text_injector.h"

#include "core/errors.h"
#include "core/logging.h"
#include "platform/delivery_problems.h"
#include "platform/linux/linux_session.h"
#include "platform/linux/selection_paste.h"
#include "platform/linux/wayland_clipboard.h"
#include "platform/linux/wayland_keyboard.h"
#include "platform/linux/x11_keyboard.h"

#include <mutex>
#include <thread>
#include <vector>

namespace tessivo::platform {

namespace {

using Clock = std::chrono::steady_clock;

const char* const PROBLEM_NOT_TYPEABLE =
    "Text not inserted: it holds characters no key types and the clipboard cannot be used. Copy it from the "
    "history.";

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.platform");
}

// Deliveries of every injector follow one another whole.
std::mutex& delivery_mutex() {
    // Allocated and never freed, so the mutex stays valid for deliveries that run while static
    // objects are being destroyed at exit.
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

} // namespace

WaylandTextInjector::WaylandTextInjector() : _offers(wayland::probe_offers()) {
    log_session_paths();
}

WaylandTextInjector::~WaylandTextInjector() = default;

InjectionResult WaylandTextInjector::inject(const std::string& text) {
    return _deliver(text, false, false);
}

InjectionResult WaylandTextInjector::type_text(const std::string& text) {
    return _deliver(text, true, false);
}

InjectionResult WaylandTextInjector::paste_text(const std::string& text) {
    return _deliver(text, false, true);
}

// Call only with the delivery lock held, as nothing else guards these members. The connection
// comes first because the keyboard keeps a reference to it.
wayland::VirtualKeyboard& WaylandTextInjector::_keyboard() {
    if (!_virtual_keyboard) {
        _connection = std::make_unique<wayland::Connection>();
        _virtual_keyboard = std::make_unique<wayland::VirtualKeyboard>(*_connection);
    }
    return *_virtual_keyboard;
}

// The keyboard goes first: its destructor still uses the connection.
void WaylandTextInjector::_forget_keyboard() {
    _virtual_keyboard.reset();
    _connection.reset();
}

// With data control, 120 typeable characters are typed and 121 are pasted; without it both are
// typed. Exceptions raised during a delivery end up as a failed result, so callers have to look at
// the result.
InjectionResult WaylandTextInjector::_deliver(const std::string& text, bool force_type, bool force_paste) {
    if (text.empty())
        return {};
    std::lock_guard lock(delivery_mutex());
    try {
        std::vector<x11::CodePoint> chars;
        const bool valid = x11::decode_utf8(text, chars);
        std::vector<std::uint32_t> keysyms;
        bool typeable = valid;
        for (const auto& c : chars) {
            // One keysym for each character, so a count of typed keysyms is also an index into
            // `chars`.
            keysyms.push_back(wayland::keysym_for(c.value));
            typeable = typeable && keysyms.back() != 0;
        }
        std::string reason;
        if (!valid)
            reason = "the text is not valid UTF-8";
        else if (!typeable)
            reason = "some characters are control characters no key types";
        else if (chars.size() > TYPE_MAX_CHARS && _offers.data_control)
            reason = "pasting is faster for a text this long";
        bool type = force_type || (!force_paste && reason.empty());
        if (force_type && !typeable)
            return {DeliveryPath::none, false, PROBLEM_NOT_TYPEABLE};
        // Without clipboard access typing is the only way left, even when the caller asked for a
        // paste.
        if (!type && !_offers.data_control) {
            if (!typeable)
                return {DeliveryPath::none, false, PROBLEM_NOT_TYPEABLE};
            type = true;
        }
        log()->debug("Delivering {} characters by {}{}", chars.size(), type ? "typing" : "pasting",
                     type || reason.empty() ? "" : " (" + reason + ")");
        if (!type)
            return _paste(text);

        // Declared outside the try block so that the handler can see how far typing got.
        std::size_t typed = 0;
        try {
            _keyboard().type(keysyms, typed);
            return {DeliveryPath::typed, true, {}};
        } catch (const std::exception& e) {
            // A fatal error on a Wayland display is permanent, so the paste below and later
            // deliveries need a new connection.
            _forget_keyboard();
            if (typed == chars.size())
                return {DeliveryPath::typed, true, {}}; // the compositor took every key before the failure
            if (!_offers.data_control) {
                log()->warn("Virtual keyboard typing failed: {}", e.what());
                return {typed > 0 ? DeliveryPath::typed : DeliveryPath::none, false,
                        typed > 0 ? PROBLEM_PARTLY_TYPED : PROBLEM_PASTE_FAILED};
            }
            log()->warn("Virtual keyboard typing failed: {} — falling back to clipboard", e.what());
        }
        if (typed > 0)
            log()->info("Pasting the rest after {} typed characters", typed);
        // `typed` is below the character count here, so the index is valid. The offset is in
        // bytes, not characters: with 2 characters of "aéb" typed, the rest starts at byte 3,
        // because é takes two bytes.
        InjectionResult rest = _paste(text.substr(chars[typed].offset));
        if (typed > 0) {
            // The untyped rest alone was pasted, so the result names both ways, and a failed paste
            // is reported as partly typed.
            rest.path = DeliveryPath::typed_then_pasted;
            if (!rest.complete)
                rest.problem = PROBLEM_PARTLY_TYPED;
        }
        return rest;
    } catch (const std::exception& e) {
        log()->warn("Text injection failed: {}", e.what());
        return {DeliveryPath::none, false, PROBLEM_PASTE_FAILED};
    }
}

InjectionResult WaylandTextInjector::_paste(const std::string& text) {
    return paste_through_selections<wayland::Clipboard, wayland::Selection>(
        text, {PASTE_DELAY_BEFORE, PASTE_FETCH_TIMEOUT, PASTE_QUIET}, [&](wayland::Clipboard&) {
            try {
                _keyboard().paste_keystroke();
            } catch (const std::exception&) {
                // Drops the failed keyboard and its connection so that the next use starts afresh,
                // then passes the error on.
                _forget_keyboard();
                throw;
            }
        });
}

} // namespace tessivo::platform
