// The core's Windows paths on Windows' own API (as Wine provides it): the
// user folders, the credential store on the Credential Manager, local time,
// atomic replacement of a store file, thread names and stack traces.
#include "core/credential_store.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/named_thread.h"
#include "core/timestamp.h"
#include "core/user_paths.h"
#include "windows/win_test_support.h"

#include <gtest/gtest.h>

#include <shlobj.h>
#include <wincred.h>

#include <chrono>
#include <thread>

namespace tessivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
using test::win::Helper;

fs::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    fs::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) {
        out = path;
    }
    CoTaskMemFree(path);
    return out;
}

TEST(WindowsUserPaths, FollowTheUsersRoamingAndLocalFolders) {
    // As the system sets them for the user.
    const fs::path roaming = known_folder(FOLDERID_RoamingAppData);
    const fs::path local = known_folder(FOLDERID_LocalAppData);
    ASSERT_FALSE(roaming.empty());
    EXPECT_EQ(user_config_dir(), roaming / "Tessivo");
    EXPECT_EQ(user_data_dir(), roaming / "Tessivo");
    EXPECT_EQ(user_cache_dir(), local / "Tessivo" / "Cache");

    // A user folder outside the ANSI code page.
    TempDir dir;
    const std::wstring unusual = (dir.path() / L"Пользователь 用户").wstring();
    ScopedEnv appdata(L"APPDATA", unusual + L"\\Roaming");
    ScopedEnv localappdata(L"LOCALAPPDATA", unusual + L"\\Local");
    EXPECT_EQ(user_config_dir().wstring(), unusual + L"\\Roaming\\Tessivo");
    EXPECT_EQ(user_cache_dir().wstring(), unusual + L"\\Local\\Tessivo\\Cache");
    ensure_dir(user_cache_dir());
    EXPECT_TRUE(fs::is_directory(fs::path(unusual + L"\\Local\\Tessivo\\Cache")));
}

TEST(WindowsCredentialStore, WritesReadsReplacesAndDeletesOnTheCredentialManager) {
    const std::string account = "test_key_" + std::to_string(GetCurrentProcessId());
    auto store = make_credential_store(account);
    EXPECT_EQ(store->read(), std::nullopt);

    store->write("gsk_first");
    EXPECT_EQ(store->read(), "gsk_first");
    // Another store object (as after a restart) sees the same entry.
    EXPECT_EQ(make_credential_store(account)->read(), "gsk_first");

    const std::string unusual = "ключ-🔑-\x01-" + std::string(2000, 'x');
    store->write(unusual);
    EXPECT_EQ(store->read(), unusual);

    // The entry is the application's generic credential, found by its name.
    PCREDENTIALW cred = nullptr;
    ASSERT_TRUE(CredReadW(test::wide("Tessivo/" + account).c_str(), CRED_TYPE_GENERIC, 0, &cred));
    EXPECT_EQ(cred->CredentialBlobSize, unusual.size());
    CredFree(cred);

    store->write("");
    EXPECT_EQ(store->read(), std::nullopt);
    store->write(""); // removing what is not there is no error
    EXPECT_EQ(store->read(), std::nullopt);
}

TEST(WindowsLocalTime, HistoryTimestampsAreTheSystemsLocalTime) {
    // The test runs in a zone half an hour off whole hours (TZ of the run), so
    // a timestamp in universal time or off by the zone shows.
    SYSTEMTIME local;
    GetLocalTime(&local);
    const LocalTimestamp now = local_now();
    const std::string text = format_timestamp(now);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%04u-%02u-%02uT%02u:%02u", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute);
    EXPECT_EQ(text.substr(0, 16), expected) << text;

    SYSTEMTIME utc;
    GetSystemTime(&utc);
    const int offset_minutes =
        ((local.wHour * 60 + local.wMinute) - (utc.wHour * 60 + utc.wMinute) + 24 * 60) % (24 * 60);
    EXPECT_EQ(offset_minutes, 5 * 60 + 30) << "the run's TZ did not reach the system";
}

class WindowsAtomicReplace : public ::testing::Test {
protected:
    TempDir dir;
    fs::path file = dir.path() / "config.json";

    void SetUp() override { write_file_atomically(file, "{\"old\": true}"); }

    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path() != file && entry.path().extension() != ".held") {
                out.push_back(entry.path());
            }
        }
        return out;
    }
};

TEST_F(WindowsAtomicReplace, ReplacesTheFileAndLeavesNoTemporary) {
    EXPECT_EQ(read_file(file), "{\"old\": true}");
    const std::string big(3 << 20, 'z');
    write_file_atomically(file, big);
    EXPECT_EQ(read_file(file), big);
    write_file_atomically(file, "");
    EXPECT_EQ(read_file(file), "");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WindowsAtomicReplace, WaitsForAnotherProgramThatHoldsTheFileOpen) {
    Helper holder({L"hold", file.wstring(), L"600"});
    ASSERT_TRUE(test::win::wait_until([&] { return fs::exists(fs::path(file.wstring() + L".held")); }, 10s));
    // Windows refuses to rename over a file held open without delete sharing.
    fs::path probe = dir.path() / "probe";
    write_file_atomically(probe, "x");
    EXPECT_FALSE(MoveFileExW(probe.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "the hold does not block a rename";
    fs::remove(probe);

    const auto start = std::chrono::steady_clock::now();
    write_file_atomically(file, "{\"new\": true}");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(read_file(file), "{\"new\": true}");
    EXPECT_GT(waited, 200ms);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(holder.wait(10s), 0u);
}

TEST_F(WindowsAtomicReplace, FailsCleanlyWhenTheFileStaysHeld) {
    const auto patience = detail::REPLACE_RETRY_PAUSE * detail::REPLACE_ATTEMPTS;
    Helper holder({L"hold", file.wstring(), std::to_wstring((patience + 3s).count())});
    ASSERT_TRUE(test::win::wait_until([&] { return fs::exists(fs::path(file.wstring() + L".held")); }, 10s));
    try {
        write_file_atomically(file, "{\"new\": true}");
        FAIL() << "the replacement succeeded while the file was held";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot replace"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("config.json"), std::string::npos) << e.what();
    }
    // Never half-written: the old content whole, no temporary left behind.
    EXPECT_EQ(read_file(file), "{\"old\": true}");
    EXPECT_TRUE(leftovers().empty());
}

TEST(WindowsThreads, NamedThreadsCarryTheirNameAndFailuresTheirStack) {
    std::wstring seen;
    std::thread t = named_thread("hotkey-reg", [&] {
        PWSTR description = nullptr;
        using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
        auto get = reinterpret_cast<GetDescription>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
        if (get != nullptr && SUCCEEDED(get(GetCurrentThread(), &description))) {
            seen = description;
            LocalFree(description);
        }
    });
    t.join();
    EXPECT_EQ(seen, L"hotkey-reg");

    try {
        throw Error("boom");
    } catch (const Error& e) {
        ASSERT_FALSE(e.stack().empty());
        EXPECT_NE(e.stack().front().find(".exe"), std::string::npos) << e.stack().front();
        EXPECT_EQ(exception_type_name(std::runtime_error("x")), "std::runtime_error");
    }
}

} // namespace
} // namespace tessivo
