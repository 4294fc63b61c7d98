#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/linux_hotkey_listener.h"
#include "platform/linux/linux_session.h"
#include "platform/linux/linux_text_injector.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace tessivo::platform {
namespace {

TEST(LinuxSession, DetectionTable) {
    struct Case {
        SessionEnvironment env;
        SessionKind kind;
    };
    const std::vector<Case> cases = {
        {{"x11", "", ":0"}, SessionKind::X11},
        {{"", "", ":0"}, SessionKind::X11},
        {{"wayland", "wayland-0", ":0"}, SessionKind::WAYLAND_WITH_XWAYLAND},
        {{"wayland", "wayland-0", ""}, SessionKind::WAYLAND_WITHOUT_XWAYLAND},
        {{"wayland", "", ":0"}, SessionKind::WAYLAND_WITH_XWAYLAND}, // WAYLAND_DISPLAY missing
        {{"wayland", "", ""}, SessionKind::WAYLAND_WITHOUT_XWAYLAND},
        {{"", "wayland-1", ":1"}, SessionKind::WAYLAND_WITH_XWAYLAND}, // XDG_SESSION_TYPE missing
        {{"tty", "", ""}, SessionKind::NONE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_session(c.env), c.kind)
            << c.env.session_type << "/" << c.env.wayland_display << "/" << c.env.display;
    }
    EXPECT_NE(session_paths_line(SessionKind::WAYLAND_WITHOUT_XWAYLAND).find("tessivo --toggle"), std::string::npos);
    EXPECT_EQ(session_paths_line(SessionKind::NONE), "");
}

TEST(LinuxSession, TextPathChoiceTable) {
    struct Case {
        SessionKind kind;
        TextPathOffers offers; // virtual keyboard, clipboard, portal keyboard
        TextPath path;
    };
    const std::vector<Case> cases = {
        {SessionKind::X11, {true, true, true}, TextPath::X11},
        {SessionKind::WAYLAND_WITH_XWAYLAND, {true, true, true}, TextPath::VIRTUAL_KEYBOARD},
        {SessionKind::WAYLAND_WITH_XWAYLAND, {true, false, false}, TextPath::VIRTUAL_KEYBOARD},
        {SessionKind::WAYLAND_WITH_XWAYLAND, {false, true, true}, TextPath::PORTAL_KEYBOARD},
        {SessionKind::WAYLAND_WITH_XWAYLAND, {false, true, false}, TextPath::XWAYLAND},
        {SessionKind::WAYLAND_WITHOUT_XWAYLAND, {true, true, false}, TextPath::VIRTUAL_KEYBOARD},
        {SessionKind::WAYLAND_WITHOUT_XWAYLAND, {false, false, true}, TextPath::PORTAL_KEYBOARD},
        {SessionKind::WAYLAND_WITHOUT_XWAYLAND, {false, true, false}, TextPath::NONE},
        {SessionKind::NONE, {true, true, true}, TextPath::NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int(choose_text_path(c.kind, c.offers)), int(c.path))
            << int(c.kind) << ": " << c.offers.virtual_keyboard << c.offers.clipboard << c.offers.portal_keyboard;

    // The start-up line names the way text goes.
    const std::string typed = session_paths_line(SessionKind::WAYLAND_WITH_XWAYLAND, TextPath::VIRTUAL_KEYBOARD, true);
    EXPECT_NE(typed.find("text typed with the compositor's virtual keyboard into every application, long texts "
                         "pasted through its clipboard"),
              std::string::npos)
        << typed;
    EXPECT_NE(typed.find("tessivo --toggle"), std::string::npos) << typed;
    EXPECT_EQ(session_paths_line(SessionKind::WAYLAND_WITH_XWAYLAND, TextPath::XWAYLAND, false),
              session_paths_line(SessionKind::WAYLAND_WITH_XWAYLAND));
    EXPECT_EQ(session_paths_line(SessionKind::X11, TextPath::X11, false), session_paths_line(SessionKind::X11));
}

TEST(LinuxSession, SessionPathsAreReportedOnceAtStart) {
    // No compositor to ask: text goes through XWayland.
    test::TempDir nothing_there;
    test::ScopedEnv no_compositor("WAYLAND_DISPLAY", (nothing_there.path() / "wayland-0").string());
    test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    test::ScopedEnv x("DISPLAY", ":0");
    test::LogCapture log;
    LinuxTextInjector injector;
    LinuxHotkeyListener listener("toggle");
    LinuxTextInjector another;
    EXPECT_EQ(log.count("[WARNING] tessivo.platform: Wayland session: hotkey and text delivery go through XWayland "
                        "and reach only X11 applications; bind a desktop shortcut to 'tessivo --toggle'"),
              1u)
        << log.text();
}

TEST(LinuxSession, WithoutAnyXDisplayStartFailsClearlyAndInjectionOnlyWarns) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::TempDir empty;
    test::ScopedEnv no_xdotool("PATH", empty.path().string());
    for (const char* mode : {"toggle", "push_to_talk"}) {
        LinuxHotkeyListener listener(mode);
        listener.register_hotkey("ctrl+shift+space", [] {});
        try {
            listener.start();
            ADD_FAILURE() << mode << ": start succeeded without a display";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("cannot open the X display"), std::string::npos) << e.what();
        }
        listener.stop();
    }
    test::LogCapture log;
    EXPECT_NO_THROW(LinuxTextInjector().inject("nowhere to go"));
    EXPECT_EQ(log.count("[WARNING] tessivo.platform: Clipboard injection failed: cannot open the X display"), 1u)
        << log.text();
}

} // namespace
} // namespace tessivo::platform
