/*
 * Checks how the kind of Linux session is worked out from the environment, which way text then
 * takes, and what the user is told about it. The first three tests feed plain values through
 * tables and need no display. The last two construct real listeners and injectors under changed
 * environment variables and read the captured log or the exception. Those variables must be set
 * before the objects are made, and they are restored when each test ends.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/choices.h"
#include "platform/linux/linux_hotkey_listener.h"
#include "platform/linux/linux_session.h"
#include "platform/linux/linux_text_injector.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace tessivo::platform {
namespace {

// The three strings are the session type, the Wayland display and the X display. Either sign of
// Wayland is enough, and the X display then decides whether XWayland is there: {"", "wayland-1",
// ":1"} has it, {"wayland", "", ""} does not. Without a sign of Wayland, ":0" alone means X11.
TEST(LinuxSession, DetectionTable) {
    struct Case {
        SessionEnvironment env;
        SessionKind kind;
    };
    const std::vector<Case> cases = {
        {{"x11", "", ":0"}, SessionKind::x11},
        {{"", "", ":0"}, SessionKind::x11},
        {{"wayland", "wayland-0", ":0"}, SessionKind::wayland_with_xwayland},
        {{"wayland", "wayland-0", ""}, SessionKind::wayland_without_xwayland},
        {{"wayland", "", ":0"}, SessionKind::wayland_with_xwayland}, // WAYLAND_DISPLAY missing
        {{"wayland", "", ""}, SessionKind::wayland_without_xwayland},
        {{"", "wayland-1", ":1"}, SessionKind::wayland_with_xwayland}, // XDG_SESSION_TYPE missing
        {{"tty", "", ""}, SessionKind::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_session(c.env), c.kind)
            << c.env.session_type << "/" << c.env.wayland_display << "/" << c.env.display;
    }
}

// Under Wayland the virtual keyboard wins, then the portal's keyboard, then XWayland if there is
// one. A clipboard by itself opens no path: {false, true, false} ends at xwayland or, without
// XWayland, at none. For an X11 session or no session the offers make no difference.
TEST(LinuxSession, TextPathChoiceTable) {
    struct Case {
        SessionKind kind;
        TextPathOffers offers; // virtual keyboard, clipboard, portal keyboard
        TextPath path;
    };
    const std::vector<Case> cases = {
        {SessionKind::x11, {true, true, true}, TextPath::x11},
        {SessionKind::wayland_with_xwayland, {true, true, true}, TextPath::virtual_keyboard},
        {SessionKind::wayland_with_xwayland, {true, false, false}, TextPath::virtual_keyboard},
        {SessionKind::wayland_with_xwayland, {false, true, true}, TextPath::portal_keyboard},
        {SessionKind::wayland_with_xwayland, {false, true, false}, TextPath::xwayland},
        {SessionKind::wayland_without_xwayland, {true, true, false}, TextPath::virtual_keyboard},
        {SessionKind::wayland_without_xwayland, {false, false, true}, TextPath::portal_keyboard},
        {SessionKind::wayland_without_xwayland, {false, true, false}, TextPath::none},
        {SessionKind::none, {true, true, true}, TextPath::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int(choose_text_path(c.kind, c.offers)), int(c.path))
            << int(c.kind) << ": " << c.offers.virtual_keyboard << c.offers.clipboard << c.offers.portal_keyboard;
}

// The start-up line names the hotkey's way and the text's way, and how to bind
// the commands wherever the hotkey does not reach every application.
TEST(LinuxSession, StartUpLineTable) {
    // The shared phrases are written once, so each row shows which of them belong together. The
    // hint goes with the rows that lack the portal hotkey under Wayland. The clipboard flag adds
    // the words about long texts, and no session at all gives an empty line.
    const std::string hint = "; bind a desktop shortcut to 'tessivo --toggle' to start dictations from every "
                             "application";
    const std::string xwayland_grab = "hotkey grabbed through XWayland, seen only while an X11 window has the focus";
    const std::string portal = "hotkey through the desktop's global shortcuts portal";
    const std::string keyboard = "text typed with the compositor's virtual keyboard into every application";
    struct Case {
        SessionKind kind;
        bool portal_hotkey;
        TextPath text;
        bool clipboard;
        std::string line;
    };
    const std::vector<Case> cases = {
        {SessionKind::x11, false, TextPath::x11, false,
         "X11 session: hotkey grabbed on the X server, text typed with xdotool or pasted"},
        {SessionKind::wayland_with_xwayland, false, TextPath::virtual_keyboard, true,
         "Wayland session: " + xwayland_grab + ", " + keyboard + ", long texts pasted through its clipboard" + hint},
        {SessionKind::wayland_with_xwayland, true, TextPath::virtual_keyboard, false,
         "Wayland session: " + portal + ", " + keyboard},
        {SessionKind::wayland_with_xwayland, true, TextPath::portal_keyboard, false,
         "Wayland session: " + portal + ", text typed with the desktop portal's keyboard into every application"},
        {SessionKind::wayland_with_xwayland, false, TextPath::xwayland, false,
         "Wayland session: " + xwayland_grab + ", text typed or pasted through XWayland into X11 applications only" +
             hint},
        {SessionKind::wayland_without_xwayland, false, TextPath::virtual_keyboard, true,
         "Wayland session without XWayland: no global hotkey, " + keyboard +
             ", long texts pasted through its clipboard" + hint},
        {SessionKind::wayland_without_xwayland, false, TextPath::none, false,
         "Wayland session without XWayland: no global hotkey, no text delivery (copy transcripts from the history)" +
             hint},
        {SessionKind::none, false, TextPath::none, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session_paths_line(c.kind, c.portal_hotkey, c.text, c.clipboard), c.line);
}

TEST(LinuxSession, SessionPathsAreReportedOnceAtStart) {
    // No compositor to ask: text goes through XWayland.
    test::TempDir nothing_there;
    // An absolute path is used as the socket itself, and nothing exists at this one in the empty
    // directory. The session therefore still counts as Wayland, but connecting to a compositor
    // fails whatever desktop the test runs on.
    test::ScopedEnv no_compositor("WAYLAND_DISPLAY", (nothing_there.path() / "wayland-0").string());
    test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    test::ScopedEnv x("DISPLAY", ":0");
    // The capture has to begin before the injector and the listener exist, as the line is written
    // while they are made.
    test::LogCapture log;
    LinuxTextInjector injector;
    LinuxHotkeyListener listener(HotkeyMode::toggle);
    LinuxTextInjector another;
    // Two injectors and a listener have been made by now, yet the line may appear only once. The
    // text searched for stops after the command, so the end of the hint is not checked here.
    EXPECT_EQ(log.count("[WARNING] tessivo.platform: Wayland session: hotkey grabbed through XWayland, seen only "
                        "while an X11 window has the focus, text typed or pasted through XWayland into X11 "
                        "applications only; bind a desktop shortcut to 'tessivo --toggle'"),
              1u)
        << log.text();
}

// The two parts fail differently: a listener that cannot work must say so from start, whereas
// inject must not throw and leaves only a warning.
TEST(LinuxSession, WithoutAnyXDisplayStartFailsClearlyAndInjectionOnlyWarns) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::TempDir empty;
    // PATH points to an empty directory, so xdotool cannot be found even where it is installed.
    // The clipboard way is what then fails for want of a display, as the expected warning says.
    test::ScopedEnv no_xdotool("PATH", empty.path().string());
    for (const HotkeyMode mode : {HotkeyMode::toggle, HotkeyMode::push_to_talk}) {
        LinuxHotkeyListener listener(mode);
        listener.register_hotkey("ctrl+shift+space", [] {});
        try {
            listener.start();
            ADD_FAILURE() << tessivo::to_string(mode) << ": start succeeded without a display";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("cannot open the X display"), std::string::npos) << e.what();
        }
        // Reached after the failed start in both modes, so stop must also be harmless on a
        // listener that never ran.
        listener.stop();
    }
    // Started only after the loop, so messages from the listeners above are not in this log and
    // the single warning belongs to the injector.
    test::LogCapture log;
    EXPECT_NO_THROW(LinuxTextInjector().inject("nowhere to go"));
    EXPECT_EQ(log.count("[WARNING] tessivo.platform: Clipboard injection failed: cannot open the X display"), 1u)
        << log.text();
}

} // namespace
} // namespace tessivo::platform
