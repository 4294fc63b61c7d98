// The text injector on Windows' own API: a target window of each class the
// injector tells apart, each in a program of its own recording exactly what
// reaches it, and the user's clipboard before and after.
#include "platform/windows/windows_clipboard.h"
#include "platform/windows/windows_text_injector.h"
#include "support/log_capture.h"
#include "windows/win_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace tessivo::platform {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::TempDir;
using test::win::TargetWindow;

// The delivery table: what a dictation can hold.
const std::vector<std::string> STRINGS = {
    "plain ASCII text.",
    "café déjà vu, naïve Ångström",
    "Straße „Anführung“ … ‚einfach‘",
    "Привет, как дела?",
    "Καλημέρα κόσμε",
    "中文测试，日本語のテキスト",
    "emoji 🎉😀 outside the BMP 𝄞",
    "\u05e9\u05dc\u05d5\u05dd \u200fRTL\u200e mark",
    "combining: e\u0301 a\u0308 n\u0303",
    "-leading dash",
    "--help",
    "$(id) `whoami` 'single' \"double\" back\\slash %PATH%",
    "tab\there",
};

// Stops at the first word that reaches 10240 bytes, so the text may run slightly over. The size is
// in UTF-8 bytes: "word0 ünï 字 " takes 16. Numbering the words makes a lost, doubled or swapped
// stretch visible in the comparison.
std::string ten_kilobytes() {
    std::string out;
    for (int i = 0; out.size() < 10 * 1024; ++i) {
        out += "word" + std::to_string(i) + " ünï 字 ";
    }
    return out;
}

// What the user had on the clipboard: text, HTML, a format of another
// program's own and an image.
struct UserClipboard {
    // Registering a name returns the same number in every program of the session, so the formats
    // can be put and read back by it.
    UINT html = RegisterClipboardFormatW(L"HTML Format");
    UINT custom = RegisterClipboardFormatW(L"Tessivo Test Private Data");
    std::string html_bytes = "Version:0.9\r\nStartHTML:0\r\n<b>bold</b>";
    // The explicit length is needed because the data starts with a zero byte, where a plain C
    // string would end.
    std::string custom_bytes = std::string("\x00\x01\x02binary\xff", 10);
    std::wstring text = L"previous clipboard ✓";

    void put() const {
        ASSERT_TRUE(windows::open_clipboard(nullptr, 2s));
        EmptyClipboard();
        // One unit more than the text, as CF_UNICODETEXT has to end with a zero.
        set_bytes(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        set_bytes(html, html_bytes.data(), html_bytes.size());
        set_bytes(custom, custom_bytes.data(), custom_bytes.size());
        HDC screen = GetDC(nullptr);
        HBITMAP bitmap = CreateCompatibleBitmap(screen, 17, 9);
        ReleaseDC(nullptr, screen);
        // From here the clipboard owns the bitmap, so it is not deleted here.
        SetClipboardData(CF_BITMAP, bitmap);
        CloseClipboard();
    }

    // Every format as put, read back.
    void expect_intact() const {
        ASSERT_TRUE(windows::open_clipboard(nullptr, 2s));
        // Only the bytes that were put are compared, since the block read back may be larger than
        // what was asked for.
        EXPECT_EQ(read(CF_UNICODETEXT).substr(0, text.size() * sizeof(wchar_t)),
                  std::string(reinterpret_cast<const char*>(text.c_str()), text.size() * sizeof(wchar_t)));
        EXPECT_EQ(read(html).substr(0, html_bytes.size()), html_bytes);
        EXPECT_EQ(read(custom).substr(0, custom_bytes.size()), custom_bytes);
        HBITMAP bitmap = static_cast<HBITMAP>(GetClipboardData(CF_BITMAP));
        BITMAP info{};
        ASSERT_NE(bitmap, nullptr) << "the image was lost";
        GetObjectW(bitmap, sizeof info, &info);
        // The unusual size identifies the image; its pixels are not compared.
        EXPECT_EQ(info.bmWidth, 17);
        EXPECT_EQ(info.bmHeight, 9);
        CloseClipboard();
    }

private:
    static void set_bytes(UINT format, const void* data, size_t size) {
        // The clipboard requires movable memory. SetClipboardData takes the block over, so it is
        // not freed here.
        HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE, size);
        std::memcpy(GlobalLock(handle), data, size);
        GlobalUnlock(handle);
        SetClipboardData(format, handle);
    }
    static std::string read(UINT format) {
        HANDLE data = GetClipboardData(format);
        if (data == nullptr) {
            // A lost format yields a text that no expected value matches, so the failure message
            // shows what happened.
            return "<missing>";
        }
        const auto* p = static_cast<const char*>(GlobalLock(data));
        // Takes the whole block, including any padding at its end; the caller cuts it to length.
        std::string out(p, GlobalSize(data));
        GlobalUnlock(data);
        return out;
    }
};

