/*
 * Exercises the CUDA runtime installer end to end against a local HTTP server that plays the
 * package index, and its GPU probe against a fake nvidia-smi. Archives are built in memory as real
 * zip files, published with their SHA-256, then fetched, checked, unpacked and moved into a cache
 * directory below a temporary home. The fixture's metadata and file maps are shared between the
 * test body and the server's handlers, so both sides take one mutex. TMPDIR is redirected as well,
 * which lets tests assert that success, failure and cancellation leave no temporary files. Tests
 * publish packages first, then download, then inspect directory listings, progress calls and
 * recorded requests.
 */
#include "core/errors.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/net/cuda_installer.h"
#include "core/user_paths.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zip.h>

#include <fstream>
#include <set>

#include <sys/stat.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cuda = tessivo::cuda_installer;
using json = nlohmann::ordered_json;
using tessivo::Os;
using tessivo::os_identifier;
using tessivo::test::LocalServer;
using tessivo::test::LogCapture;
using tessivo::test::TempDir;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// A zip archive holding `members` in this order, as the bytes of the file.
std::string make_wheel(const Members& members) {
    // The archive exists on disk just for the length of this call: libzip writes it to a path, and
    // its bytes are read back before the directory object is destroyed on return.
    TempDir dir;
    const auto path = (dir.path() / "w.whl").string();
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        throw std::runtime_error("zip_open failed");
    for (const auto& [name, content] : members) {
        // A trailing slash marks a directory entry, which has no content. Names must not be empty,
        // because back() is called on them.
        if (name.back() == '/') {
            zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // The final 0 tells libzip not to take ownership. It reads the buffer later, in zip_close,
        // so the strings in `members` must stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        if (zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0)
            throw std::runtime_error(zip_strerror(zip));
    }
    // Nothing is written to the file before this call, so reading it back must come after, and a
    // write error shows up here.
    if (zip_close(zip) != 0)
        throw std::runtime_error("zip_close failed");
    return tessivo::read_file(path);
}

// Gives 64 upper-case hex digits for the 32-byte digest. Downloads that use this value succeed,
// which also proves that the installer compares digests without regard to case.
std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < size; ++i)
        hex += fmt::format("{:02X}", digest[i]); // the index's case may differ
    return hex;
}

// A linear congruential generator, so the same length and seed give the same bytes again. Tests
// rely on this to compare an installed library with a second call instead of keeping a copy. The
// data hardly compresses, so an archive stays about as large as its content.
std::string random_bytes(size_t n, unsigned seed) {
    std::string data(n, '\0');
    for (auto& c : data) {
        // Unsigned arithmetic wraps on overflow, which the generator depends on; a signed type
        // would make this undefined.
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return data;
}

// Directories get a trailing slash, so {"cuda/"} differs from a plain file named cuda. A directory
// that can't be opened gives an empty set instead of an exception.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        names.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    }
    return names;
}

// How the stand-in index serves one archive.
struct Served {
    // The complete archive as sent; the published digest is computed from it unless a test passes
    // another.
    std::string bytes;
    // When false the archive goes out in chunked encoding without a Content-Length, so the client
    // can't know its size in advance.
    bool announce_length = true;
    // Upper limit on the bytes written per provider call. A small value spreads an archive over
    // many writes, which gives a test time to cancel in the middle.
    size_t piece = 64 * 1024;
};

