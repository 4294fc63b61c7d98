/*
 * Pins down how stores reach the disk and where their folders are. A save writes a temporary
 * beside the target and renames it, so the tests look at what remains after a success, a kill in
 * mid-write or an error. Others cover private modes, the refusal of odd or oversized files, and
 * the XDG folders. Each test works in its own TempDir or TempHome, and fork() supplies the
 * processes that die.
 */
#include "core/errors.h"
#include "core/file_io.h"
#include "core/user_paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tessivo;

TEST(FileIo, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
    test::TempDir dir;
    auto p = dir.path() / "store.json";
    write_file_atomically(p, "first");
    write_file_atomically(p, "second, longer");
    EXPECT_EQ(read_file(p), "second, longer");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileIo, ProcessKilledMidWriteLeavesPreviousFile) {
    test::TempDir dir;
    auto p = dir.path() / "store.json";
    write_file_atomically(p, "old content");
    pid_t pid = fork();
    if (pid == 0) {
        // Writing 256 MiB takes long enough that the kill below is likely to land inside a save;
        // the loop starts another whenever one finishes.
        const std::string huge(256 << 20, 'x');
        for (;;) {
            write_file_atomically(p, huge);
        }
    }
    // Kill the writer while it is somewhere inside a save.
    usleep(300 * 1000);
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto now = read_file(p);
    // The old text remains if no save was finished before the kill, all 268435456 bytes if one
    // was; any other size means a reader could see half a file.
    EXPECT_TRUE(now == "old content" || now.size() == (256u << 20)) << now.size();
}

TEST(FileIo, WriteIntoMissingFolderFailsWithThePath) {
    test::TempDir dir;
    auto p = dir.path() / "missing" / "x.json";
    try {
        write_file_atomically(p, "x");
        // FAIL() returns from the test and does not throw, so the catch below cannot swallow it.
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos);
    }
}

TEST(FileIo, BackupKeepsTheUnreadableFile) {
    test::TempDir dir;
    auto p = dir.path() / "config.json";
    EXPECT_TRUE(keep_backup(p).empty());
    write_file_atomically(p, "{broken");
    auto b = keep_backup(p);
    EXPECT_EQ(b, dir.path() / "config.json.bak");
    EXPECT_EQ(read_file(b), "{broken");
}

TEST(UserPaths, FollowXdgAndIgnoreRelativeValues) {
    test::TempHome home;
    EXPECT_EQ(user_config_dir(), home.path() / ".config" / "Tessivo");
    EXPECT_EQ(user_data_dir(), home.path() / ".local/share" / "Tessivo");
    EXPECT_EQ(user_cache_dir(), home.path() / ".cache" / "Tessivo");
    // A relative value counts as unset, so the folder is again the one under the home.
    test::ScopedEnv rel("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(user_config_dir(), home.path() / ".config" / "Tessivo");
    // Asking for the path creates nothing; ensure_dir() does that.
    EXPECT_FALSE(fs::exists(user_config_dir()));
    ensure_dir(user_config_dir());
    EXPECT_TRUE(fs::is_directory(user_config_dir()));
}

namespace {
unsigned mode_of(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 0777;
}
} // namespace

// Stores hold dictated text: never readable by other local users, also when
// an older version left them world-readable.
TEST(FileIo, StoresAndTheirFoldersArePrivateAndOldOnesAreTightened) {
    test::TempHome home;
    // A fixed umask of 022 leaves 0644 and 0755 intact, so the strict modes found later must come
    // from the code under test and not from a strict umask of the user.
    const mode_t old_mask = ::umask(022);
    const fs::path dir = user_data_dir();
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    const fs::path p = dir / "history.json";
    // Created with plain open(), since write_file_atomically() would make it 0600 from the start.
    ASSERT_EQ(::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    ASSERT_EQ(mode_of(p), 0644u);

    ensure_dir(dir);
    EXPECT_EQ(mode_of(dir), 0700u);
    write_file_atomically(p, "[]");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(mode_of(keep_backup(p)), 0600u);

    const fs::path fresh = user_config_dir();
    ensure_dir(fresh);
    EXPECT_EQ(mode_of(fresh), 0700u);
    EXPECT_EQ(mode_of(fresh.parent_path()) & 0700u, 0700u); // the base folder itself is left as the user has it
    write_file_atomically(fresh / "config.json", "{}");
    EXPECT_EQ(mode_of(fresh / "config.json"), 0600u);
    ::umask(old_mask);
}

// A FIFO, a device or a folder where a file belongs is refused at once, and
// a file larger than the caller's limit is not read into memory.
TEST(FileIo, ReadsOnlyRegularFilesWithinTheLimit) {
    test::TempDir dir;
    const fs::path fifo = dir.path() / "vocabulary.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO without a writer would block and /dev/zero has no end, so the kind of file
    // has to be checked before reading.
    for (const fs::path& p : {fifo, fs::path("/dev/zero"), dir.path()}) {
        try {
            (void)read_file(p);
            ADD_FAILURE() << p;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
        }
    }
    const fs::path big = dir.path() / "big";
    write_file_atomically(big, std::string(4097, 'x'));
    // The limit is inclusive: 4097 bytes pass with a limit of 4097 and fail with 4096.
    EXPECT_EQ(read_file(big, 4097).size(), 4097u);
    try {
        (void)read_file(big, 4096);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 4096 bytes"), std::string::npos) << e.what();
    }
}

// A save killed between writing its temporary and renaming it leaves
// "<name>.tmp.<pid>.<n>"; only those of processes that are gone are removed.
TEST(FileIo, StaleTemporariesOfKilledSavesAreRemoved) {
    test::TempDir dir;
    const fs::path p = dir.path() / "history.json";
    write_file_atomically(p, "[]");
    pid_t dead = fork();
    if (dead == 0) {
        _exit(0);
    }
    // Reaping matters: until then the child stays a zombie and its pid still counts as existing.
    waitpid(dead, nullptr, 0);
    const auto temporary = [&](pid_t pid, int n) {
        fs::path t = p;
        t += ".tmp." + std::to_string(pid) + "." + std::to_string(n);
        write_file_atomically(t, std::string(1000, 'x'));
        return t;
    };
    const fs::path stale1 = temporary(dead, 0), stale2 = temporary(dead, 7);
    // The parent of the test process is alive, so its temporary may belong to a save in progress
    // and has to stay.
    const fs::path running = temporary(::getppid(), 0);
    const fs::path other = dir.path() / "history.json.tmp.notes";
    write_file_atomically(other, "keep");
    EXPECT_EQ(remove_stale_temporaries(p), 2);
    EXPECT_FALSE(fs::exists(stale1));
    EXPECT_FALSE(fs::exists(stale2));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(p));
}