// The rest of each line that starts with the prefix, in recorded order: "down 16" with "down "
// gives "16".
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        // Searching backwards from position 0 can match only at the start of the line.
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line.substr(prefix.size()));
        }
    }
    return out;
}

TEST(WindowsTextInjector, ClassicConsoleGetsPostedCharactersAndTheClipboardIsUntouched) {
    TempDir dir;
    TargetWindow console(L"ConsoleWindowClass", dir.path() / "console.txt");
    test::LogCapture log;
    // The number rises with every change to the clipboard, so an equal value later also rules out
    // a change that was undone.
    const DWORD clipboard_before = GetClipboardSequenceNumber();
    WindowsTextInjector injector;
    const auto start = std::chrono::steady_clock::now();
    const InjectionResult result = injector.inject("é😀");
    EXPECT_EQ(result.path, DeliveryPath::typed);
    EXPECT_TRUE(result.complete);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "the console path does not wait";
    for (const std::string& text : STRINGS) {
        injector.inject(text);
    }
    // The characters are posted, so inject can return before the window has handled them.
    test::win::pump_messages(300ms);
    EXPECT_EQ(GetClipboardSequenceNumber(), clipboard_before);
    EXPECT_TRUE(log.contains("inject: foreground class='ConsoleWindowClass' cascadia=false mintty=false conhost=true"))
        << log.text();

    const std::vector<std::string> chars = lines_starting(console.close_and_read(), "char ");
    // Guards the three elements taken next.
    ASSERT_GE(chars.size(), 3u);
    // é, then U+1F600 as its surrogate pair.
    EXPECT_EQ(std::vector<std::string>(chars.begin(), chars.begin() + 3),
              (std::vector<std::string>{"00e9", "d83d", "de00"}));
    // The units are joined before conversion, because half a surrogate pair cannot be turned into
    // UTF-8 by itself.
    std::wstring received;
    for (const std::string& unit : chars) {
        received += static_cast<wchar_t>(std::stoul(unit, nullptr, 16));
    }
    // Begins with the text injected first. Comparing one long string also checks the order across
    // the calls.
    std::string expected = "é😀";
    for (const std::string& text : STRINGS) {
        expected += text;
    }
    EXPECT_EQ(test::utf8(received), expected);
}

// A window class to imitate, an option for the program showing it, and the virtual-key codes in
// decimal: 16 is Shift, 17 Ctrl, 45 Insert and 86 V.
struct PasteTarget {
    const wchar_t* window_class;
    const wchar_t* option;
    std::vector<std::string> keystroke; // the key presses the target sees, in order
};

class WindowsClipboardPaste : public ::testing::TestWithParam<PasteTarget> {};

TEST_P(WindowsClipboardPaste, EveryStringArrivesWholeAndTheClipboardIsRestored) {
    const PasteTarget& target = GetParam();
    TempDir dir;
    UserClipboard user;
    // Put once, before the first string. Every later round starts from what inject restored, so a
    // loss would also carry into the following rounds.
    user.put();
    TargetWindow window(target.window_class, dir.path() / "record.txt", target.option);
    WindowsTextInjector injector;
    std::vector<std::string> strings = STRINGS;
    strings.push_back(ten_kilobytes());
    for (const std::string& text : strings) {
        const auto start = std::chrono::steady_clock::now();
        const InjectionResult result = injector.inject(text);
        EXPECT_EQ(result.path, DeliveryPath::pasted);
        EXPECT_TRUE(result.complete) << result.problem;
        // Printed for information; the time is not checked.
        std::printf("%-28s %5zu bytes in %4lld ms\n", test::utf8(target.window_class).c_str(), text.size(),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count()));
        // The user's clipboard is back as soon as inject returns.
        user.expect_intact();
    }
    const std::vector<std::string> record = window.close_and_read();
    std::string expected_all;
    for (const std::string& text : strings) {
        expected_all += text;
    }
    // The edit control gathers all the pasted text and is recorded in one line, so the strings are
    // compared joined. The other targets record one line per paste, which also shows where each
    // begins and ends.
    if (std::wstring(target.option) == L"edit") {
        const std::vector<std::string> edit = lines_starting(record, "edit ");
        ASSERT_EQ(edit.size(), 1u);
        EXPECT_EQ(edit[0], hex(expected_all));
    } else {
        std::vector<std::string> expected;
        for (const std::string& text : strings) {
            expected.push_back(hex(text));
        }
        EXPECT_EQ(lines_starting(record, "paste "), expected);
    }
    // The paste keystroke of the class, once per string.
    const std::vector<std::string> downs = lines_starting(record, "down ");
    ASSERT_GE(downs.size(), target.keystroke.size());
    EXPECT_EQ(std::vector<std::string>(downs.begin(), downs.begin() + target.keystroke.size()), target.keystroke);
    // With the 13 strings and the long one, Ctrl+Shift+V has to give 14 × 3 = 42 key presses and
    // Shift+Insert 28. A surplus or missing key anywhere in the run changes the total.
    EXPECT_EQ(downs.size(), target.keystroke.size() * strings.size());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WindowsClipboardPaste,
    ::testing::Values(PasteTarget{L"mintty", L"", {"16", "45"}},                              // Shift+Insert
                      PasteTarget{L"CASCADIA_HOSTING_WINDOW_CLASS", L"", {"17", "16", "86"}}, // Ctrl+Shift+V
                      PasteTarget{L"TessivoEditor", L"edit", {"17", "86"}},                   // Ctrl+V
                      PasteTarget{L"mintty", L"slow", {"16", "45"}}),                         // reads 700 ms late
    [](const auto& info) {
        // GoogleTest needs distinct names made of letters, digits and underscores. The first
        // letter of the class is enough to tell these apart, and "slow_" separates the two mintty
        // entries.
        return std::string(info.param.option[0] == L's' ? "slow_" : "") + (info.param.window_class[0] == L'm' ? "mintty"
                                                                           : info.param.window_class[0] == L'C'
                                                                               ? "windows_terminal"
                                                                               : "edit_control");
    });