// A stand-in package index: metadata documents and archive files.
class PackageIndex : public ::testing::Test {
protected:
    // Registers both routes before the server starts. The handlers look up the maps at request
    // time, so a test can publish or change packages after this has run.
    void SetUp() override {
        tessivo::logging::set_level(spdlog::level::debug);
        _peer.server.Get(R"(/pypi/([^/]+)/json)", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's threads while the test body may edit the maps, hence
            // the lock in each handler.
            std::lock_guard lock(_mutex);
            auto it = _metadata.find(req.matches[1]);
            if (it == _metadata.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second.dump(), "application/json");
        });
        _peer.server.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(_mutex);
            auto it = _files.find(req.matches[1]);
            if (it == _files.end()) {
                res.status = 404;
                return;
            }
            // The body is sent after this handler has returned and released the lock. The shared
            // copy keeps the bytes alive for the provider, whatever happens to the map entry
            // meanwhile.
            auto data = std::make_shared<Served>(it->second);
            auto provider = [data](size_t offset, httplib::DataSink& sink) {
                // The chunked transfer needs this explicit end, since no length tells the server
                // when the body is complete.
                if (offset >= data->bytes.size()) {
                    sink.done();
                    return true;
                }
                // The last piece is shorter: with 100 KiB and the default piece, the calls write
                // 64 KiB and then 36 KiB.
                const size_t n = std::min(data->piece, data->bytes.size() - offset);
                return sink.write(data->bytes.data() + offset, n);
            };
            if (data->announce_length) {
                res.set_content_provider(
                    data->bytes.size(), "application/octet-stream",
                    [provider](size_t offset, size_t, httplib::DataSink& sink) { return provider(offset, sink); });
            } else {
                // The lambda keeps its own position in `sent` and is mutable for that reason; it
                // ignores the offset it is given.
                res.set_chunked_content_provider("application/octet-stream",
                                                 [provider, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                                                     const size_t before = sent;
                                                     auto data_ok = provider(before, sink);
                                                     // The step is fixed at 64 KiB, the default piece
                                                     // size, so an archive served without a length must
                                                     // keep that default. For 100 KiB the offsets are 0,
                                                     // 65536 and 131072, and the last one is past the end
                                                     // and finishes the body.
                                                     sent = before + 64 * 1024;
                                                     return data_ok;
                                                 });
            }
        });
        _peer.start();

        _options.platform = Os::linux_os;
        _options.machine = "x86_64";
        _options.index_url = _peer.url();
        // Lies several levels deep on purpose of the checks: tests list its parent to see whether
        // staging or set-aside directories remain next to it.
        _options.cache_dir = _home.path() / "cache" / "Tessivo" / "cuda";
    }

    // Publishes `wheel` as the archive `filename` of `package`, after `others` entries in "urls".
    void publish(const std::string& package, const std::string& filename, const Served& wheel,
                 std::vector<json> others = {}, const std::optional<std::string>& digest = std::nullopt) {
        // An explicit `digest` replaces the real one, which is how a mismatch is staged. The "md5"
        // value is a dummy that no successful download may depend on.
        json entry = {{"filename", filename},
                      {"packagetype", "bdist_wheel"},
                      {"url", _peer.url("/files/" + filename)},
                      {"digests", {{"md5", "x"}, {"sha256", digest.value_or(sha256_hex(wheel.bytes))}}}};
        // The real archive goes last, so an installer that simply took the first entry would fail
        // whenever `others` is not empty.
        others.push_back(entry);
        // Taken here and released on return. The mutex is not recursive, so a caller that edits
        // the maps afterwards must lock after publish, not around it.
        std::lock_guard lock(_mutex);
        _metadata[package] = json{{"info", {{"name", package}}}, {"urls", others}};
        _files[filename] = wheel;
    }

    // Mixes files that must be installed with ones that must be skipped: a README, a library one
    // directory too deep, a header outside lib, and a library at the top level. The two libdup
    // entries share a file name, and the later one wins. The foreign index entries point to a file
    // that does not exist, so choosing one would end in a 404.
    void publish_good_linux_packages() {
        publish("nvidia-cublas-cu12", "nvidia_cublas_cu12-12.4.5.8-py3-none-manylinux2014_x86_64.whl",
                {make_wheel({{"nvidia/cublas/lib/", ""},
                             {"nvidia/cublas/lib/libcublas.so.12", "cublas v2"},
                             {"nvidia/cublas/lib/libcublasLt.so.12", "cublasLt"},
                             {"nvidia/cublas/lib/README", "not a library"},
                             {"nvidia/cublas/lib/deeper/libdeep.so", "too deep"},
                             {"nvidia/cublas/include/cublas.so.h", "header dir"},
                             {"libtop.so", "no directory"},
                             {"a/lib/libdup.so.1", "first"},
                             {"b/lib/libdup.so.1", "second"}})},
                {json{{"filename", "nvidia_cublas_cu12-12.4.5.8.tar.gz"},
                      {"packagetype", "sdist"},
                      {"url", _peer.url("/files/none")}},
                 json{{"filename", "nvidia_cublas_cu12-12.4.5.8-py3-none-win_amd64.whl"},
                      {"packagetype", "bdist_wheel"},
                      {"url", _peer.url("/files/none")}},
                 json{{"filename", "nvidia_cublas_cu12-12.4.5.8-py3-none-manylinux2014_aarch64.whl"},
                      {"packagetype", "bdist_wheel"},
                      {"url", _peer.url("/files/none")}}});
        publish("nvidia-cudnn-cu12", "nvidia_cudnn_cu12-9.1.0.70-py3-none-manylinux2014_x86_64.whl",
                {make_wheel({{"nvidia/cudnn/lib/libcudnn.so.9", "cudnn v2"},
                             {"nvidia/cudnn/lib/libcudnn_ops.so.9", random_bytes(300 * 1024, 1)}})});
    }

    // A complete earlier installation.
    void install_previous() {
        // Writes Linux file names, so it must run while the platform option is still Linux. The
        // content "old" is what previous_intact later looks for.
        fs::create_directories(*_options.cache_dir);
        for (const char* name : {"libcublas.so.12", "libcudnn.so.9", ".install_complete"})
            tessivo::write_file_atomically(*_options.cache_dir / name, "old");
        // A fatal assertion leaves just this helper; the calling test continues.
        ASSERT_TRUE(cuda::is_installed(_options));
    }
    // Checks with the platform forced to Linux, because a test may have switched the option to
    // macOS, where nothing counts as installed even though the files are still there.
    bool previous_intact() {
        auto linux_options = _options;
        linux_options.platform = Os::linux_os;
        return cuda::is_installed(linux_options) &&
               tessivo::read_file(*_options.cache_dir / "libcublas.so.12") == "old";
    }
    // Nothing is left in the temporary area, whatever happened.
    std::set<std::string> temp_left() { return listing(_tmp.path()); }

    // Turns the outcome into one "Type: message" string, so a test can compare exception type and
    // text together. A download that succeeds gives "(no failure)", which matches none of the
    // expected texts.
    std::string download_failure(const std::atomic<bool>& cancel = FALSE_FLAG) {
        try {
            cuda::download({}, cancel, _options);
        } catch (const std::exception& e) {
            return tessivo::exception_type_name(e) + ": " + e.what();
        }
        return "(no failure)";
    }

    tessivo::test::TempHome _home;
    TempDir _tmp;
    // Must be declared after _tmp, since members are initialised in declaration order and this one
    // reads its path.
    tessivo::test::ScopedEnv _tmpdir{"TMPDIR", _tmp.path().string()};
    LocalServer _peer;
    std::mutex _mutex;
    std::map<std::string, json> _metadata;
    std::map<std::string, Served> _files;
    cuda::InstallerOptions _options;
    // Static because a default argument can't refer to a non-static member.
    static inline const std::atomic<bool> FALSE_FLAG{false};
};

