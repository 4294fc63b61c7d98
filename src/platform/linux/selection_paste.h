#pragma once

#include "core/logging.h"
#include "platform/contracts/text_injector.h"
#include "platform/delivery_problems.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace tessivo::platform {

// The times of a paste through the selections.
struct PasteTimes {
    // Between offering the text and the paste keystroke.
    std::chrono::milliseconds before;
    // How long the text is served at most when the application does not fetch it.
    std::chrono::milliseconds fetch_timeout;
    // After the application fetched the text: how long it must ask for nothing more.
    std::chrono::milliseconds quiet;
};

// Pastes `text` the way both Linux sessions do: whatever the clipboard and the
// primary selection hold is read in full, the text is offered on both,
// `press_paste` sends the keystroke, and once the application has fetched the
// text (or the time is up) the previous contents are put back. `Clipboard` is
// the session's shared clipboard (X11 or Wayland), given to `press_paste`, and
// `Selection` its enum of the two selections. The result names a clipboard
// that cannot be had, a failed offer or keystroke and an application that
// never fetched the text.
template <class Clipboard, class Selection, class PressPaste>
InjectionResult paste_through_selections(const std::string& text, const PasteTimes& times, PressPaste&& press_paste) {
    const auto log = logging::get("tessivo.platform");
    Clipboard* shared = nullptr;
    try {
        shared = &Clipboard::shared();
    } catch (const std::exception& e) {
        log->warn("Clipboard injection failed: {}", e.what());
        return {DeliveryPath::none, false, PROBLEM_PASTE_FAILED};
    }
    Clipboard& clipboard = *shared;
    const Selection selections[2] = {Selection::clipboard, Selection::primary};
    decltype(clipboard.save(Selection::clipboard)) before[2];
    for (int i = 0; i < 2; ++i) {
        try {
            before[i] = clipboard.save(selections[i]);
        } catch (const std::exception&) {
            before[i] = {};
        }
        if (!before[i].complete)
            log->warn("Some forms of the {} contents could not be read (too large or refused) and are not kept",
                      i == 0 ? "clipboard" : "primary selection");
    }
    bool fetched = false;
    bool failed = false;
    try {
        clipboard.offer_text({Selection::clipboard, Selection::primary}, text);
        std::this_thread::sleep_for(times.before);
        press_paste(clipboard);
        fetched = clipboard.wait_until_fetched(std::chrono::steady_clock::now() + times.fetch_timeout, times.quiet);
    } catch (const std::exception& e) {
        log->warn("Clipboard injection failed: {}", e.what());
        failed = true;
    }
    for (int i = 0; i < 2; ++i) {
        try {
            clipboard.restore(selections[i], before[i]);
        } catch (const std::exception&) {
            // Restoring is best effort: the pasted text simply stays.
        }
    }
    if (failed)
        return {DeliveryPath::pasted, false, PROBLEM_PASTE_FAILED};
    if (!fetched) {
        log->warn("The focused application did not fetch the pasted text within {} ms", times.fetch_timeout.count());
        return {DeliveryPath::pasted, false, PROBLEM_PASTE_IGNORED};
    }
    return {DeliveryPath::pasted, true, {}};
}

} // namespace tessivo::platform
