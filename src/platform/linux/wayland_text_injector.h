#pragma once

#include "platform/contracts/text_injector.h"
#include "platform/linux/wayland_connection.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tessivo::platform {

namespace wayland {
class VirtualKeyboard;
}

// Delivers text exactly as given into whichever window has the keyboard focus
// in a Wayland session, native Wayland and XWayland windows alike: typed with
// a virtual keyboard of this program's own (every character, whatever the
// user's layout), or, for long texts and characters no key types, pasted
// through the compositor's clipboard with Shift+Insert from that keyboard.
// The clipboard's and the primary selection's previous contents (every type
// their holders offered) are put back once the application has fetched the
// text. When typing stops part-way, the rest is pasted. Safe from any thread;
// deliveries of overlapping calls follow one another whole.
class WaylandTextInjector : public TextInjector {
public:
    // Texts longer than this are pasted (when the compositor lets this program
    // set the clipboard): a paste takes about 0.2 s whatever the length, typing
    // grows with it.
    static constexpr std::size_t TYPE_MAX_CHARS = 120;
    static constexpr std::chrono::milliseconds PASTE_DELAY_BEFORE{50};
    // How long the pasted text is served at most when the application does not fetch it.
    static constexpr std::chrono::milliseconds PASTE_FETCH_TIMEOUT{3000};
    // After the application fetched the text: how long it must ask for nothing more.
    static constexpr std::chrono::milliseconds PASTE_QUIET{150};

    // What the compositor offers is asked once here; nothing fails yet when it offers nothing.
    WaylandTextInjector();
    ~WaylandTextInjector() override;

    InjectionResult inject(const std::string& text) override;

    // The two ways `inject` chooses from, each on its own: typing (what no key
    // types is refused) and pasting.
    InjectionResult type_text(const std::string& text);
    InjectionResult paste_text(const std::string& text);

private:
    InjectionResult _deliver(const std::string& text, bool force_type, bool force_paste);
    wayland::VirtualKeyboard& _keyboard();
    void _forget_keyboard();
    InjectionResult _paste(const std::string& text);

    wayland::Offers _offers;
    std::unique_ptr<wayland::Connection> _connection;
    std::unique_ptr<wayland::VirtualKeyboard> _virtual_keyboard;
};

} // namespace tessivo::platform