TEST(CudaRules, PerSystemValues) {
    struct Case {
        std::string filename;
        Os platform;
        std::string machine;
        bool matches;
    };
    // On Linux a manylinux tag is required, so a plain linux_x86_64 tag is refused, and the
    // processor must match too. Windows needs win_amd64, and the macOS archive is refused even
    // with the right processor.
    const std::vector<Case> cases = {
        {"x-py3-none-manylinux2014_x86_64.whl", Os::linux_os, "x86_64", true},
        {"x-py3-none-manylinux_2_27_x86_64.whl", Os::linux_os, "x86_64", true},
        {"x-py3-none-manylinux2014_aarch64.whl", Os::linux_os, "x86_64", false},
        {"x-py3-none-linux_x86_64.whl", Os::linux_os, "x86_64", false},
        {"x-py3-none-manylinux2014_x86_64.whl", Os::linux_os, "aarch64", false},
        {"x-py3-none-win_amd64.whl", Os::windows, "AMD64", true},
        {"x-py3-none-win_amd64.whl", Os::linux_os, "x86_64", false},
        {"x-py3-none-manylinux2014_x86_64.whl", Os::windows, "AMD64", false},
        {"x-py3-none-macosx_11_0_x86_64.whl", Os::macos, "x86_64", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cuda::wheel_matches_platform(c.filename, c.platform, c.machine), c.matches) << c.filename;

    EXPECT_EQ(cuda::lib_dirname(Os::windows), "bin");
    EXPECT_EQ(cuda::lib_dirname(Os::linux_os), "lib");
    EXPECT_EQ(cuda::lib_dirname(Os::macos), "lib");
    // A version may follow .so on Linux, while on Windows the name has to end in .dll, so
    // cudnn64_9.DLL.txt does not count.
    EXPECT_TRUE(cuda::is_shared_lib_name("libcublasLt.so.12.4", Os::linux_os));
    EXPECT_TRUE(cuda::is_shared_lib_name("cudnn64_9.dll", Os::windows));
    EXPECT_FALSE(cuda::is_shared_lib_name("cudnn64_9.DLL.txt", Os::windows));
    EXPECT_FALSE(cuda::is_shared_lib_name("libcublas.so.12", Os::macos));
    EXPECT_EQ(cuda::critical_libs(Os::windows), (std::vector<std::string>{"cublas64_12.dll", "cudnn64_9.dll"}));
    EXPECT_EQ(cuda::critical_libs(Os::linux_os), (std::vector<std::string>{"libcublas.so.12", "libcudnn.so.9"}));
    EXPECT_TRUE(cuda::critical_libs(Os::macos).empty());
    EXPECT_EQ(cuda::metadata_url("http://h:1", "nvidia-cudnn-cu12"), "http://h:1/pypi/nvidia-cudnn-cu12/json");
    // rfind with position 0 can match only at the start, so this is a prefix test. An empty index
    // address falls back to a default that uses https.
    EXPECT_EQ(cuda::metadata_url("", "p").rfind("https://", 0), 0u);
}

TEST(CudaRules, InstalledOnlyWithMarkerAndEveryCriticalLibrary) {
    tessivo::test::TempHome home;
    EXPECT_EQ(cuda::cache_dir(), tessivo::user_cache_dir() / "cuda");
    EXPECT_EQ(cuda::cache_dir().string().rfind(home.path().string(), 0), 0u);
    struct Case {
        Os platform;
        // A trailing slash asks for a directory of that name instead of a file.
        std::vector<std::string> files;
        bool installed;
    };
    // Each case removes or alters one condition: the marker, a library, or the platform. The
    // marker must be a regular file, as the case with a directory of that name shows.
    const std::vector<Case> cases = {
        {Os::linux_os, {".install_complete", "libcublas.so.12", "libcudnn.so.9"}, true},
        {Os::linux_os, {"libcublas.so.12", "libcudnn.so.9"}, false},
        {Os::linux_os, {".install_complete", "libcublas.so.12"}, false},
        {Os::linux_os, {".install_complete/", "libcublas.so.12", "libcudnn.so.9"}, false},
        {Os::windows, {".install_complete", "cublas64_12.dll", "cudnn64_9.dll"}, true},
        {Os::windows, {".install_complete", "cublas64_12.dll"}, false},
        {Os::macos, {".install_complete", "libcublas.so.12", "libcudnn.so.9"}, false},
    };
    for (const Case& c : cases) {
        cuda::InstallerOptions options;
        options.platform = c.platform;
        // Needed in every round, because uninstall at the end of the previous one deletes the
        // whole directory.
        fs::create_directories(cuda::cache_dir());
        for (const auto& name : c.files) {
            if (name.back() == '/')
                fs::create_directory(cuda::cache_dir() / name.substr(0, name.size() - 1));
            else
                tessivo::write_file_atomically(cuda::cache_dir() / name, "x");
        }
        EXPECT_EQ(cuda::is_installed(options), c.installed) << os_identifier(c.platform) << " " << c.files.size();
        cuda::uninstall(options);
        EXPECT_FALSE(fs::exists(cuda::cache_dir()));
        EXPECT_FALSE(cuda::is_installed(options));
        // A second uninstall finds no directory and must still succeed.
        EXPECT_NO_THROW(cuda::uninstall(options));
    }
}

TEST_F(PackageIndex, DownloadInstallsTheLibrariesFlatAndReplacesThePreviousInstallation) {
    install_previous();
    // A library the new version lacks. It has to disappear, which proves that the directory is
    // replaced and not merged into.
    tessivo::write_file_atomically(*_options.cache_dir / "libstale.so.1", "from the old version");
    publish_good_linux_packages();

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::atomic<bool> cancel{false};
    cuda::download([&](std::int64_t received, std::int64_t expected) { progress.emplace_back(received, expected); },
                   cancel, _options);

    // Files from different directories of both archives end up side by side, with no
    // subdirectories.
    EXPECT_EQ(listing(*_options.cache_dir),
              (std::set<std::string>{".install_complete", "libcublas.so.12", "libcublasLt.so.12", "libdup.so.1",
                                     "libcudnn.so.9", "libcudnn_ops.so.9"}));
    EXPECT_EQ(tessivo::read_file(*_options.cache_dir / ".install_complete"), "ok");
    EXPECT_EQ(tessivo::read_file(*_options.cache_dir / "libcublas.so.12"), "cublas v2");
    EXPECT_EQ(tessivo::read_file(*_options.cache_dir / "libdup.so.1"), "second");
    EXPECT_EQ(tessivo::read_file(*_options.cache_dir / "libcudnn_ops.so.9"), random_bytes(300 * 1024, 1));
    EXPECT_TRUE(cuda::is_installed(_options));
    // Neither a staging directory nor the old installation may remain beside the new one.
    EXPECT_EQ(listing(_options.cache_dir->parent_path()), std::set<std::string>{"cuda/"});
    EXPECT_TRUE(temp_left().empty());

    // received counts every byte; expected grows by each archive's length when it starts.
    const auto first = static_cast<std::int64_t>(_files.begin()->second.bytes.size());
    // The map is sorted by file name, and cublas sorts before cudnn, so its order equals the
    // download order.
    const auto second = static_cast<std::int64_t>(std::next(_files.begin())->second.bytes.size());
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.back(), std::make_pair(first + second, first + second));
    for (size_t i = 0; i < progress.size(); ++i) {
        // With archives of 1000 and 300000 bytes, expected is 1000 while received is at most 1000,
        // and 301000 after that.
        EXPECT_EQ(progress[i].second, progress[i].first <= first ? first : first + second) << i;
        if (i) {
            // Strictly growing, so no report repeats the previous count.
            EXPECT_GT(progress[i].first, progress[i - 1].first);
        }
    }

    // The requests show that metadata is fetched per package just before its archive, and that the
    // unsuitable index entries are not requested at all.
    std::vector<std::string> targets;
    for (const auto& r : _peer.received())
        targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/pypi/nvidia-cublas-cu12/json",
                           "/files/nvidia_cublas_cu12-12.4.5.8-py3-none-manylinux2014_x86_64.whl",
                           "/pypi/nvidia-cudnn-cu12/json",
                           "/files/nvidia_cudnn_cu12-9.1.0.70-py3-none-manylinux2014_x86_64.whl",
                       }));
}

