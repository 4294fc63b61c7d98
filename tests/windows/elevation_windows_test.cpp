// Administrator rights: is_admin as the system answers, the exact
// ShellExecuteW call of elevate (recorded through its seam, and once for
// real), and the start-up's offer with its box, answered Yes and No.
#include "app/elevation.h"
#include "support/log_capture.h"
#include "windows/win_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace tessivo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Path of the running program, since a null module handle means the executable of the calling
// process. In these tests that is the test program, the file elevate is expected to hand to the
// shell.
std::wstring own_executable() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Puts the seams back after each test.
class Elevation : public ::testing::Test {
protected:
    std::vector<detail::ShellExecuteCall> calls;

    // The recorder only stores the call, so a test using this fixture gets no prompt and no second
    // process.
    void SetUp() override {
        detail::set_shell_execute([this](const detail::ShellExecuteCall& call) { calls.push_back(call); });
    }
    // The recorder captures the fixture's address, so it has to be removed before the fixture goes
    // away.
    void TearDown() override {
        detail::set_shell_execute({});
        detail::set_admin_check({});
    }
};

TEST_F(Elevation, IsAdminAsTheSystemAnswers) {
    // Membership of the token in the Administrators group, asked independently.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Two sub-authorities, the built-in domain and the administrators alias, make up the SID; the
    // six zeros are unused places.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                         &admins));
    BOOL member = FALSE;
    // A null token means the caller's own. Under UAC an administrator's filtered token carries the
    // group for denial only, which counts as not being a member.
    ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
    FreeSid(admins);
    EXPECT_EQ(is_admin(), member != FALSE);
}

TEST_F(Elevation, ElevateMakesTheExactShellCall) {
    test::TempDir dir;
    wchar_t old_dir[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, old_dir);
    // Moving to a fresh folder shows that the directory handed to the shell is the process's
    // current one at the time of the call.
    ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
    elevate(true);
    elevate(false);
    // Restored before the assertions, because a failing ASSERT leaves the test at once and the
    // folder belongs to the whole process.
    SetCurrentDirectoryW(old_dir);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.owner, nullptr);
        EXPECT_EQ(call.verb, L"runas");
        EXPECT_EQ(call.file, own_executable());
        EXPECT_EQ(fs::path(call.directory), dir.path());
        EXPECT_EQ(call.show, 1);
    }
    EXPECT_EQ(calls[0].parameters, L"--verbose");
    EXPECT_EQ(calls[1].parameters, L"");
}

TEST_F(Elevation, AdministratorsAreNotAsked) {
    test::LogCapture log;
    // Fixes the answer, so that the outcome does not depend on the account running the tests. No
    // thread answers a box here.
    detail::set_admin_check([] { return true; });
    EXPECT_EQ(offer_elevation(false), ElevationOutcome::go_on);
    EXPECT_TRUE(log.contains("[INFO] tessivo: Running as Administrator")) << log.text();
    EXPECT_TRUE(calls.empty());
}

// The box as the user sees it, answered by clicking one of its buttons.
struct SeenBox {
    std::wstring title;
    std::wstring message;
    bool has_yes = false;
    bool has_no = false;
    bool has_icon = false;
    HWND owner = nullptr;
    // Starts as true, so that a box whose owner was not looked at fails the check for a hidden
    // one.
    bool owner_visible = true;
};

// Runs on a second thread, because offer_elevation keeps the test's own thread busy while the box
// is open. Returns nothing if no box appears within ten seconds.
std::optional<SeenBox> answer_box(int button) {
    HWND box = nullptr;
    const std::wstring title = test::wide(ELEVATION_TITLE);
    // #32770 is the system's dialog class, shared by every standard dialog, so the title has to
    // match too.
    if (!test::win::wait_until([&] { return (box = FindWindowW(L"#32770", title.c_str())) != nullptr; }, 10s)) {
        return std::nullopt;
    }
    // The window can be found before its controls are complete; reading them at once could miss a
    // button or the text.
    std::this_thread::sleep_for(200ms);
    SeenBox seen;
    wchar_t text[1024] = {};
    GetWindowTextW(box, text, 1024);
    seen.title = text;
    GetDlgItemTextW(box, 0xFFFF, text, 1024); // the message's static text
    seen.message = text;
    seen.has_yes = GetDlgItem(box, IDYES) != nullptr;
    seen.has_no = GetDlgItem(box, IDNO) != nullptr;
    // The low style bits mean other things for other control classes, so a match counts only if
    // the child also returns an icon handle.
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
            seen.has_icon = seen.has_icon || SendMessageW(child, STM_GETICON, 0, 0) != 0;
        }
    }
    seen.owner = GetWindow(box, GW_OWNER);
    seen.owner_visible = seen.owner != nullptr && IsWindowVisible(seen.owner);
    // The message a button sends its dialog when clicked. It is posted, so this thread does not
    // wait for the box to close.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
    return seen;
}