TEST(WindowsTextInjector, EmptyTextTouchesNothingAndAnEmptyClipboardStaysEmpty) {
    TempDir dir;
    ASSERT_TRUE(windows::open_clipboard(nullptr, 2s));
    EmptyClipboard();
    CloseClipboard();
    TargetWindow window(L"mintty", dir.path() / "record.txt");
    // Read after the window exists, so only inject("") lies between the two readings.
    const DWORD before = GetClipboardSequenceNumber();
    WindowsTextInjector injector;
    EXPECT_EQ(injector.inject("").path, DeliveryPath::none);
    EXPECT_EQ(GetClipboardSequenceNumber(), before);

    injector.inject("after an empty clipboard");
    ASSERT_TRUE(windows::open_clipboard(nullptr, 2s));
    // Restoring an empty clipboard means removing the injected text, not leaving it there.
    EXPECT_EQ(CountClipboardFormats(), 0) << "the clipboard was empty before and is empty again";
    CloseClipboard();
    const std::vector<std::string> record = window.close_and_read();
    EXPECT_EQ(lines_starting(record, "paste "), (std::vector<std::string>{hex("after an empty clipboard")}));
    // Shift and Insert of the one real injection; the empty text must not have sent a key.
    EXPECT_EQ(lines_starting(record, "down ").size(), 2u);
}

TEST(WindowsTextInjector, AnApplicationThatNeverReadsTheClipboardIsReported) {
    TempDir dir;
    UserClipboard user;
    user.put();
    TargetWindow deaf(L"TessivoKeyTarget", dir.path() / "record.txt"); // takes keys, never pastes
    test::LogCapture log;
    WindowsTextInjector injector;
    const auto start = std::chrono::steady_clock::now();
    const InjectionResult result = injector.inject("lost?");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.path, DeliveryPath::pasted);
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.problem, "Text not inserted: the application did not take the paste. Copy it from the history.");
    // The injector gives the application the full time before it reports failure. The two seconds
    // above that leave room for sending the keys and restoring the clipboard.
    EXPECT_GE(took, WindowsTextInjector::PASTE_TIMEOUT);
    EXPECT_LT(took, WindowsTextInjector::PASTE_TIMEOUT + 2s);
    EXPECT_TRUE(log.contains("did not read the clipboard")) << log.text();
    // The user's data has to come back after a failed paste too.
    user.expect_intact();
    const std::vector<std::string> keys = lines_starting(deaf.close_and_read(), "down ");
    EXPECT_EQ(keys, (std::vector<std::string>{"17", "86"})); // the Ctrl+V did arrive
}

TEST(WindowsTextInjector, ConsoleMessagesForTheSurrogateRange) {
    // For U+1F600, subtracting 0x10000 leaves 0xF600. The upper ten bits, 0x3D, are added to
    // 0xD800 and give 0xD83D; the lower ten, 0x200, are added to 0xDC00 and give 0xDE00. The next
    // two checks are the last and the first code points that need a pair.
    EXPECT_EQ(console_char_messages("é😀"), (std::vector<unsigned>{0xE9, 0xD83D, 0xDE00}));
    EXPECT_EQ(console_char_messages("\U0010FFFF"), (std::vector<unsigned>{0xDBFF, 0xDFFF}));
    EXPECT_EQ(console_char_messages("\U00010000"), (std::vector<unsigned>{0xD800, 0xDC00}));
    EXPECT_TRUE(console_char_messages("").empty());
}

} // namespace
} // namespace tessivo::platform