TEST_F(PackageIndex, WindowsArchivesAndArchivesWithoutLength) {
    _options.platform = Os::windows;
    _options.machine = "AMD64";
    // The false at the end withholds the length of this archive, while the next one announces its
    // own. Both also carry a file that must be skipped: one outside bin, one without a .dll name.
    publish(
        "nvidia-cublas-cu12", "c-py3-none-win_amd64.whl",
        {make_wheel({{"nvidia/cublas/bin/cublas64_12.dll", "dll"}, {"nvidia/cublas/lib/cublas.lib", "no"}}), false});
    publish("nvidia-cudnn-cu12", "d-py3-none-win_amd64.whl",
            {make_wheel({{"nvidia/cudnn/bin/cudnn64_9.dll", "dll"}, {"nvidia/cudnn/bin/cudnn64_9.so", "no"}})});
    std::vector<std::int64_t> expected;
    std::atomic<bool> cancel{false};
    cuda::download([&](std::int64_t, std::int64_t e) { expected.push_back(e); }, cancel, _options);
    EXPECT_EQ(listing(*_options.cache_dir),
              (std::set<std::string>{".install_complete", "cublas64_12.dll", "cudnn64_9.dll"}));
    // Fatal, because front() and back() on an empty vector would be undefined.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.front(), 0) << "no Content-Length: expected does not grow";
    // The first archive adds nothing to expected, so the final value is the second archive's
    // length alone.
    EXPECT_EQ(expected.back(), static_cast<std::int64_t>(_files["d-py3-none-win_amd64.whl"].bytes.size()));
}

