// The hotkey and typing through the real xdg-desktop-portal frontend on a
// private bus, with a backend of ours playing the desktop: it grants, refuses,
// changes the trigger, presses and releases the shortcut and records every
// keysym it is sent.
#include <gtest/gtest.h>

#include "core/choices.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "platform/linux/portal_bus.h"
#include "platform/linux/portal_hotkey_listener.h"
#include "platform/linux/portal_keyboard_injector.h"

#include "support/delivery_strings.h"
#include "support/log_capture.h"
#include "support/portal_desktop.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tessivo::platform::portal {
namespace {

using namespace std::chrono_literals;
using test::PortalBackend;
using test::PortalDesktop;
using Status = PortalHotkeyListener::Status;

// The listener may call back from a thread other than the test's, so the counters are atomic and
// the list has a mutex. The callbacks keep a reference to it: declare it before the listener, so
// that it is destroyed after it.
struct Counts {
    std::atomic<int> presses{0};
    std::atomic<int> releases{0};
    std::mutex mutex;
    std::vector<std::string> failures; // what on_failure was told
};

// Returns a listener that is started but perhaps not yet bound; the caller learns the outcome with
// wait_for_outcome. The desktop name defaults to sway, which decides the wording of the advice in
// the refusal test.
std::unique_ptr<PortalHotkeyListener> bound_listener(PortalDesktop& desktop, HotkeyMode mode, const std::string& hotkey,
                                                     Counts& counts, const std::string& current_desktop = "sway") {
    PortalHotkeyListener::Options options;
    options.bus = PortalBus::at_address(desktop.address());
    options.current_desktop = current_desktop;
    options.answer_timeout = 10s;
    auto listener = std::make_unique<PortalHotkeyListener>(mode, options);
    // Stays an empty function in toggle mode, so the listener must accept a missing release
    // callback.
    PortalHotkeyListener::Callback release;
    if (mode == HotkeyMode::push_to_talk) {
        release = [&counts] { ++counts.releases; };
    }
    // Both callbacks and on_failure are in place before start(), because an answer may come at any
    // time after it.
    listener->register_hotkey(
        hotkey, [&counts] { ++counts.presses; }, release);
    listener->on_failure = [&counts](const std::string& words) {
        std::lock_guard lock(counts.mutex);
        counts.failures.push_back(words);
    };
    listener->start();
    return listener;
}

TEST(PortalShortcuts, BindsTheHotkeyAndTheDesktopsPressAndReleaseReachTheCallbacks) {
    struct Case {
        HotkeyMode mode;
        // Releases counted per deactivation: toggle ignores them (0), push-to-talk reports each
        // (1). After two deactivations the test therefore expects 2 * 0 = 0 or 2 * 1 = 2.
        int releases_after_deactivate;
    };
    for (const Case& c : {Case{HotkeyMode::toggle, 0}, Case{HotkeyMode::push_to_talk, 1}}) {
        SCOPED_TRACE(std::string(tessivo::to_string(c.mode)));
        PortalDesktop desktop;
        Counts counts;
        // Stray spaces and mixed case are deliberate: the trigger that reaches the backend must
        // come out as CTRL+SHIFT+space.
        auto listener = bound_listener(desktop, c.mode, " Ctrl + SHIFT + space ", counts);
        ASSERT_EQ(listener->wait_for_outcome(10s), Status::bound) << listener->notice() << desktop.frontend_log();
        EXPECT_EQ(listener->notice(), "");

        auto binds = desktop.backend().binds();
        ASSERT_EQ(binds.size(), 1u);
        EXPECT_EQ(binds[0].id, "dictation");
        EXPECT_EQ(binds[0].preferred_trigger, "CTRL+SHIFT+space");
        EXPECT_FALSE(binds[0].description.empty());
        const std::string session = binds[0].session;

        // Press, a repeated press while held, release, press again.
        desktop.backend().activate(session, "dictation");
        // Waiting here makes sure the first press has been counted before the repeated one is
        // sent.
        ASSERT_TRUE(test::eventually([&] { return counts.presses == 1; }));
        desktop.backend().activate(session, "dictation");
        desktop.backend().deactivate(session, "dictation");
        desktop.backend().activate(session, "dictation");
        // Three activations with one deactivation between the last two must count as two presses.
        // If the repeat counted as well, the total would end at 3 and the later check for exactly
        // 2 would fail.
        ASSERT_TRUE(test::eventually([&] { return counts.presses == 2; }));
        // The deactivation was sent before the activation just waited for, so its release needs no
        // wait of its own.
        EXPECT_EQ(counts.releases, c.releases_after_deactivate);
        // Another application's shortcut is not ours.
        desktop.backend().activate(session, "other");
        // In push-to-talk this release also serves as a marker: it is sent after the foreign
        // shortcut, so once it is counted, a press wrongly caused by "other" would already show in
        // the next check.
        desktop.backend().deactivate(session, "dictation");
        ASSERT_TRUE(test::eventually([&] { return counts.releases == 2 * c.releases_after_deactivate; }));
        EXPECT_EQ(counts.presses, 2);

        listener->stop();
        // The close travels through the frontend to the backend, so it may arrive after stop() has
        // returned and has to be waited for.
        EXPECT_TRUE(test::eventually([&] {
            auto closed = desktop.backend().closed_sessions();
            return std::find(closed.begin(), closed.end(), session) != closed.end();
        })) << "the session stays open after stop";
        EXPECT_TRUE(counts.failures.empty());
    }
}

TEST(PortalShortcuts, StopWhileHeldReleasesAndAChangedSettingBindsAFreshSession) {
    PortalDesktop desktop;
    Counts counts;
    auto first = bound_listener(desktop, HotkeyMode::push_to_talk, "ctrl+shift+space", counts);
    ASSERT_EQ(first->wait_for_outcome(10s), Status::bound);
    // Kept because the later checks need the first session's handle after the second bind has been
    // recorded.
    const std::string old_session = desktop.backend().binds().at(0).session;
    desktop.backend().activate(old_session, "dictation");
    ASSERT_TRUE(test::eventually([&] { return counts.presses == 1; }));

    // The controller stops the listener and builds one for the new setting.
    first->stop();
    // The backend never sent a deactivation here, and there is no wait: stop() itself has to run
    // the release callback before it returns.
    EXPECT_EQ(counts.releases, 1) << "a dictation held at stop must end";
    auto second = bound_listener(desktop, HotkeyMode::push_to_talk, "alt+f9", counts);
    ASSERT_EQ(second->wait_for_outcome(10s), Status::bound);
    auto binds = desktop.backend().binds();
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[1].preferred_trigger, "ALT+F9");
    EXPECT_NE(binds[1].session, old_session);
    // Read without waiting: by the time the second listener is bound, the close of the first
    // session must have reached the backend.
    auto closed = desktop.backend().closed_sessions();
    EXPECT_NE(std::find(closed.begin(), closed.end(), old_session), closed.end());

