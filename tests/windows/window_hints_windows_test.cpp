// The widget's native window hints on real Win32 windows: the extended
// styles, the rounded region read back from the window, the top-level handle
// rule, and a click on the window that leaves the focus where it was.
#include "core/errors.h"
#include "platform/windows/windows_window_drag.h"
#include "platform/windows/windows_window_hints.h"
#include "support/log_capture.h"
#include "windows/win_test_support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tessivo::platform {
namespace {

using namespace std::chrono_literals;

// Left-button presses that reached a Widget. The click test zeroes it before each click, so a
// value above zero means that this click arrived.
std::atomic<int> g_clicks{0};

// The press is counted and then still handed to DefWindowProcW, so counting does not change how
// the window reacts to the mouse.
LRESULT CALLBACK widget_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_LBUTTONDOWN) {
        ++g_clicks;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A borderless window like the floating widget's.
class Widget {
public:
    // The class is registered once, by the static's initializer, because a second registration
    // under the same name would fail. The window starts hidden (no WS_VISIBLE), and WS_POPUP gives
    // it no caption or border, so width and height are the whole window.
    Widget(int x, int y, int width, int height, DWORD ex_style = WS_EX_TOPMOST) {
        static const ATOM cls = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = widget_procedure;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"TessivoTestWidget";
            wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
            return RegisterClassW(&wc);
        }();
        _window = CreateWindowExW(ex_style, MAKEINTATOM(cls), L"widget", WS_POPUP, x, y, width, height, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    ~Widget() { DestroyWindow(_window); }
    HWND handle() const { return _window; }

private:
    HWND _window;
};

TEST(WindowsWindowHints, NoActivateAndToolWindowAreAddedWithTheOtherBitsKept) {
    test::LogCapture log;
    // WS_EX_ACCEPTFILES has nothing to do with activation; it is there as a bit that must survive
    // the change.
    Widget widget(10, 10, 120, 44, WS_EX_TOPMOST | WS_EX_ACCEPTFILES);
    const LONG before = GetWindowLongW(widget.handle(), GWL_EXSTYLE);
    ASSERT_NE(before & WS_EX_TOPMOST, 0);
    windows::add_no_activate_styles(widget.handle());
    const LONG after = GetWindowLongW(widget.handle(), GWL_EXSTYLE);
    // Comparing the whole value catches a lost bit as well as an unexpected extra one.
    EXPECT_EQ(after, before | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW);
    EXPECT_TRUE(log.contains("[DEBUG] tessivo.platform: WS_EX_NOACTIVATE applied to hwnd=" +
                             std::to_string(reinterpret_cast<uintptr_t>(widget.handle()))))
        << log.text();
    // A window that is gone: the failure is reported, not ignored.
    HWND gone = widget.handle();
    {
        // The inner Widget is destroyed at the end of the block, so `gone` then holds a handle
        // whose window no longer exists.
        Widget other(0, 0, 10, 10);
        gone = other.handle();
    }
    EXPECT_THROW(windows::add_no_activate_styles(gone), Error);
}

TEST(WindowsWindowHints, RoundedRegionMatchesTheFormulaForEachSize) {
    struct Case {
        int width, height, radius;
    };
    // The last case is the tight one: for 61x33 the rectangle runs from y 2 to 32, 30 high, which
    // equals the ellipse height 2 * 15, so the rounded corners meet with no straight side between
    // them.
    for (const Case c : {Case{120, 44, 15}, Case{300, 200, 15}, Case{40, 40, 5}, Case{61, 33, 15}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " r" + std::to_string(c.radius));
        test::LogCapture log;
        Widget widget(50, 50, c.width, c.height);
        ShowWindow(widget.handle(), SW_SHOWNOACTIVATE);
        const windows::WindowSize size = windows::apply_rounded_region(widget.handle(), c.radius);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        EXPECT_TRUE(log.contains("SetWindowRgn: " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                 " pad=2 radius=" + std::to_string(c.radius) + " hwnd="))
            << log.text();

        // GetWindowRgn copies into a region that must already exist, hence the empty one; it
        // returns ERROR when the window has no region.
        HRGN read_back = CreateRectRgn(0, 0, 0, 0);
        ASSERT_NE(GetWindowRgn(widget.handle(), read_back), ERROR);
        RECT box;
        GetRgnBox(read_back, &box);
        // Exactly the formula's region, corner ellipses included (compared
        // pixel for pixel: nothing in one that is not in the other).
        HRGN expected = CreateRoundRectRgn(2, 2, c.width - 2 + 1, c.height - 2 + 1, 2 * c.radius, 2 * c.radius);
        // CombineRgn also needs an existing destination. XOR keeps the points that lie in just one
        // of the two regions, so an empty result means they are identical.
        HRGN difference = CreateRectRgn(0, 0, 0, 0);
        EXPECT_EQ(CombineRgn(difference, read_back, expected, RGN_XOR), NULLREGION);
        DeleteObject(difference);
        // GDI leaves the last row and column of a rounded rectangle out, so
        // with the formula's +1 the window loses 2 px along every edge.
        EXPECT_EQ(box.left, 2);
        EXPECT_EQ(box.top, 2);
        EXPECT_EQ(box.right, c.width - 2);
        EXPECT_EQ(box.bottom, c.height - 2);
        // The corners are cut, the edges' middles are in.
        EXPECT_FALSE(PtInRegion(read_back, 2, 2));
        // Right and bottom of a region box are exclusive: for 120x44 the box ends at (118, 42), so
        // the last pixel inside it is (117, 41), which the rounding cuts off.
        EXPECT_FALSE(PtInRegion(read_back, c.width - 3, c.height - 3));
        EXPECT_TRUE(PtInRegion(read_back, c.width / 2, 2));
        EXPECT_TRUE(PtInRegion(read_back, c.width / 2, c.height - 3));
        // One row below the last one inside: y = 42 for a height of 44.
        EXPECT_FALSE(PtInRegion(read_back, c.width / 2, c.height - 2));
        EXPECT_TRUE(PtInRegion(read_back, 2, c.height / 2));
        EXPECT_FALSE(PtInRegion(read_back, 1, c.height / 2));
        DeleteObject(expected);
        DeleteObject(read_back);
    }
    // The bare formula, without a window: right is 120 - 2 + 1 = 119, bottom 44 - 2 + 1 = 43, and
    // the ellipse is twice the radius, 30.
    const auto r = windows::rounded_region_for(120, 44, 15);
    EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom, r.ellipse_width, r.ellipse_height}),
              (std::vector<int>{2, 2, 119, 43, 30, 30}));
}