TEST_F(PackageIndex, FailuresLeaveThePreviousInstallationAndNoTemporaryFiles) {
    struct Case {
        std::string name;
        // Runs after the maps and options have been reset, and publishes just what the case needs.
        std::function<void()> setup;
        std::string failure; // expected start of "Type: message"
    };
    const std::string cublas = "nvidia_cublas_cu12-1-py3-none-manylinux2014_x86_64.whl";
    const std::string cudnn = "nvidia_cudnn_cu12-1-py3-none-manylinux2014_x86_64.whl";
    const Served good_cublas{make_wheel({{"nvidia/cublas/lib/libcublas.so.12", "new"}})};
    const Served good_cudnn{make_wheel({{"nvidia/cudnn/lib/libcudnn.so.9", "new"}})};
    // Several cases let the first package succeed and fail on the second or at the final check, so
    // a promotion done too early would overwrite the old files and be noticed.
    const std::vector<Case> cases = {
        {"wrong digest",
         [&] {
             publish("nvidia-cublas-cu12", cublas, good_cublas);
             // A digest of the right length but the wrong value, so the comparison itself has to
             // fail.
             publish("nvidia-cudnn-cu12", cudnn, good_cudnn, {}, std::string(64, 'a'));
         },
         "Error: SHA-256 mismatch for the nvidia-cudnn-cu12 archive"},
        {"no digest",
         [&] {
             publish("nvidia-cublas-cu12", cublas, good_cublas);
             std::lock_guard lock(_mutex);
             // Edits the entry publish has just stored; it is at index 0 because no others were
             // passed.
             _metadata["nvidia-cublas-cu12"]["urls"][0].erase("digests");
         },
         "Error: The package index lists no SHA-256 digest for the nvidia-cublas-cu12 archive"},
        {"missing critical library",
         [&] {
             publish("nvidia-cublas-cu12", cublas, good_cublas);
             publish("nvidia-cudnn-cu12", cudnn, {make_wheel({{"nvidia/cudnn/lib/libcudnn_ops.so.9", "x"}})});
         },
         "Error: CUDA download incomplete \xE2\x80\x94 missing libraries: libcudnn.so.9"},
        {"both critical libraries missing",
         [&] {
             // The right name, but one directory below lib, so it is not picked up.
             publish("nvidia-cublas-cu12", cublas, {make_wheel({{"nvidia/cublas/lib/sub/libcublas.so.12", "x"}})});
             // Here the library's name belongs to a directory, and the file inside is a README, so
             // neither counts as the library.
             publish("nvidia-cudnn-cu12", cudnn, {make_wheel({{"nvidia/cudnn/libcudnn.so.9/README", "x"}})});
         },
         "Error: CUDA download incomplete \xE2\x80\x94 missing libraries: libcublas.so.12, libcudnn.so.9"},
        {"no archive for this processor",
         [&] {
             publish("nvidia-cublas-cu12", cublas, good_cublas);
             _options.machine = "aarch64";
         },
         "Error: No compatible wheel found in PyPI metadata for platform 'linux'"},
        {"only other archive kinds",
         [&] {
             publish("nvidia-cublas-cu12", cublas, good_cublas);
             std::lock_guard lock(_mutex);
             _metadata["nvidia-cublas-cu12"]["urls"][0]["packagetype"] = "bdist_egg";
         },
         "Error: No compatible wheel found in PyPI metadata for platform 'linux'"},
        {"unknown package", [] {}, "Error: Fetching the package information of nvidia-cublas-cu12 failed: 404"},
        {"archive gone",
         [&] {
             publish("nvidia-cublas-cu12", cublas, good_cublas);
             std::lock_guard lock(_mutex);
             // The metadata stays, so the index lookup succeeds and the 404 comes from the archive
             // request.
             _files.clear();
         },
         "Error: Downloading nvidia-cublas-cu12 failed: 404 Not Found"},
        {"not a zip archive", [&] { publish("nvidia-cublas-cu12", cublas, {random_bytes(5000, 7)}); },
         "Error: The nvidia-cublas-cu12 archive is not a valid zip archive"},
        {"macOS", [&] { _options.platform = Os::macos; },
         "UnsupportedPlatform: GPU acceleration is not available on 'darwin'"},
    };
    // Done once for all cases: each failure must leave the installation as it was for the next
    // case to start from.
    install_previous();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(_mutex);
            _metadata.clear();
            _files.clear();
        }
        // Cases change the options, so both are set back before the next setup.
        _options.platform = Os::linux_os;
        _options.machine = "x86_64";
        c.setup();
        const std::string failure = download_failure();
        // Compares the start only, so text after the expected part does not matter.
        EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
        EXPECT_TRUE(previous_intact());
        EXPECT_TRUE(temp_left().empty());
    }
    _options.platform = Os::macos;
    // The Linux files are still present, yet the platform alone makes the answer false.
    EXPECT_FALSE(cuda::is_installed(_options));
}

