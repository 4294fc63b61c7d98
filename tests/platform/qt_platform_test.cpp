/*
 * Checks window hints and text delivery inside a running Qt application on X11. The window manager
 * tests show a widget, apply a hint and compare Qt's own state with what a separate X client reads
 * from the server. The delivery tests start an injection from a timer inside the event loop and
 * let a second timer end the loop once the text has arrived, with a time limit behind it. The
 * tests share one QApplication, which app() creates on first use, so each calls app() before it
 * touches a widget or a timer.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "platform/delivery_queue.h"
#include "platform/factory.h"
#include "platform/linux/linux_text_injector.h"
#include "platform/linux/linux_window_manager.h"
#include "platform/linux/x11_clipboard.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/x11_test_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>

namespace tessivo::platform {
namespace {

using namespace std::chrono_literals;

// Qt keeps references to argc and argv for the life of the application, so they are static. The
// application is never deleted, which avoids tearing Qt down during static destruction.
QApplication& app() {
    static int argc = 1;
    static char name[] = "platform_qt_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// The atoms of the window's _NET_WM_WINDOW_TYPE, read by a separate client.
std::vector<std::string> window_types(QWidget& widget) {
    // The other client sees only what has reached the server, so Qt first handles its pending
    // events.
    app().processEvents();
    Display* d = XOpenDisplay(nullptr);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(d, static_cast<::Window>(widget.winId()), XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), 0,
                           64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
        // Xlib delivers 32-bit properties as an array of long, which is the size of Atom, so the
        // cast is right where long has 64 bits too.
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(d, reinterpret_cast<Atom*>(data)[i]);
            names.emplace_back(name);
            XFree(name);
        }
        XFree(data);
    }
    XCloseDisplay(d);
    return names;
}

bool has(const std::vector<std::string>& types, const std::string& name) {
    return std::find(types.begin(), types.end(), name) != types.end();
}

TEST(LinuxWindowManager, HintsOnAShownFramelessWindow) {
    app();
    // The rest relies on winId() being an X window, which holds only on the xcb platform.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // Built first: its one start-up line (the session) is not a hint's message.
    auto manager = make_window_manager();
    ASSERT_NE(dynamic_cast<LinuxWindowManager*>(manager.get()), nullptr);
    test::LogCapture log;
    QWidget widget(nullptr, Qt::FramelessWindowHint);
    widget.resize(200, 100);
    widget.show();
    app().processEvents();
    manager->apply_no_focus_steal(widget);
    EXPECT_TRUE(has(window_types(widget), "_NET_WM_WINDOW_TYPE_UTILITY"));

    // The always-on-top re-assertion keeps the window shown and its type.
    WId before = widget.winId();
    // Applied twice on purpose: repeating it on a window that already has the flag must change
    // nothing.
    manager->apply_always_on_top(widget);
    manager->apply_always_on_top(widget);
    EXPECT_TRUE(widget.windowFlags() & Qt::WindowStaysOnTopHint);
    // The widget and its native window each hold flags, and one can change without the other, so
    // both are checked.
    EXPECT_TRUE(widget.windowHandle()->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(widget.isVisible());
    // Changing window flags through QWidget can hide the widget or create its native window anew.
    // An unchanged id shows that the same window is still in use.
    EXPECT_EQ(widget.winId(), before);
    EXPECT_TRUE(has(window_types(widget), "_NET_WM_WINDOW_TYPE_UTILITY"));

    QRect geometry = widget.geometry();
    manager->apply_rounded_corners(widget, 15);
    EXPECT_EQ(widget.geometry(), geometry);
    EXPECT_TRUE(widget.mask().isEmpty());
    EXPECT_EQ(log.lines().size(), 0u) << log.text();
}

TEST(LinuxWindowManager, AlwaysOnTopBeforeTheWindowIsShown) {
    app();
    QWidget widget;
    // The widget has no native window yet, so the flag must be remembered until show() creates
    // one. The manager is gone after this statement, so the hint cannot depend on it.
    make_window_manager()->apply_always_on_top(widget);
    widget.show();
    app().processEvents();
    EXPECT_TRUE(widget.windowHandle()->flags() & Qt::WindowStaysOnTopHint);
}

TEST(LinuxWindowManager, RefusedTypeHintIsAWarning) {
    app();
    QWidget widget;
    widget.show();
    app().processEvents();
    // The native window disappears behind Qt's back: the server refuses the change.
    Display* d = XOpenDisplay(nullptr);
    // Done over another connection, so Qt still believes in the window and winId() keeps returning
    // the dead id. Closing the display flushes the request, so the window is gone before the hint
    // is applied.
    XDestroyWindow(d, static_cast<::Window>(widget.winId()));
    XCloseDisplay(d);
    test::LogCapture log;
    make_window_manager()->apply_no_focus_steal(widget);
    EXPECT_EQ(log.count("[WARNING] tessivo.platform: apply_no_focus_steal failed: "), 1u) << log.text();
    EXPECT_TRUE(log.contains("BadWindow")) << log.text();
}

TEST(LinuxTextInjector, PasteFromTheGuiThreadWhileItsLoopIsBlocked) {
    app();
    x11::X11Clipboard holder;
    holder.write_text("gui before");
    test::TestWindow window;
    test::TempDir empty;
    // With nothing on the PATH, xdotool cannot be found and the injector has to paste.
    test::ScopedEnv no_xdotool("PATH", empty.path().string());
    auto injector = make_text_injector();
    // The injection runs inside a timer callback, so Qt handles no events until it returns. The
    // clipboard must therefore be served without the help of this loop.
    QTimer::singleShot(0, &app(), [&] { injector->inject("typed from the GUI thread"); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app(), [&] {
        if (window.received() == "typed from the GUI thread")
            app().quit();
    });
    poll.start(20);
    // Ends the loop if the text never arrives, so the test fails in its checks and does not hang.
    QTimer::singleShot(5000, &app(), [] { app().quit(); });
    app().exec();
    EXPECT_EQ(window.received(), "typed from the GUI thread");
    EXPECT_EQ(test::clipboard_from_outside(), "gui before");
}

TEST(DeliveryQueue, DeliveryNeverBlocksTheGuiThread) {
    app();
    test::TestWindow window;
    DeliveryQueue queue{std::shared_ptr<TextInjector>(make_text_injector())};
    const std::string text = "Grüße — pasted while the GUI keeps running";
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &app(), [&] { ++ticks; });
    ticker.start(10);
    std::chrono::steady_clock::duration handed_over{};
    // Atomic because the queue may report from its own thread while the GUI thread polls.
    std::atomic<bool> delivered{false};
    int ticks_at_handover = 0;
    QTimer::singleShot(0, &app(), [&] {
        auto started = std::chrono::steady_clock::now();
        queue.inject_later(text, [&](const InjectionResult&) { delivered = true; });
        handed_over = std::chrono::steady_clock::now() - started;
        // Taken right after the handover, so that only ticks during the delivery count. The ticker
        // fires every 10 ms, so the 10 ticks required below mean about 100 ms of running loop; a
        // blocked loop would give next to none.
        ticks_at_handover = ticks;
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app(), [&] {
        if (delivered)
            app().quit();
    });
    poll.start(5);
    QTimer::singleShot(8000, &app(), [] { app().quit(); });
    app().exec();
    EXPECT_TRUE(delivered.load());
    EXPECT_LT(handed_over, 20ms);
    // A paste takes at least 0.2 s; the loop kept running all the while.
    EXPECT_GE(ticks - ticks_at_handover, 10);
    EXPECT_EQ(window.wait_for(text), text);
}

} // namespace
} // namespace tessivo::platform