TEST(WindowsWindowHints, TopLevelIsTheParentOrTheWindowItself) {
    Widget frame(0, 0, 200, 100);
    // The child needs no cleanup of its own, since destroying the frame destroys its children too.
    HWND client = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 200, 100, frame.handle(), nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(windows::top_level_window(client), frame.handle());
    EXPECT_EQ(windows::top_level_window(frame.handle()), frame.handle());
}

// A left click at the centre of a window, as the user's mouse gives it.
void click(HWND window) {
    RECT rect;
    GetWindowRect(window, &rect);
    const int x = (rect.left + rect.right) / 2;
    const int y = (rect.top + rect.bottom) / 2;
    INPUT input[3] = {};
    for (INPUT& i : input) {
        i.type = INPUT_MOUSE;
        // Absolute mouse input uses a 0 to 65535 scale across the primary screen, whatever its
        // resolution. Dividing by the width minus one puts the last pixel at 65535; on a screen
        // 1024 pixels wide, x = 760 becomes 760 * 65535 / 1023 = 48686.
        i.mi.dx = x * 65535 / (GetSystemMetrics(SM_CXSCREEN) - 1);
        i.mi.dy = y * 65535 / (GetSystemMetrics(SM_CYSCREEN) - 1);
    }
    // Only the first event moves the cursor; the press and release happen where it then stands.
    // Sending all three in one call keeps other input from slipping in between.
    input[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    input[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
    input[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
    SendInput(3, input, sizeof(INPUT));
}

TEST(WindowsWindowHints, ClickingTheWidgetLeavesTheFocusWithTheOtherWindow) {
    test::TempDir dir;
    test::win::TargetWindow editor(L"TessivoEditor", dir.path() / "record.txt", L"edit");
    // The unstyled round proves that such a click does take the foreground, without which the
    // styled round would pass for the wrong reason.
    for (const bool styled : {true, false}) {
        SCOPED_TRACE(styled ? "with the styles" : "without (the control case)");
        SetForegroundWindow(editor.handle());
        ASSERT_TRUE(test::win::wait_until([&] { return GetForegroundWindow() == editor.handle(); }, 5s));
        // Placed clear of the target window, which covers (100, 100) to (500, 300), so the click
        // at (760, 522) can only be meant for the widget.
        Widget widget(700, 500, 120, 44);
        if (styled) {
            windows::add_no_activate_styles(widget.handle());
        }
        // Shown without activation, so that the click alone can move the foreground.
        ShowWindow(widget.handle(), SW_SHOWNOACTIVATE);
        test::win::pump_messages(200ms);
        g_clicks = 0;
        click(widget.handle());
        ASSERT_TRUE(test::win::wait_until([] { return g_clicks > 0; }, 5s)) << "the click did not reach the widget";
        // The press is counted before its effects are over; this gives a change of foreground time
        // to happen before it is checked.
        test::win::pump_messages(300ms);
        if (styled) {
            EXPECT_EQ(GetForegroundWindow(), editor.handle());
        } else {
            EXPECT_EQ(GetForegroundWindow(), widget.handle());
        }
    }
}

// Uses the same scaling as click(). It does not wait for the cursor to arrive, so callers poll for
// the effect they need.
void move_cursor(int x, int y) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = x * 65535 / (GetSystemMetrics(SM_CXSCREEN) - 1);
    input.mi.dy = y * 65535 / (GetSystemMetrics(SM_CYSCREEN) - 1);
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &input, sizeof input);
}

TEST(WindowsNativeDrag, TheWindowFollowsTheCursorUntilReleased) {
    Widget window(300, 200, 200, 120);
    ShowWindow(window.handle(), SW_SHOWNOACTIVATE);
    move_cursor(330, 210); // on the title bar, 30 px right of and 10 px below the corner
    // The injected move must have taken effect first, so that the drag begins with the cursor at
    // the very point passed to start().
    ASSERT_TRUE(test::win::wait_until(
        [] {
            POINT p;
            return GetCursorPos(&p) && p.x == 330 && p.y == 210;
        },
        3s));
    windows::NativeDrag drag;
    drag.start(window.handle(), 330, 210);
    EXPECT_TRUE(drag.active());
    // The pair holds two LONGs, which is why the expected values below carry an L suffix: both
    // sides of the comparison need the same pair type.
    auto position = [&] {
        RECT r;
        GetWindowRect(window.handle(), &r);
        return std::make_pair(r.left, r.top);
    };
    // The grip stays 30 px right of and 10 px below the corner, so the window should go to (470,
    // 390), (90, 640) and finally (870, 80), the position checked again after the release.
    for (const auto& [x, y] : {std::pair{500, 400}, std::pair{120, 650}, std::pair{900, 90}}) {
        move_cursor(x, y);
        // The loop polls every 8 ms: the window is there well within a second,
        // without a single pointer-motion event reaching it.
        EXPECT_TRUE(test::win::wait_until([&] { return position() == std::make_pair(x - 30L, y - 10L); }, 1s))
            << x << "," << y << " -> " << position().first << "," << position().second;
    }
    RECT before;
    GetWindowRect(window.handle(), &before);
    EXPECT_EQ(before.right - before.left, 200) << "the size is kept";
    drag.stop();
    EXPECT_FALSE(drag.active());
    // If the drag were still running, this would pull the window to (20, 40); 100 ms leaves room
    // for about twelve polls of 8 ms.
    move_cursor(50, 50);
    test::win::pump_messages(100ms);
    EXPECT_EQ(position(), std::make_pair(870L, 80L)) << "the window stays where the release left it";
    // A null window must be refused with an Error when the drag starts.
    EXPECT_THROW(windows::NativeDrag().start(nullptr, 0, 0), Error);
}

} // namespace
} // namespace tessivo::platform
