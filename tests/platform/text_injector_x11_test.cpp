/*
 * Runs the X11 text injector against a real server, with a test window as the receiving
 * application. Most tests first put a text on the clipboard, then inject, then check what the
 * window received and that the clipboard holds its earlier content again. The PATH decides the
 * route: the real xdotool types, while a missing or failing one forces the paste through the
 * clipboard. The last test exercises the clipboard class by itself, with texts too large for a
 * simple transfer.
 */
#include <gtest/gtest.h>

#include "platform/linux/linux_text_injector.h"
#include "platform/linux/x11_clipboard.h"

#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/x11_test_window.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program; the last test passes it on to the xclip it starts.
extern char** environ;

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tessivo::platform {
namespace {

using test::clipboard_from_outside;
using namespace std::chrono_literals;

// Another application holding the clipboard before the injection.
struct ClipboardHolder {
    explicit ClipboardHolder(const std::string& text) { owner.write_text(text); }
    // Serves the text for as long as it lives, so a holder must outlive the last clipboard check
    // of its test.
    x11::X11Clipboard owner;
};

// Leaves the clipboard without any owner: an owner whose window goes away gives it up.
void empty_the_clipboard() {
    {
        x11::X11Clipboard temporary;
        temporary.write_text("gone soon");
    }
    // The server notices the vanished owner a little later, hence the wait. A failed ASSERT leaves
    // only this helper, not the calling test.
    ASSERT_TRUE(test::eventually([] { return clipboard_from_outside() == "<none>"; }));
}

// A PATH holding only the given fake xdotool script (or nothing).
class FakePath {
public:
    explicit FakePath(const std::string& xdotool_script = "") : _path("PATH", _dir.path().string()) {
        if (!xdotool_script.empty()) {
            auto file = _dir.path() / "xdotool";
            // The script runs with a PATH that holds only its own directory, so it can use shell
            // built-ins and absolute paths such as /bin/sleep.
            std::ofstream(file) << "#!/bin/sh\n" << xdotool_script << "\n";
            chmod(file.c_str(), 0755);
        }
    }
    std::filesystem::path dir() const { return _dir.path(); }

private:
    // Must stay before _path: members are built in this order and _path needs the directory's
    // name. On destruction the old PATH is back before the directory goes.
    test::TempDir _dir;
    test::ScopedEnv _path;
};

// Puts the given keysyms on unused keycodes for its lifetime, like a keyboard
// layout that has those letters. xdotool can type other characters only by
// remapping a key for a moment, which the receiving window may look up too late.
class ExtraKeys {
public:
    explicit ExtraKeys(const std::vector<KeySym>& keysyms) : _display(XOpenDisplay(nullptr)) {
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(_display, &min, &max);
        KeySym* map = XGetKeyboardMapping(_display, KeyCode(min), max - min + 1, &per);
        size_t next = 0;
        // Searches from the highest keycode down and takes keycodes on which every entry is
        // NoSymbol. The map is flat with per entries for each code: with min 8 and per 7, code 10
        // owns entries 14 to 20. If free keycodes run out, the remaining keysyms are left out.
        for (int code = max; code >= min && next < keysyms.size(); --code) {
            bool unused = true;
            for (int i = 0; i < per; ++i)
                unused = unused && map[(code - min) * per + i] == NoSymbol;
            if (!unused)
                continue;
            // The same keysym with and without Shift, so the state of Shift cannot change the
            // letter.
            KeySym pair[2] = {keysyms[next], keysyms[next]};
            XChangeKeyboardMapping(_display, code, 2, pair, 1);
            _used.push_back(code);
            ++next;
        }
        XFree(map);
        // Makes sure the server has the new mapping before the test begins to type.
        XSync(_display, False);
    }
    // Clears exactly the keycodes taken above, since the mapping belongs to the server and would
    // outlast this connection.
    ~ExtraKeys() {
        KeySym none[2] = {NoSymbol, NoSymbol};
        for (int code : _used)
            XChangeKeyboardMapping(_display, code, 2, none, 1);
        XCloseDisplay(_display);
    }

private:
    Display* _display;
    std::vector<int> _used;
};

TEST(LinuxTextInjector, XdotoolTypesTheTextAndLeavesTheClipboardAlone) {
    ExtraKeys letters({XK_udiaeresis, XK_ssharp, XK_eacute, XK_ccaron, 0x100010d});
    ClipboardHolder holder("previous clip");
    test::TestWindow window;
    LinuxTextInjector injector; // the first one made says once which session paths it uses
    test::LogCapture log;
    // The leading "-n" looks like an option and must still be typed as text.
    const std::string text = "-n Grüße, čaj ü é";
    injector.inject(text);
    EXPECT_EQ(window.wait_for(text), text);
    EXPECT_EQ(clipboard_from_outside(), "previous clip");
    EXPECT_EQ(log.lines().size(), 0u) << log.text();
}

TEST(LinuxTextInjector, EmptyTextRunsNothing) {
    test::TempDir out;
    auto record = out.path() / "record";
    // The shell creates the record through the redirection even though cat is not on this PATH, so
    // any start of the fake leaves a trace.
    FakePath path("cat > '" + record.string() + "'");
    LinuxTextInjector injector;
    InjectionResult result = injector.inject("");
    EXPECT_FALSE(std::filesystem::exists(record)) << "empty text started a process";
    EXPECT_EQ(result.path, DeliveryPath::none);
    // Nothing to insert counts as success: complete, but with no path used.
    EXPECT_TRUE(result.complete);
}

TEST(LinuxTextInjector, WithoutXdotoolPastesAndRestoresThePreviousText) {
    ClipboardHolder holder("previous clip ✓");
    test::TestWindow window;
    FakePath no_xdotool;
    LinuxTextInjector injector;
    test::LogCapture log;
    injector.inject("pasted — text ñ");
    EXPECT_EQ(window.wait_for("pasted — text ñ"), "pasted — text ñ");
    // Read without waiting: inject() must have put the old text back before it returns.
    EXPECT_EQ(clipboard_from_outside(), "previous clip ✓");
    EXPECT_EQ(log.lines().size(), 0u) << log.text();
}

// An application that takes the clipboard and then never answers a request for it.
class SilentOwner {
public:
    SilentOwner() : _display(XOpenDisplay(nullptr)) {
        // Requests for the selection go to this window's connection, whose events nobody reads, so
        // each reader runs into its own time limit.
        Window window = XCreateSimpleWindow(_display, DefaultRootWindow(_display), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(_display, XInternAtom(_display, "CLIPBOARD", False), window, CurrentTime);
        XSync(_display, False);
    }
    ~SilentOwner() { XCloseDisplay(_display); }

private:
    Display* _display;
};

TEST(LinuxTextInjector, EmptyOrUnreadableClipboardBeforeIsEmptyAfter) {
    for (bool silent_owner : {false, true}) {
        SCOPED_TRACE(silent_owner ? "owner never answers" : "no owner");
        empty_the_clipboard();
        std::optional<SilentOwner> owner;
        if (silent_owner)
            owner.emplace();
        test::TestWindow window;
        FakePath no_xdotool;
        LinuxTextInjector().inject("into an empty clipboard");
        EXPECT_EQ(window.wait_for("into an empty clipboard"), "into an empty clipboard");
        EXPECT_EQ(clipboard_from_outside(), "");
    }
}

TEST(LinuxTextInjector, FailingXdotoolFallsBackToThePasteInTheSameCall) {
    struct Case {
        const char* script;
        const char* reason;
    };
    // One script fails at once, the other hangs. With exec the sleep replaces the shell, so
    // stopping the started process stops the sleep itself.
    const Case cases[] = {
        {"exit 3", "xdotool exited with status 3"},
        {"exec /bin/sleep 30", "xdotool was still running after 5 s and was stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ClipboardHolder holder("before");
        test::TestWindow window;
        FakePath failing(c.script);
        test::LogCapture log;
        auto started = std::chrono::steady_clock::now();
        LinuxTextInjector().inject("fallback");
        // Leaves about 2 s for the paste after the 5 s that the hanging xdotool is allowed.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
        EXPECT_EQ(window.wait_for("fallback"), "fallback");
        EXPECT_EQ(clipboard_from_outside(), "before");
        EXPECT_TRUE(log.contains(std::string("[WARNING] tessivo.platform: xdotool injection failed: ") + c.reason +
                                 " — falling back to clipboard"))
            << log.text();
    }
}

TEST(LinuxTextInjector, PasteIsServedWhileTheCallingThreadBlocks) {
    ClipboardHolder holder("kept");
    test::TestWindow window;
    FakePath no_xdotool;
    // One promise tells the test that inject() has returned, the other keeps the worker blocked
    // until the checks are done.
    std::promise<void> injected, finish;
    auto injected_future = injected.get_future();
    std::thread worker([&, done = finish.get_future()] {
        LinuxTextInjector().inject("from a worker");
        injected.set_value();
        done.wait(); // blocks until the test has seen the text
    });
    EXPECT_EQ(window.wait_for("from a worker"), "from a worker");
    // The window can have the text before inject() is finished, and the clipboard is restored only
    // by its end, so wait before reading it.
    injected_future.wait();
    EXPECT_EQ(clipboard_from_outside(), "kept");
    finish.set_value();
    worker.join();
}

TEST(LinuxTextInjector, ASlowApplicationGetsTheTextWhileAClipboardManagerCopiesIt) {
    ClipboardHolder holder("previous clip");
    // The window gets a delay of 800 ms and the manager reads for only 600 ms, so the manager's
    // copies can come first. Taking one of them for the finished paste would restore the old text
    // too early.
    test::TestWindow window(800ms);
    FakePath no_xdotool;
    // A clipboard manager copies the clipboard as soon as it changes hands.
    std::atomic<bool> started{false};
    std::thread manager([&] {
        x11::X11Clipboard reader;
        started = true;
        auto until = std::chrono::steady_clock::now() + 600ms;
        while (std::chrono::steady_clock::now() < until) {
            reader.read_text(200ms);
            std::this_thread::sleep_for(20ms);
        }
    });
    // The manager must be running before the injection, or it could miss the moment when the
    // clipboard changes hands.
    while (!started)
        std::this_thread::sleep_for(1ms);
    InjectionResult result = LinuxTextInjector().inject("slow but whole");
    manager.join();
    EXPECT_TRUE(result.complete) << result.problem;
    EXPECT_EQ(window.wait_for("slow but whole"), "slow but whole");
    EXPECT_EQ(clipboard_from_outside(), "previous clip");
}

TEST(LinuxTextInjector, APasteNobodyTakesIsReportedAndTheClipboardRestored) {
    ClipboardHolder holder("kept safe");
    FakePath no_xdotool;
    test::LogCapture log;
    // No window has the focus: nobody takes the paste.
    Display* d = XOpenDisplay(nullptr);
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    auto started = std::chrono::steady_clock::now();
    InjectionResult result = LinuxTextInjector().inject("into nowhere");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.problem, "Text not inserted: the application did not take the paste. Copy it from the history.");
    EXPECT_EQ(clipboard_from_outside(), "kept safe");
    EXPECT_TRUE(log.contains("did not fetch the pasted text")) << log.text();
}

TEST(X11Clipboard, ServesAndReadsLargeTexts) {
    std::string large;
    for (int i = 0; large.size() < 400000; ++i)
        large += "line " + std::to_string(i) + " ✓\n";
    {
        // Served by this program in one piece, read by another client.
        ClipboardHolder holder(large);
        EXPECT_EQ(clipboard_from_outside(), large);
        x11::X11Clipboard reader;
        EXPECT_EQ(reader.read_text(), large);
        // Takes the clipboard away from the holder, which must then read the new owner's text and
        // not return its own old one.
        reader.write_text("mine");
        EXPECT_EQ(holder.owner.read_text(), "mine");
    }
    // Held by xclip, which sends large texts incrementally.
    test::TempDir dir;
    auto file = dir.path() / "large.txt";
    std::ofstream(file, std::ios::binary) << large;
    std::string xclip = find_executable("xclip").value();
    // With -quiet xclip stays in the foreground, so the spawned pid is the owner itself. It exits
    // after 20 served requests, which leaves room for the repeated reads below.
    std::vector<std::string> args = {xclip, "-selection", "clipboard", "-i", "-quiet", "-loops", "20", file.string()};
    // The pointers refer to the strings in args, so args must not change until the process is
    // spawned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, xclip.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // xclip needs a moment to take the clipboard, so the first reads may still see something else.
    EXPECT_TRUE(test::eventually([&] { return clipboard_from_outside() == large; }, 5s));
    x11::X11Clipboard reader;
    EXPECT_EQ(reader.read_text(5s), large);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace
} // namespace tessivo::platform
