// The real program in a Wayland session whose desktop offers global shortcuts
// through the real xdg-desktop-portal frontend (on a private bus, with our
// backend playing the desktop): the hotkey is bound there, the desktop's
// press and release start and end a push-to-talk dictation, and without a
// compositor's virtual keyboard the text is typed through the portal's keyboard.
#include "core/history_store.h"
#include "support/mic_feeder.h"
#include "support/portal_desktop.h"
#include "support/process.h"
#include "support/running_program.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessivo::test;
using tessivo::test::PortalBackend;

namespace {

size_t occurrences(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++n;
    }
    return n;
}

class AppPortal : public ::testing::Test {
protected:
    void SetUp() override {
        const char* model = std::getenv("TESSIVO_TEST_MODEL_DIR");
        ASSERT_TRUE(model && fs::is_directory(model)) << "TESSIVO_TEST_MODEL_DIR";
        add_to_hub_cache(_dir.path() / "hub", "Systran/faster-whisper-base", model);
        const fs::path config = _home.path() / ".config" / "Tessivo" / "config.json";
        fs::create_directories(config.parent_path());
        std::ofstream(config) << R"({"demo_mode": true, "mode": "push_to_talk", "hotkey": "ctrl+alt+d"})";
        _runtime = _dir.path() / "runtime";
        fs::create_directory(_runtime);
        fs::permissions(_runtime, fs::perms::owner_all, fs::perm_options::replace);
    }

    // A Wayland session with XWayland (the card stays an X11 window on the test X server).
    std::map<std::string, std::string> environment() const {
        return {{"HUGGINGFACE_HUB_CACHE", (_dir.path() / "hub").string()},
                {"DBUS_SESSION_BUS_ADDRESS", _desktop.address()},
                {"WAYLAND_DISPLAY", "wayland-tessivo-test"},
                {"XDG_SESSION_TYPE", "wayland"},
                {"XDG_CURRENT_DESKTOP", "sway"},
                {"XDG_RUNTIME_DIR", _runtime.string()},
                {"SENTRY_DSN", ""},
                {"QT_QPA_PLATFORM", "xcb"},
                {"LC_ALL", "C.UTF-8"}};
    }

    TempHome _home;
    TempDir _dir;
    fs::path _runtime;
    PortalDesktop _desktop;
};

TEST_F(AppPortal, TheDesktopsShortcutDrivesPushToTalkInAWaylandSession) {
    RunningProgram app(_dir.path() / "stderr.log", environment());
    // No compositor answers on WAYLAND_DISPLAY, so no virtual keyboard: the
    // text takes the portal's keyboard, and the start-up line says so.
    ASSERT_TRUE(app.wait_log("[INFO] tessivo.platform: Wayland session: hotkey through the desktop's global "
                             "shortcuts portal, text typed with the desktop portal's keyboard into every application"))
        << app.log();
    ASSERT_TRUE(app.wait_log("Hotkey bound through the desktop's global shortcuts as 'CTRL+ALT+d'")) << app.log();
    auto binds = _desktop.backend().binds();
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].preferred_trigger, "CTRL+ALT+d");
    EXPECT_EQ(binds[0].description, "Hold to dictate");

    // Held: recording; released: the dictation is transcribed.
    _desktop.backend().activate(binds[0].session, "dictation");
    ASSERT_TRUE(app.wait_log("State RECORDING")) << app.log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app.log().find("State TRANSCRIBING"), std::string::npos) << "ended while held";
    _desktop.backend().deactivate(binds[0].session, "dictation");
    ASSERT_TRUE(app.wait_log("State TRANSCRIBING")) << app.log();
    ASSERT_TRUE(app.wait_log("State DONE", 30s)) << app.log();
    // A second hold starts a second dictation.
    _desktop.backend().activate(binds[0].session, "dictation");
    EXPECT_TRUE(eventually([&] { return occurrences(app.log(), "State RECORDING") == 2; }, 10s)) << app.log();
    _desktop.backend().deactivate(binds[0].session, "dictation");
    EXPECT_TRUE(eventually([&] { return occurrences(app.log(), "State TRANSCRIBING") == 2; }, 10s)) << app.log();
}

// No compositor offers a virtual keyboard (none answers here): a real
// dictation is typed through the desktop portal's keyboard, exactly as
// recognised.
TEST_F(AppPortal, WithoutAVirtualKeyboardTheDictationIsTypedThroughThePortal) {
    std::ofstream(_home.path() / ".config" / "Tessivo" / "config.json")
        << R"({"demo_mode": false, "mode": "push_to_talk", "hotkey": "ctrl+alt+d"})";
    MicFeeder* mic = MicFeeder::instance();
    ASSERT_NE(mic, nullptr);
    RunningProgram app(_dir.path() / "stderr.log", environment());
    ASSERT_TRUE(app.wait_log("Hotkey bound through the desktop's global shortcuts")) << app.log();
    auto binds = _desktop.backend().binds();
    ASSERT_EQ(binds.size(), 1u);
    _desktop.backend().activate(binds[0].session, "dictation");
    ASSERT_TRUE(app.wait_log("State RECORDING")) << app.log();
    mic->play(buzz(1.5));
    mic->wait_until_played();
    _desktop.backend().deactivate(binds[0].session, "dictation");
    ASSERT_TRUE(app.wait_log("State DONE", 60s)) << app.log();

    // The whole transcript as the history keeps it (the log shortens long ones).
    const fs::path history = _home.path() / ".local" / "share" / "Tessivo" / tessivo::HISTORY_FILE_NAME;
    std::vector<tessivo::TranscriptEntry> entries;
    ASSERT_TRUE(eventually([&] { return !(entries = tessivo::read_history(history)).empty(); }, 10s)) << app.log();
    const std::string log = app.log();
    ASSERT_EQ(entries.size(), 1u) << log;
    const std::string transcript = entries[0].text;
    ASSERT_FALSE(transcript.empty()) << log;
    const auto characters = static_cast<size_t>(std::count_if(
        transcript.begin(), transcript.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    EXPECT_TRUE(_desktop.backend().wait_for_keys(2 * characters, 10s)) << log;
    std::string problems;
    EXPECT_EQ(typed_text(_desktop.backend().keys(), problems), transcript) << log;
    EXPECT_EQ(problems, "");
}

// The desktop refuses the shortcut after the program started: the card turns
// to the failure state with the words and the binding for this desktop.
TEST_F(AppPortal, ARefusedShortcutIsShownOnTheCard) {
    _desktop.backend().answer_binds(PortalBackend::Answer::refuse);
    RunningProgram app(_dir.path() / "stderr.log", environment());
    ASSERT_TRUE(app.wait_log("State ERROR — The desktop refused the global shortcut Ctrl+Alt+D. In the Sway "
                             "configuration add \"bindsym Ctrl+Mod1+d exec tessivo --start\""))
        << app.log();
    EXPECT_NE(app.log().find("[ERROR] tessivo.app: Hotkey not available: The desktop refused"), std::string::npos);
}

} // namespace
