/*
 * Checks the transcriber from loading a model to the logged figures, and beneath it the choice of
 * device, the CUDA probe and the search path for GPU libraries. The outside world is replaced: a
 * local hub serves the model, lambdas report device counts, a fake driver library answers the
 * probe, and scoped environment variables point to temporary caches. Results are judged largely by
 * the captured log text, so changing a message means changing it here too. The log level outlives
 * a test, so tests that raise it to debug set it back to info.
 */
#include "core/config.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/recognition/cuda_probe.h"
#include "core/recognition/library_paths.h"
#include "core/recognition/transcriber.h"
#include "support/hub_stand_in.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_audio.h"
#include "support/test_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace tessivo;
using ::testing::HasSubstr;

namespace {

// Sets no cache folder. A test either points HUGGINGFACE_HUB_CACHE at a temporary folder or fills
// in hub_cache itself.
TranscriberOptions options_for(const test::HubStandIn& hub) {
    TranscriberOptions o;
    o.hub_endpoint = hub.endpoint();
    o.threads = 1;
    return o;
}

// Counts only GET requests whose path starts with /cdn/, so other requests to the hub do not add
// to the number. rfind with position 0 can match only at the very start, which makes it a prefix
// test.
std::size_t model_downloads(const test::HubStandIn& hub) {
    std::size_t n = 0;
    for (const auto& r : hub.requests()) {
        n += r.method == "GET" && r.path.rfind("/cdn/", 0) == 0 ? 1 : 0;
    }
    return n;
}

} // namespace

TEST(Transcriber, EmptyInputGivesEmptyTextWithoutLoading) {
    test::TempDir cache;
    test::ScopedEnv env("HUGGINGFACE_HUB_CACHE", cache.path().string());
    test::LogCapture logs;
    TranscriberOptions o;
    o.hub_endpoint = "http://127.0.0.1:1"; // a load would fail
    // Constructing must not load. The variable above has to be set by the time model_is_cached
    // looks for the cache at the end.
    Transcriber t("tiny", ComputeDevice::automatic, o);
    EXPECT_FALSE(t.ready());
    EXPECT_EQ(t.transcribe({}), "");
    EXPECT_EQ(t.transcribe(std::vector<float>{}, std::nullopt, "translate"), "");
    EXPECT_FALSE(t.ready());
    EXPECT_FALSE(logs.contains("Loading faster-whisper"));
    EXPECT_FALSE(model_is_cached("tiny"));
}

TEST(Transcriber, ConcurrentLoadsDownloadAndCreateTheModelOnce) {
    test::TempDir cache;
    test::ScopedEnv env("HUGGINGFACE_HUB_CACHE", cache.path().string());
    test::HubStandIn hub("Systran/faster-whisper-tiny", test::model_dir());
    test::LogCapture logs;
    Transcriber t("tiny", ComputeDevice::automatic, options_for(hub));
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // The threads share one Transcriber by reference. Whichever comes first does the work, and
        // the others must end up with that same model without starting a load of their own.
        threads.emplace_back([&] { t.load(); });
    }
    // All threads must be joined before the checks, and also before the vector goes away, since
    // destroying a running std::thread ends the program.
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_TRUE(t.ready());
    EXPECT_EQ(logs.count("Loading faster-whisper 'tiny' on cpu (int8)"), 1u);
    EXPECT_EQ(logs.count("[INFO] tessivo.transcriber: Whisper model ready"), 1u);
    EXPECT_EQ(model_downloads(hub), 1u);
    EXPECT_EQ(t.loaded_on().device, ComputeDevice::cpu);
    EXPECT_EQ(t.loaded_on().compute_type, "int8");
    // No GPU on this machine: the automatic choice says so.
    EXPECT_EQ(recognition::cuda_device_count(), 0);
    EXPECT_TRUE(logs.contains("[INFO] tessivo.transcriber: No CUDA GPU — using CPU int8"));

    // Only the loaded size is in the cache now.
    for (const char* size : MODEL_SIZES) {
        // The sizes are C strings, so one side is turned into std::string; comparing them directly
        // would compare pointers.
        EXPECT_EQ(model_is_cached(size), std::string(size) == "tiny") << size;
    }
    t.load(); // loaded: nothing happens
    EXPECT_EQ(logs.count("Loading faster-whisper"), 1u);
}