TEST_F(Elevation, TheOfferAskedAndAnswered) {
    detail::set_admin_check([] { return false; });
    for (int button : {IDNO, IDYES}) {
        SCOPED_TRACE(button == IDYES ? "Yes" : "No");
        // Each round counts its own calls, so Yes must find exactly one.
        calls.clear();
        std::optional<SeenBox> seen;
        std::thread user([&] { seen = answer_box(button); });
        const ElevationOutcome outcome = offer_elevation(true);
        // The other thread writes seen, so it may be read only after the join.
        user.join();
        ASSERT_TRUE(seen.has_value()) << "no box appeared";
        EXPECT_EQ(seen->title, L"Tessivo — Run as Administrator?");
        EXPECT_EQ(seen->message, L"Elevate to Administrator?\n\nRequired to inject text into elevated terminals\n"
                                 L"(admin PowerShell, cmd, git bash, etc.).\n\nClick Yes for a UAC prompt, No to run "
                                 L"without admin rights.");
        EXPECT_TRUE(seen->has_yes && seen->has_no);
        EXPECT_TRUE(seen->has_icon) << "the question icon";
        EXPECT_NE(seen->owner, nullptr);
        EXPECT_FALSE(seen->owner_visible) << "the owner is a hidden window";
        EXPECT_FALSE(IsWindow(seen->owner)) << "the owner is destroyed once the box is answered";
        if (button == IDYES) {
            EXPECT_EQ(outcome, ElevationOutcome::handed_over);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].verb, L"runas");
            EXPECT_EQ(calls[0].parameters, L"--verbose");
        } else {
            EXPECT_EQ(outcome, ElevationOutcome::go_on);
            EXPECT_TRUE(calls.empty());
        }
    }
}

// Uses no fixture, so no recorder is installed and elevate reaches the shell itself.
TEST(ElevationForReal, TheShellStartsTheProgramAgainWithVerboseInTheSameFolder) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const fs::path probe = fs::path(self).parent_path() / "elevation_probe.exe";
    for (const std::wstring& flag : {std::wstring(L"-v"), std::wstring(L"")}) {
        SCOPED_TRACE(test::utf8(flag));
        test::TempDir dir;
        const fs::path marker = dir.path() / "elevated.txt";
        // Set before the process is created: the null environment argument below makes the probe
        // inherit it.
        test::ScopedEnv env(L"TESSIVO_ELEVATION_MARKER", marker.wstring());
        // CreateProcessW may write into the command line, so it is a modifiable string; the quotes
        // keep a path with blanks in one piece.
        std::wstring command = L"\"" + probe.wstring() + L"\" " + flag;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.path().c_str(),
                                   &startup, &info));
        // This handle covers only the first instance. The elevated one is a separate process,
        // noticed through its marker file.
        WaitForSingleObject(info.hProcess, 10000);
        // A value other than 0, so that a failed query does not pass for success.
        DWORD code = 99;
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        EXPECT_EQ(code, 0u);
        // The probe writes a temporary file and renames it, so a marker that exists is already
        // complete.
        ASSERT_TRUE(test::win::wait_until([&] { return fs::exists(marker); }, 15s)) << "no elevated instance started";
        const std::string seen = test::win::read_text_file(marker);
        // The -v given to the first instance comes back as --verbose, giving "args=--verbose";
        // without a flag the line is just "args=".
        EXPECT_EQ(seen, "args=" + std::string(flag.empty() ? "" : "--verbose") +
                            "\ncwd=" + test::utf8(dir.path().wstring()) + "\n");
    }
}

} // namespace
} // namespace tessivo::app
