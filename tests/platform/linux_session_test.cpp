#include <gtest/gtest.h>

#include "platlib/linux/linux_hotkey_listener.h"
#include "platlib/linux/linux_text_injector.h"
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

} // namespace
} // namespace tessivo::platform