TEST(Transcriber, FailedLoadLeavesItUnloadedAndTheNextCallRetries) {
    test::TempDir cache;
    test::ScopedEnv env("HUGGINGFACE_HUB_CACHE", cache.path().string());
    test::HubStandIn hub("Systran/faster-whisper-base", test::model_dir());
    // Has to be set before the load, so that the model the hub serves is unusable and load()
    // throws.
    hub.corrupt_model(true);
    Transcriber t("base", ComputeDevice::cpu, options_for(hub));
    EXPECT_THROW(t.load(), Error);
    EXPECT_FALSE(t.ready());
    // Nothing that counts as downloaded is left.
    EXPECT_FALSE(model_is_cached("base"));
    hub.corrupt_model(false);
    // The same object is used again: a failed load must leave no state behind that blocks or fails
    // the next one.
    t.load();
    EXPECT_TRUE(t.ready());
}

TEST(Transcriber, TranscribesSpeechAndLogsTheFigures) {
    test::HubStandIn hub("Systran/faster-whisper-tiny", test::model_dir());
    test::TempDir cache;
    auto o = options_for(hub);
    // Here the cache folder comes through the options and not through the environment, which
    // covers the other way to set it.
    o.hub_cache = cache.path();
    Transcriber t("tiny", ComputeDevice::cpu, o);
    test::LogCapture logs;
    // Silence only: the voice filter drops everything and nothing is decoded.
    EXPECT_EQ(t.transcribe(std::vector<float>(16000 * 3)), "");
    EXPECT_TRUE(logs.contains("[INFO] tessivo.transcriber: Transcribed 3.0s audio in "));
    EXPECT_TRUE(logs.contains("→ 0 chars"));

    // Speech: whatever the random model says, trimmed, and its length logged.
    const auto speech = test::espeak("Hello world.");
    const auto text = t.transcribe(speech);
    if (!text.empty()) {
        EXPECT_NE(text.front(), ' ');
        EXPECT_NE(text.back(), ' ');
    }
    std::size_t chars = 0;
    for (unsigned char c : text) {
        // Counts characters and not bytes by leaving out UTF-8 continuation bytes, whose top two
        // bits are 10. For "é", stored as C3 A9, C3 counts and A9 does not, which gives 1.
        chars += (c & 0xC0) != 0x80;
    }
    const std::regex line(R"(Transcribed \d+\.\ds audio in \d+\.\d\ds → (\d+) chars)");
    std::smatch m;
    // Kept in a named variable because the match result holds iterators into the searched string,
    // so the lines must live until m[1] is read.
    const auto lines = logs.lines();
    ASSERT_TRUE(std::regex_search(lines.back(), m, line)) << lines.back();
    EXPECT_EQ(std::stoul(m[1]), chars);
}