TEST_F(PackageIndex, CancelBeforeAndDuringADownload) {
    install_previous();
    publish("nvidia-cublas-cu12", "a-manylinux2014_x86_64.whl",
            {make_wheel({{"nvidia/cublas/lib/libcublas.so.12", "new"}})});
    // 2 MiB of data that hardly compresses, sent in 16 KiB writes, so plenty is still outstanding
    // when the callback cancels.
    publish("nvidia-cudnn-cu12", "b-manylinux2014_x86_64.whl",
            {make_wheel({{"nvidia/cudnn/lib/libcudnn.so.9", random_bytes(2 << 20, 3)}}), true, 16 * 1024});

    // With the flag set beforehand, the download must stop before its first request, which the
    // empty request log confirms.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(download_failure(cancel), "DownloadCancelled: cancelled before nvidia-cublas-cu12");
    EXPECT_TRUE(_peer.received().empty());

    // The user cancels once the second archive has started to arrive.
    cancel = false;
    const auto first = static_cast<std::int64_t>(_files["a-manylinux2014_x86_64.whl"].bytes.size());
    std::int64_t last_received = 0;
    try {
        cuda::download(
            [&](std::int64_t received, std::int64_t) {
                last_received = received;
                // A count above the first archive's length means bytes of the second have arrived.
                if (received > first)
                    cancel = true;
            },
            cancel, _options);
        ADD_FAILURE() << "not cancelled";
    } catch (const tessivo::DownloadCancelled& e) {
        EXPECT_STREQ(e.what(), "cancelled during nvidia-cudnn-cu12");
    }
    // The bound is 1 MiB into an archive of about 2 MiB. An installer that noticed the flag only
    // after the whole archive would exceed it.
    EXPECT_LT(last_received, first + (1 << 20)) << "the cancel took effect at the next chunk";
    EXPECT_TRUE(previous_intact());
    EXPECT_TRUE(temp_left().empty());
}

