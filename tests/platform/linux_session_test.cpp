#include <gtest/gtest.h>

#include "platform/linux/linux_hotkey_listener.h"
#include "platform/linux/linux_text_injector.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace tessivo::platform {
namespace {

TEST(LinuxSession, WaylandSessionIsReportedOnceAtStart) {
    test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    test::LogCapture log;
    LinuxTextInjector injector;
    LinuxHotkeyListener listener("toggle");
    LinuxTextInjector another;
    EXPECT_EQ(log.count("[WARNING] tessivo.platform: Wayland session detected: "), 1u) << log.text();
    EXPECT_TRUE(log.contains("XWayland")) << log.text();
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