    // The stale session is activated first and the new one second. The count stood at 1, so only
    // the new session's press may bring it to 2; a press from the old one would make it 3.
    desktop.backend().activate(old_session, "dictation");
    desktop.backend().activate(binds[1].session, "dictation");
    ASSERT_TRUE(test::eventually([&] { return counts.presses == 2; }));
    desktop.backend().deactivate(binds[1].session, "dictation");
    ASSERT_TRUE(test::eventually([&] { return counts.releases == 2; }));
    // A press that must not come cannot be waited for, so a stray one gets a fixed time to arrive
    // before the count is checked again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counts.presses, 2) << "the old session's shortcut still starts dictations";
}

// Covers both steps at which the desktop can say no, creating the session and binding the
// shortcut. A refusal and an error end in different statuses, but each has to leave the user with
// a binding to set up by hand.
TEST(PortalShortcuts, ARefusalIsExplainedWithTheBindingForThisDesktop) {
    struct Case {
        const char* name;
        PortalBackend::Answer session;
        PortalBackend::Answer bind;
        Status status;
        const char* words;
    };
    const Case cases[] = {
        {"session refused", PortalBackend::Answer::refuse, PortalBackend::Answer::grant, Status::refused, "refused"},
        {"shortcut refused", PortalBackend::Answer::grant, PortalBackend::Answer::refuse, Status::refused,
         "refused the global shortcut Ctrl+Shift+Space"},
        {"binding failed", PortalBackend::Answer::grant, PortalBackend::Answer::fail, Status::failed, "could not bind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortalDesktop desktop;
        // The answers are set before the listener starts, since start() already sets the requests
        // going.
        desktop.backend().answer_sessions(c.session);
        desktop.backend().answer_binds(c.bind);
        Counts counts;
        test::LogCapture log;
        auto listener = bound_listener(desktop, HotkeyMode::push_to_talk, "ctrl+shift+space", counts);
        EXPECT_EQ(listener->wait_for_outcome(10s), c.status);
        const std::string notice = listener->notice();
        EXPECT_NE(notice.find(c.words), std::string::npos) << notice;
        // The same advice is expected in all three cases: the binding line for sway, the default
        // desktop of bound_listener. Push-to-talk needs a second binding on key release, hence
        // --release and --stop.
        EXPECT_NE(notice.find("bindsym --release Ctrl+Shift+space exec tessivo --stop"), std::string::npos) << notice;
        EXPECT_EQ(log.count("[WARNING]"), 1u) << log.text();
        {
            std::lock_guard lock(counts.mutex);
            // Comparing the whole list checks two things at once: on_failure ran exactly once, and
            // it was given the same words that notice() returns.
            EXPECT_EQ(counts.failures, std::vector<std::string>{notice}) << "the owner is told once";
        }
        // Presses the shortcut on whatever sessions the backend recorded, if there are any; a
        // listener that gave up must not start a dictation from them.
        for (const auto& session : desktop.backend().sessions()) {
            desktop.backend().activate(session, "dictation");
        }
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(counts.presses, 0);
    }
}

TEST(PortalShortcuts, WithoutTheInterfaceStartFailsAndSaysHowToBindTheCommand) {
    // The backend offers RemoteDesktop alone, so the two available() checks below must differ on
    // one and the same bus: no for the hotkey, yes for typing.
    PortalDesktop desktop({"org.freedesktop.impl.portal.RemoteDesktop"});
    auto bus = PortalBus::at_address(desktop.address());
    EXPECT_FALSE(PortalHotkeyListener::available(*bus));
    EXPECT_TRUE(PortalKeyboardInjector::available(*bus));
    PortalHotkeyListener::Options options;
    options.bus = bus;
    options.current_desktop = "GNOME";
    PortalHotkeyListener listener(HotkeyMode::toggle, options);
    listener.register_hotkey("ctrl+shift+space", [] {});
    // A missing interface is known at once, so it shows as an exception from start() and not as an
    // outcome to wait for. The notice must be filled in all the same.
    EXPECT_THROW(listener.start(), std::exception);
    // The advice follows both the desktop and the mode: GNOME gets the way through its settings,
    // and toggle mode needs the single command --toggle where push-to-talk needs a pair.
    EXPECT_NE(listener.notice().find("Custom Shortcuts, add the command \"tessivo --toggle\" with the shortcut "
                                     "Ctrl+Shift+Space"),
              std::string::npos)
        << listener.notice();
}

TEST(PortalShortcuts, ATriggerTheDesktopChangedIsReported) {
    PortalDesktop desktop;
    // The same combination written another way is no change.
    desktop.backend().describe_trigger("Shift+Ctrl+Space");
    Counts counts;
    auto same = bound_listener(desktop, HotkeyMode::toggle, "ctrl+shift+space", counts);
    ASSERT_EQ(same->wait_for_outcome(10s), Status::bound);
    // Shift+Ctrl+Space and ctrl+shift+space differ in order and case only, so the comparison has
    // to ignore both to leave the notice empty.
    EXPECT_EQ(same->notice(), "");
    same->stop();

    // Set before the second listener binds, because this is the description the desktop returns
    // with the bind.
    desktop.backend().describe_trigger("Ctrl+Alt+K");
    test::LogCapture log;
    auto changed = bound_listener(desktop, HotkeyMode::toggle, "ctrl+shift+space", counts);
    ASSERT_EQ(changed->wait_for_outcome(10s), Status::bound);
    EXPECT_EQ(changed->bound_trigger(), "Ctrl+Alt+K");
    EXPECT_NE(changed->notice().find("set the dictation shortcut to Ctrl+Alt+K instead of Ctrl+Shift+Space"),
              std::string::npos)
        << changed->notice();
    EXPECT_TRUE(log.contains("The desktop bound the hotkey as 'Ctrl+Alt+K' instead of 'Ctrl+Shift+Space'"))
        << log.text();

    // Later the user changes it in the desktop's settings.
    desktop.backend().change_trigger(desktop.backend().binds().back().session, "dictation", "Super+D");
    // The change arrives as a signal some time after the bind, so the new trigger is polled for.
    // The notice is then read without another wait and must already name Super+D, still compared
    // with the configured hotkey and not with Ctrl+Alt+K.
    EXPECT_TRUE(test::eventually([&] { return changed->bound_trigger() == "Super+D"; }));
    EXPECT_NE(changed->notice().find("Super+D instead of Ctrl+Shift+Space"), std::string::npos);
}

// One injector types all the strings, so that the checks at the end can show that its session and
// permission are reused.
TEST(PortalKeyboard, EveryStringOfTheDeliveryTableArrivesAsKeysymsInOrder) {
    test::TempHome home;
    PortalDesktop desktop;
    PortalKeyboardInjector::Options options;
    options.bus = PortalBus::at_address(desktop.address());
    options.answer_timeout = 10s;
    PortalKeyboardInjector injector(options);
    // Number of recorded keys that belong to earlier strings. The backend's record keeps growing,
    // so each round looks only at what comes after this position.
    size_t seen = 0;
    for (const auto& s : test::delivery_strings()) {
        SCOPED_TRACE(s.name);
        if (s.text.size() > 4096) {
            // Typed one call per key, each round trip through the frontend: the
            // 2 kB string already covers thousands of keys in a row.
            std::printf("%-26s skipped (%zu bytes)\n", s.name, s.text.size());
            continue;
        }
        test::LogCapture log;
        const auto started = std::chrono::steady_clock::now();
        InjectionResult result = injector.inject(s.text);
        const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
        EXPECT_TRUE(result.complete) << result.problem;
        EXPECT_EQ(result.path, DeliveryPath::typed);
        // The frontend answers before it has passed the last keys on.
        const size_t characters = static_cast<size_t>(std::count_if(
            s.text.begin(), s.text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        // Characters are counted as the bytes that are not UTF-8 continuation bytes (10xxxxxx),
        // and each one gives a press and a release. For "é✓" that is 2 of 5 bytes, so 4 keys
        // beyond those already seen.
        EXPECT_TRUE(desktop.backend().wait_for_keys(seen + 2 * characters, 10s));
        auto keys = desktop.backend().keys();
        std::vector<PortalBackend::Key> mine(keys.begin() + static_cast<std::ptrdiff_t>(seen), keys.end());
        seen = keys.size();
        std::string problems;
        // Turns the recorded keys back into text and puts irregularities into a separate string,
        // so both the text and an empty problem list are required.
        const std::string got = test::typed_text(mine, problems);
        std::printf("%-26s %5zu keys %7.0f ms %s\n", s.name, mine.size(), took.count(),
                    got == s.text ? "exact" : "WRONG");
        EXPECT_EQ(got, s.text);
        EXPECT_EQ(problems, "");
        EXPECT_EQ(log.count("[WARNING]"), 0u) << log.text();
    }
    // One session and one permission for every text; the frontend of this
    // system (interface version 1) has no persistence, so none is asked for.
    EXPECT_EQ(desktop.backend().sessions().size(), 1u);
    auto selects = desktop.backend().select_devices_options();
    ASSERT_EQ(selects.size(), 1u);
    // Type 1 is the keyboard alone; no pointer access is requested.
    EXPECT_NE(selects[0].find("'types': <uint32 1>"), std::string::npos) << selects[0];
    EXPECT_EQ(selects[0].find("persist_mode"), std::string::npos) << selects[0];
}

TEST(PortalKeyboard, WithoutKeyboardPermissionNothingIsTypedAndTheUserIsTold) {
    struct Case {
        const char* name;
        PortalBackend::Answer start;
        // Device bits that the desktop grants: 1 is the keyboard, 2 the pointer. In the second
        // case the start succeeds but the keyboard is missing, which must count as a failure too.
        unsigned devices;
    };
    for (const Case& c :
         {Case{"refused", PortalBackend::Answer::refuse, 1}, Case{"pointer only", PortalBackend::Answer::grant, 2},
          Case{"failed", PortalBackend::Answer::fail, 1}}) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        PortalDesktop desktop;
        desktop.backend().answer_start(c.start);
        desktop.backend().grant_devices(c.devices);
        PortalKeyboardInjector::Options options;
        options.bus = PortalBus::at_address(desktop.address());
        options.answer_timeout = 10s;
        PortalKeyboardInjector injector(options);
        test::LogCapture log;
        InjectionResult result = injector.inject("hello");
        EXPECT_FALSE(result.complete);
        EXPECT_EQ(result.path, DeliveryPath::none);
        // Searching backwards from position 0 can match only at the very start, so this requires
        // the prefix.
        EXPECT_EQ(result.problem.rfind("Text not inserted: ", 0), 0u) << result.problem;
        EXPECT_TRUE(desktop.backend().keys().empty());
        EXPECT_EQ(log.count("[WARNING]"), 1u) << log.text();
        // The session the desktop would not start is not left open.
        EXPECT_TRUE(test::eventually([&] { return desktop.backend().closed_sessions().size() == 1; }));
    }
}

TEST(PortalKeyboard, TheRestoreTokenIsKeptPrivately) {
    test::TempHome home;
    const auto file = home.path() / "state" / "portal_restore_token";
    // No token has been written yet; that reads as an empty string and is not an error.
    EXPECT_EQ(read_restore_token(file), "");
    write_restore_token(file, "token-1");
    // The second write must replace the first token, not fail on the existing file or append to
    // it.
    write_restore_token(file, "token-2");
    EXPECT_EQ(read_restore_token(file), "token-2");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask leaves only the permission bits of the mode. The file must be readable and writable
    // by its owner alone, and below, its directory must be closed to others as well.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Without a session bus to use, neither the hotkey nor the typing asks GLib
// for one: it would start a bus (dbus-launch) that outlives the program. A
// dbus-launch of ours on the PATH records whether anything tried.
TEST(PortalBusSession, NoBusIsStartedWhenThereIsNone) {
    test::TempDir dir;
    const auto bin = dir.path() / "bin";
    const auto runtime = dir.path() / "runtime";
    const auto marker = dir.path() / "dbus-launch-was-run";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(runtime);
    // The fake leaves its marker and exits with an error, so a launch attempt is recorded without
    // any bus being started.
    write_file_atomically(bin / "dbus-launch", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    std::filesystem::permissions(bin / "dbus-launch", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The fake's directory comes first and hides a real dbus-launch; the rest of the PATH stays,
    // because the script needs touch.
    test::ScopedEnv on_path("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    // An empty runtime directory holds no bus socket that could be found in place of the missing
    // address.
    test::ScopedEnv no_socket("XDG_RUNTIME_DIR", runtime.string());
    // GLib refuses to autolaunch without a DISPLAY. With one set, a missing marker shows that
    // nobody asked, not that the attempt stopped early.
    test::ScopedEnv display("DISPLAY", ":99");
    const struct {
        std::optional<std::string> address;
        const char* problem;
    } cases[] = {
        {std::nullopt, "no D-Bus session bus"},
        {"autolaunch:", "the D-Bus session address asks for a bus to be started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        try {
            PortalBus::session();
            ADD_FAILURE() << "a session bus was used";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.problem);
        }
        EXPECT_FALSE(PortalKeyboardInjector::available(1s));
        // Options without a bus make the listener look for the session bus by itself, the path
        // under test here.
        PortalHotkeyListener listener(HotkeyMode::toggle, {});
        listener.register_hotkey("ctrl+shift+space", [] {});
        EXPECT_THROW(listener.start(), Error);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

} // namespace
} // namespace tessivo::platform::portal