// Makes `path` impossible to delete or move, as far as this user can; false when it cannot.
bool make_immovable(const fs::path& path) {
    // Root ignores permission bits, so this needs the immutable attribute, which blocks deletion
    // and renaming even for root. The result is false if chattr fails, for instance on a file
    // system without that attribute.
    if (geteuid() == 0)
        return tessivo::test::run_process({"chattr", "+i", path.string()}).exit_status == 0;
    return false;
}
// Must run before anything tries to delete the path again, including the clean-up of the temporary
// directory.
void make_movable(const fs::path& path) {
    if (geteuid() == 0)
        tessivo::test::run_process({"chattr", "-i", path.string()});
}

TEST_F(PackageIndex, PromotionNeverLeavesAHalfInstallation) {
    publish_good_linux_packages();
    std::atomic<bool> cancel{false};

    // An old installation whose contents cannot be deleted is moved aside whole.
    install_previous();
    // Placed in a subdirectory so that the file resists deletion while the cache directory above
    // it can still be renamed.
    const fs::path stuck = *_options.cache_dir / "stuck" / "libstuck.so";
    fs::create_directories(stuck.parent_path());
    tessivo::write_file_atomically(stuck, "x");
    // Without root, a read-only parent directory is enough, because deleting a file needs write
    // permission on its directory.
    const bool immovable = geteuid() == 0 ? make_immovable(stuck) : (chmod(stuck.parent_path().c_str(), 0555) == 0);
    if (!immovable)
        GTEST_SKIP() << "cannot make a file undeletable here";
    cuda::download({}, cancel, _options);
    EXPECT_TRUE(cuda::is_installed(_options));
    EXPECT_EQ(tessivo::read_file(*_options.cache_dir / "libcublas.so.12"), "cublas v2");
    // Renaming the staging directory onto a path that still exists could nest one inside the
    // other; this would reveal it.
    EXPECT_FALSE(fs::exists(*_options.cache_dir / "stuck")) << "the new installation is not inside the old one";

    // The leftovers go with the next installation.
    for (const auto& entry : fs::directory_iterator(_options.cache_dir->parent_path())) {
        // The name of the set-aside directory is not assumed, so each sibling is searched. The new
        // installation has no such file and is passed over.
        const fs::path left = entry.path() / "stuck" / "libstuck.so";
        if (fs::exists(left)) {
            if (geteuid() == 0)
                make_movable(left);
            else
                chmod(left.parent_path().c_str(), 0755);
        }
    }
    // With the obstacle gone, this download must also clear what the previous one could not
    // delete.
    cuda::download({}, cancel, _options);
    EXPECT_EQ(listing(_options.cache_dir->parent_path()), std::set<std::string>{"cuda/"});

    // An old installation that cannot be moved at all stays complete; the download fails.
    install_previous();
    // Now the directory itself is immutable, so neither emptying it nor moving it aside is
    // possible.
    if (!make_immovable(*_options.cache_dir))
        GTEST_SKIP() << "cannot make a directory immovable here";
    const std::string failure = download_failure();
    // Lifted before the checks, so that the directory can be removed even if one of them fails.
    make_movable(*_options.cache_dir);
    EXPECT_EQ(failure.rfind("Error: Could not replace the previous GPU runtime in ", 0), 0u) << failure;
    EXPECT_TRUE(previous_intact());
    // The new files that could not be promoted must be gone too.
    EXPECT_EQ(listing(_options.cache_dir->parent_path()), std::set<std::string>{"cuda/"});
    EXPECT_TRUE(temp_left().empty());
}