TEST(DeviceChoice, RequestsBuildsAndDriversGiveTheDocumentedChoice) {
    struct Case {
        const char* name;
        std::string requested;
        bool packaged;
        bool runtime_installed;
        std::function<int()> devices;
        std::string device, compute;
        // An empty list is a check of its own: the row must then log nothing at all.
        std::vector<std::string> logs;
    };
    const auto none = [] { return 0; };
    const auto two = [] { return 2; };
    // The return type has to be written out, as a body that only throws would be deduced as void
    // and would not fit std::function<int()>.
    const auto broken = []() -> int { throw Error("driver exploded"); };
    const std::vector<Case> cases{
        {"auto without GPU",
         "auto",
         false,
         false,
         none,
         "cpu",
         "int8",
         {"[INFO] tessivo.transcriber: No CUDA GPU — using CPU int8"}},
        {"auto with a GPU but no GPU path",
         "auto",
         false,
         false,
         two,
         "cpu",
         "int8",
         {"[INFO] tessivo.transcriber: CUDA GPU detected — using float16", "[WARNING] tessivo.transcriber: CUDA GPU"}},
        {"auto, probe fails",
         "auto",
         false,
         false,
         broken,
         "cpu",
         "int8",
         {"[DEBUG] tessivo.transcriber: CUDA probe failed (driver exploded) — using CPU",
          "[INFO] tessivo.transcriber: No CUDA GPU — using CPU int8"}},
        {"packaged auto without runtime",
         "auto",
         true,
         false,
         two,
         "cpu",
         "int8",
         {"[INFO] tessivo.transcriber: Frozen build — using CPU int8 (no verified CUDA DLLs)"}},
        {"packaged auto with runtime",
         "auto",
         true,
         true,
         two,
         "cpu",
         "int8",
         {"CUDA GPU detected — using float16", "[WARNING]"}},
        {"packaged cuda without runtime",
         "cuda",
         true,
         false,
         two,
         "cpu",
         "int8",
         {"[WARNING] tessivo.transcriber: Frozen build has no verified CUDA DLLs — ignoring device='cuda', using CPU "
          "int8"}},
        {"cuda with a GPU", "cuda", false, false, two, "cpu", "int8", {"[WARNING] tessivo.transcriber: CUDA GPU"}},
        {"cpu", "cpu", false, false, two, "cpu", "int8", {}},
        {"anything else", "tpu", true, true, two, "cpu", "int8", {}},
    };
    // Some rows expect [DEBUG] lines, which would not be captured at the info level.
    logging::set_level(spdlog::level::debug);
    for (const auto& c : cases) {
        // Replaces the runtime hooks for this row: the first names the runtime folder, the second
        // tells whether the runtime is installed. The flag is copied into the second lambda, so
        // the hook does not depend on the table after the loop.
        recognition::set_gpu_runtime(
            {[] { return fs::path("/nonexistent"); }, [installed = c.runtime_installed] { return installed; }});
        // A new capture for each row, so that messages of earlier rows cannot satisfy or spoil its
        // checks.
        test::LogCapture logs;
        const auto requested = Choice<ComputeDevice>::from_text(c.requested).value();
        // The false argument says there is no GPU path, so even rows with two devices end on the
        // CPU with int8. In those rows the log is what tells the cases apart.
        const auto choice = recognition::choose_device(requested, c.packaged, false, c.devices);
        EXPECT_EQ(to_string(choice.device), c.device) << c.name;
        EXPECT_EQ(choice.compute_type, c.compute) << c.name;
        for (const auto& l : c.logs) {
            EXPECT_TRUE(logs.contains(l)) << c.name << ": " << l << "\n" << logs.text();
        }
        if (c.logs.empty()) {
            EXPECT_EQ(logs.text(), "") << c.name;
        }
    }
    // A GPU path takes the GPU with half precision.
    EXPECT_EQ(recognition::choose_device(ComputeDevice::automatic, false, true, two).compute_type, "float16");
    // Explicit CUDA without any device fails as creating a CUDA model would.
    EXPECT_THROW(recognition::choose_device(ComputeDevice::cuda, false, false, none), Error);
    // A failing installation check counts as not installed.
    recognition::set_gpu_runtime({[] { return fs::path(); }, []() -> bool { throw Error("unreadable"); }});
    test::LogCapture logs;
    // Passing true for a packaged build is what brings the installation check into play. Its
    // exception must not escape, and the two reported devices must not win over it.
    EXPECT_EQ(recognition::choose_device(ComputeDevice::automatic, true, false, two).device, ComputeDevice::cpu);
    EXPECT_TRUE(logs.contains("[DEBUG] tessivo.transcriber: _frozen_cuda_available check failed: unreadable"));
    logging::set_level(spdlog::level::info);
}

TEST(DeviceChoice, ResolveDeviceFromTheConfiguration) {
    struct Case {
        std::string device;
        bool gpu_accel;
        bool packaged;
        std::string expected;
    };
    // In a packaged build "cuda" and "auto" survive only while gpu_accel is on, and otherwise
    // become "cpu". An unpackaged build ignores the switch, so "cuda" with it off stays "cuda".
    // "auto" is passed on as it is, without asking for a device here.
    for (const auto& c : std::vector<Case>{{"cuda", false, true, "cpu"},
                                           {"auto", false, true, "cpu"},
                                           {"cuda", true, true, "cuda"},
                                           {"auto", true, true, "auto"},
                                           {"cpu", true, true, "cpu"},
                                           {"cuda", false, false, "cuda"},
                                           {"auto", false, false, "auto"},
                                           {"tpu", true, false, "cpu"}}) {
        Config cfg;
        cfg.device = Choice<ComputeDevice>::from_text(c.device);
        cfg.gpu_accel_enabled = c.gpu_accel;
        EXPECT_EQ(to_string(recognition::resolve_device_for(cfg, c.packaged)), c.expected)
            << c.device << " gpu_accel=" << c.gpu_accel << " packaged=" << c.packaged;
    }
    Config cfg;
    cfg.device = ComputeDevice::cuda;
    // This overload takes the kind of build from PACKAGED_BUILD, so the expected value depends on
    // how the tests were built. gpu_accel_enabled keeps its default.
    EXPECT_EQ(resolve_device(cfg), PACKAGED_BUILD ? ComputeDevice::cpu : ComputeDevice::cuda);
}