class FakeNvidiaSmi : public ::testing::Test {
protected:
    void SetUp() override { tessivo::logging::set_level(spdlog::level::debug); }
    // Installs an nvidia-smi that runs `script` (a shell script body) first on PATH.
    void install(const std::string& script) {
        const fs::path tool = _bin.path() / "nvidia-smi";
        // The arguments are recorded before the script body runs, so they are available even when
        // the body hangs. The stream is a temporary, closed at the end of the statement; the tool
        // could not be executed while still open for writing.
        std::ofstream(tool) << "#!/bin/sh\necho \"$@\" > '" << (_bin.path() / "args").string() << "'\n" << script;
        fs::permissions(tool, fs::perms::owner_all);
    }
    TempDir _bin;
    // The fake comes first in the search order, and the system directories stay reachable for
    // commands such as sleep. Declared after _bin, whose path it reads.
    tessivo::test::ScopedEnv _path{"PATH", _bin.path().string() + ":/usr/bin:/bin"};
    LogCapture _logs;
};

TEST_F(FakeNvidiaSmi, ReportsTheCardNamesOrNothing) {
    struct Case {
        std::string script;
        std::optional<std::string> name;
        // The one log line expected, or empty if nothing may be logged.
        std::string line;
    };
    // Surrounding blanks, carriage returns and empty lines are stripped, and several cards are
    // joined by a newline. Blank output gives no name and no log line. Output printed before a
    // timeout is discarded. With exec, sleep takes over the shell's process, so no separate child
    // is left when that process is stopped.
    const std::vector<Case> cases = {
        {"printf '  NVIDIA GeForce RTX 4090\\r\\nNVIDIA A100\\n\\n'\n", "NVIDIA GeForce RTX 4090\nNVIDIA A100", ""},
        {"printf ' \\n'\n", std::nullopt, ""},
        {"echo 'NVIDIA-SMI has failed' ; exit 9\n", std::nullopt,
         "[DEBUG] tessivo.cuda_installer: probe_gpu_name failed: nvidia-smi exited with status 9"},
        {"exec sleep 30\n", std::nullopt,
         "[DEBUG] tessivo.cuda_installer: probe_gpu_name failed: nvidia-smi timed out after 500 ms"},
        {"echo 'Tesla' ; exec sleep 30\n", std::nullopt,
         "[DEBUG] tessivo.cuda_installer: probe_gpu_name failed: nvidia-smi timed out after 500 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        install(c.script);
        // Cleared for each case, since the comparison below covers all captured lines.
        _logs.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(cuda::probe_gpu_name(500ms), c.name);
        // Far below the 30 seconds the script would sleep, with room above the 500 ms limit for a
        // slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(_logs.lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_EQ(tessivo::read_file(_bin.path() / "args"), "--query-gpu=name --format=csv,noheader\n");
    }

    // With the tool gone, starting it fails, which must give no name and a debug line, not an
    // exception.
    fs::remove(_bin.path() / "nvidia-smi");
    _logs.clear();
    EXPECT_EQ(cuda::probe_gpu_name(), std::nullopt);
    EXPECT_EQ(_logs.lines(), (std::vector<std::string>{"[DEBUG] tessivo.cuda_installer: probe_gpu_name failed: "
                                                       "cannot start nvidia-smi: No such file or directory"}));
}

} // namespace