TEST(CudaProbe, AsksTheDriverLibrary) {
    const std::string fake = FAKE_CUDA_DRIVER;
    // A driver library that cannot be found means a machine without a GPU, so the answer is 0 and
    // not an error.
    EXPECT_EQ(recognition::cuda_device_count("libdefinitely-not-cuda.so.1"), 0);
    {
        // The braces end the variable's scope, so each step sees only its own setting of the fake
        // driver.
        test::ScopedEnv n("FAKE_CUDA_DEVICES", "2");
        EXPECT_EQ(recognition::cuda_device_count(fake), 2);
    }
    {
        test::ScopedEnv r("FAKE_CUDA_INIT_RESULT", "100"); // no device
        EXPECT_EQ(recognition::cuda_device_count(fake), 0);
    }
    // Unlike the "no device" code above, any other start-up failure must be thrown, with the
    // driver's number in the message.
    test::ScopedEnv r("FAKE_CUDA_INIT_RESULT", "999");
    try {
        recognition::cuda_device_count(fake);
        // Reached only if nothing was thrown. FAIL records the failure and returns from the test.
        FAIL();
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("999"));
    }
}

TEST(LibraryFolders, NvidiaPackagesAndTheRuntimeFolderGoFirst) {
    test::TempDir root;
    fs::create_directories(root.path() / "nvidia" / "cublas" / "lib");
    fs::create_directories(root.path() / "nvidia" / "cudnn" / "lib");
    fs::create_directories(root.path() / "nvidia" / "nvjitlink"); // no lib folder
    fs::create_directories(root.path() / "cuda");
    // The folder counts even though the second hook says the runtime is not installed. The lambda
    // refers to root, which is still alive when the hook is replaced further down.
    recognition::set_gpu_runtime({[&] { return root.path() / "cuda"; }, [] { return false; }});
    test::ScopedEnv old("LD_LIBRARY_PATH", "/opt/old");
    logging::set_level(spdlog::level::debug);
    test::LogCapture logs;
    // The second root does not exist and must be passed over without an error.
    recognition::add_cuda_library_dirs({root.path(), root.path() / "missing"});
    logging::set_level(spdlog::level::info);
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    const std::string value = std::getenv("LD_LIBRARY_PATH");
    const auto dirs = recognition::cuda_library_dirs();
    // cublas, cudnn and the runtime folder make three; nvjitlink has no lib folder and is left
    // out. The order of the two packages is not fixed here, only that the runtime folder comes
    // last.
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs.back(), root.path() / "cuda");
    EXPECT_EQ(value, dirs[0].string() + ":" + dirs[1].string() + ":" + dirs[2].string() + ":/opt/old");
    EXPECT_TRUE(logs.contains("[DEBUG] tessivo.transcriber: Added 3 CUDA lib dir(s) to LD_LIBRARY_PATH"));

    // A remembered folder is searched by full path, although this process's
    // loader never saw the new variable.
    fs::copy_file(FAKE_CUDA_DRIVER, root.path() / "cuda" / "libfakecuda-remembered.so");
    // The system loader reads LD_LIBRARY_PATH when the program starts, so a search by bare name
    // would miss this copy.
    EXPECT_NE(recognition::load_library("libfakecuda-remembered.so"), nullptr);

    // A failing runtime-folder probe is logged and the rest goes on.
    recognition::set_gpu_runtime({[]() -> fs::path { throw Error("no cache"); }, [] { return false; }});
    logging::set_level(spdlog::level::debug);
    test::LogCapture more;
    recognition::add_cuda_library_dirs({root.path()});
    logging::set_level(spdlog::level::info);
    EXPECT_TRUE(more.contains("[DEBUG] tessivo.transcriber: cuda_installer cache dir probe skipped: no cache"));
    // Two, because only the package folders are found when the runtime folder cannot be asked for.
    EXPECT_TRUE(more.contains("Added 2 CUDA lib dir(s)"));
}
