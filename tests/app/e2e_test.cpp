// The real program end to end on the test X server and audio server: the
// first-run wizard, a demo dictation driven by the global hotkey into a
// focused window, clicking the card without taking the focus, dragging and
// quitting from the menu, the saved position, a real dictation from the
// virtual microphone with a random-weight model from a temporary hub cache,
// the command-line control of the running instance, the program's icon from
// the source tree, and a dictation typed into a native Wayland application on
// the headless Sway.
#include "core/file_io.h"
#include "core/history_store.h"
#include "core/pipeline/demo_scripts.h"
#include "core/recognition/transcriber.h"
#include "support/mic_feeder.h"
#include "support/process.h"
#include "support/running_program.h"
#include "support/speech_model.h"
#include "support/temp_home.h"
#include "support/test_audio.h"
#include "support/x11_test_window.h"
#include "text_targets.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessivo::test;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

nlohmann::json read_json(const fs::path& p) {
    return nlohmann::json::parse(slurp(p));
}

void write_json(const fs::path& p, const nlohmann::json& j) {
    std::ofstream(p) << j.dump(2);
}

std::string run_out(const std::vector<std::string>& argv) {
    auto r = run_process(argv);
    return r.out;
}

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

std::vector<std::string> windows_of(pid_t pid) {
    std::vector<std::string> ids;
    std::istringstream out(run_out({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "."}));
    for (std::string id; out >> id;) {
        ids.push_back(id);
    }
    return ids;
}

Geometry geometry(const std::string& window) {
    Geometry g;
    std::istringstream out(run_out({"xdotool", "getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(out, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X")
            g.x = value;
        if (key == "Y")
            g.y = value;
        if (key == "WIDTH")
            g.w = value;
        if (key == "HEIGHT")
            g.h = value;
    }
    return g;
}

// The floating widget's window: 280 px wide, among the program's visible windows.
std::optional<Geometry> widget_geometry(pid_t pid) {
    for (const auto& id : windows_of(pid)) {
        Geometry g = geometry(id);
        if (g.w == 280 && (g.h == 80 || g.h == 108 || g.h == 280 || g.h == 308)) {
            return g;
        }
    }
    return std::nullopt;
}

std::optional<std::string> named_window(const std::string& name) {
    std::istringstream out(run_out({"xdotool", "search", "--onlyvisible", "--name", name}));
    std::string id;
    if (out >> id) {
        return id;
    }
    return std::nullopt;
}

void click_at(int x, int y, int button = 1) {
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    xdotool({"click", std::to_string(button)});
}

class AppEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const char* model = std::getenv("TESSIVO_TEST_MODEL_DIR");
        ASSERT_TRUE(model && fs::is_directory(model)) << "TESSIVO_TEST_MODEL_DIR";
        // A hub cache holding the random-weight model as the "base" repository.
        add_to_hub_cache(_dir.path() / "hub", "Systran/faster-whisper-base", model);
        _env = {{"HUGGINGFACE_HUB_CACHE", (_dir.path() / "hub").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                {"SENTRY_DSN", ""},
                {"QT_QPA_PLATFORM", "xcb"},
                {"LC_ALL", "C.UTF-8"}};
    }
    fs::path config_file() const { return _home.path() / ".config" / "Tessivo" / "config.json"; }
    fs::path history_file() const { return _home.path() / ".local" / "share" / "Tessivo" / "history.json"; }
    // Whether history.json comes to end with an entry of exactly `text`.
    bool history_ends_with(const std::string& text, std::chrono::milliseconds timeout) const {
        return eventually(
            [&] {
                const auto saved = slurp(history_file());
                if (saved.empty()) {
                    return false;
                }
                const auto history = nlohmann::json::parse(saved);
                return history.is_array() && !history.empty() && history.back()["text"] == text;
            },
            timeout);
    }

    TempHome _home;
    TempDir _dir;
    std::map<std::string, std::string> _env;
};

TEST_F(AppEndToEnd, FirstRunDemoDictationDragQuitAndRealDictation) {
    // 1. Fresh home: the wizard opens over the widget; closing it stores the choice.
    {
        RunningProgram app(_dir.path() / "stderr.log", _env);
        ASSERT_TRUE(app.wait_log("Hotkey 'ctrl+shift+space' registered (toggle mode)")) << app.log();
        ASSERT_TRUE(eventually([&] { return named_window("^Welcome to Tessivo$").has_value(); }, 5s)) << app.log();
        ASSERT_TRUE(eventually([&] { return widget_geometry(app.pid()).has_value(); }, 5s));
        xdotool({"key", "Escape"}); // the wizard has the focus; Escape acts as closing it
        ASSERT_TRUE(app.wait_log("First-run wizard complete: model=base microphone=system default")) << app.log();
        const auto cfg = read_json(config_file());
        EXPECT_EQ(cfg["model_size"], "base");
        EXPECT_TRUE(cfg["microphone_device_id"].is_null());
        app.interrupt();
        EXPECT_EQ(app.wait_exit(), 0);
        EXPECT_NE(app.log().find("[INFO] tessivo: Interrupted — exiting"), std::string::npos) << app.log();
    }

    // 2. Demo mode: the global hotkey plays sentence 1 into the history (a demo
    //    types nothing); a click on the card's dot starts the next one, and the
    //    focused window keeps the keyboard all the while.
    auto cfg = read_json(config_file());
    cfg["demo_mode"] = true;
    write_json(config_file(), cfg);
    std::pair<int, int> moved;
    {
        TestWindow window;
        RunningProgram app(_dir.path() / "stderr.log", _env);
        ASSERT_TRUE(app.wait_log("Hotkey 'ctrl+shift+space' registered")) << app.log();
        ASSERT_TRUE(eventually([&] { return widget_geometry(app.pid()).has_value(); }, 5s));
        std::this_thread::sleep_for(300ms); // window hints applied
        EXPECT_EQ(app.log().find("First-run wizard complete"), std::string::npos);
        const std::string focused = run_out({"xdotool", "getwindowfocus"});
        xdotool({"key", "ctrl+shift+space"});
        const std::string first(tessivo::pipeline::DEMO_SCRIPTS[0]);
        ASSERT_TRUE(app.wait_log("Transcript: " + first)) << app.log();
        ASSERT_TRUE(eventually([&] { return slurp(history_file()).find(first) != std::string::npos; }, 5s));

        Geometry g = *widget_geometry(app.pid());
        click_at(g.x + 3 + 2 + 10 + 18, g.y + 3 + 2 + 20 + 6 + 18); // the status dot
        const std::string second(tessivo::pipeline::DEMO_SCRIPTS[1]);
        EXPECT_TRUE(app.wait_log("Transcript: " + second)) << app.log();
        EXPECT_EQ(run_out({"xdotool", "getwindowfocus"}), focused);
        xdotool({"type", "still here"});
        EXPECT_EQ(window.wait_for("still here"), "still here");

        // Drag the title strip by (+60, +40).
        xdotool({"mousemove", "--sync", std::to_string(g.x + 120), std::to_string(g.y + 12)});
        xdotool({"mousedown", "1"});
        for (int i = 1; i <= 4; ++i) {
            xdotool({"mousemove", "--sync", std::to_string(g.x + 120 + 15 * i), std::to_string(g.y + 12 + 10 * i)});
        }
        xdotool({"mouseup", "1"});
        ASSERT_TRUE(eventually(
            [&] {
                auto now = widget_geometry(app.pid());
                return now && now->x == g.x + 60 && now->y == g.y + 40;
            },
            3s));
        g = *widget_geometry(app.pid());
        moved = {g.x, g.y};

        // Right click opens the menu; its last item quits.
        const auto before = windows_of(app.pid());
        click_at(g.x + 150, g.y + 50, 3);
        std::optional<Geometry> menu;
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& id : windows_of(app.pid())) {
                    Geometry m = geometry(id);
                    if (m.w != 280 && m.h > 60 && m.h < 200) {
                        menu = m;
                        return true;
                    }
                }
                return false;
            },
            3s));
        click_at(menu->x + 20, menu->y + menu->h - 18);
        EXPECT_EQ(app.wait_exit(), 0) << app.log();
    }
    cfg = read_json(config_file());
    EXPECT_EQ(cfg["widget_position"], nlohmann::json::array({moved.first, moved.second}));

    // 3. Next start: the widget at the saved place, no wizard; a real dictation
    //    from the virtual microphone runs through recognition to the end.
    cfg["demo_mode"] = false;
    write_json(config_file(), cfg);
    MicFeeder* mic = MicFeeder::instance();
    ASSERT_NE(mic, nullptr);
    {
        TestWindow window; // the text goes somewhere that takes it
        RunningProgram app(_dir.path() / "stderr.log", _env);
        ASSERT_TRUE(app.wait_log("Hotkey 'ctrl+shift+space' registered")) << app.log();
        ASSERT_TRUE(eventually([&] { return widget_geometry(app.pid()).has_value(); }, 5s));
        const Geometry g = *widget_geometry(app.pid());
        EXPECT_EQ(std::make_pair(g.x, g.y), moved);
        std::this_thread::sleep_for(400ms);
        EXPECT_FALSE(named_window("^Welcome to Tessivo$").has_value());

        xdotool({"key", "ctrl+shift+space"});
        ASSERT_TRUE(app.wait_log("State RECORDING")) << app.log();
        mic->play(buzz(1.5));
        mic->wait_until_played();
        xdotool({"key", "ctrl+shift+space"});
        EXPECT_TRUE(app.wait_log("State TRANSCRIBING", 10s)) << app.log();
        EXPECT_TRUE(app.wait_log("State DONE", 60s)) << app.log();
        EXPECT_NE(window.received(), "");
        app.interrupt();
        EXPECT_EQ(app.wait_exit(), 0);
    }
}

// A new user without any hub model and without the hub: the setup window offers
// the offline tiny.en model as ready, and its last step turns a first spoken
// sentence into words on screen and in the history.
TEST_F(AppEndToEnd, FirstDictationInTheSetupWindowWithTheOfflineModel) {
    const char* model = std::getenv("TESSIVO_SPEECH_MODEL_DIR");
    if (std::string(std::getenv("TESSIVO_SKIP_REAL_SPEECH") ? std::getenv("TESSIVO_SKIP_REAL_SPEECH") : "") == "1") {
        GTEST_SKIP() << "TESSIVO_SKIP_REAL_SPEECH=1";
    }
    ASSERT_TRUE(model && fs::is_regular_file(fs::path(model) / "model.bin"))
        << "the trained model is missing: run bash scripts/speech-env/install";
    auto env = _env;
    env["HUGGINGFACE_HUB_CACHE"] = (_dir.path() / "empty-hub").string();
    env["TESSIVO_OFFLINE_MODEL_DIR"] = model;
    MicFeeder* mic = MicFeeder::instance();
    ASSERT_NE(mic, nullptr);
    // Half a second of silence after the words, as a speaker pauses before
    // pressing the hotkey: the stop cuts no word short.
    const auto speech = concat({espeak("Hello, this is my first dictation."), std::vector<float>(8000, 0.0f)});

    RunningProgram app(_dir.path() / "stderr.log", env);
    ASSERT_TRUE(app.wait_log("Hotkey 'ctrl+shift+space' registered (toggle mode)")) << app.log();
    std::optional<std::string> wizard;
    ASSERT_TRUE(eventually([&] { return (wizard = named_window("^Welcome to Tessivo$")).has_value(); }, 5s));
    std::this_thread::sleep_for(300ms);
    // Nothing is loaded before the last step, and the hotkey does nothing yet.
    xdotool({"key", "ctrl+shift+space"});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app.log().find("State RECORDING"), std::string::npos) << app.log();
    EXPECT_EQ(app.log().find("Loading faster-whisper"), std::string::npos) << app.log();
    const auto next = [&] {
        xdotool({"mousemove", "--window", *wizard, "--sync", "390", "580"}); // the Next / Finish button
        xdotool({"click", "1"});
        std::this_thread::sleep_for(300ms);
    };
    next(); // welcome → microphone
    next(); // microphone → model: the offline model is chosen and ready
    next(); // model → ready to dictate, without a download
    ASSERT_TRUE(app.wait_log("Whisper model ready", 30s)) << app.log();
    EXPECT_NE(app.log().find(std::string("Loading faster-whisper '") + model + "'"), std::string::npos) << app.log();
    EXPECT_EQ(app.log().find("model_hub"), std::string::npos) << "nothing was downloaded: " << app.log();

    xdotool({"key", "ctrl+shift+space"});
    ASSERT_TRUE(app.wait_log("State RECORDING")) << app.log();
    mic->play(speech);
    mic->wait_until_played();
    xdotool({"key", "ctrl+shift+space"});
    ASSERT_TRUE(app.wait_log("Transcript: ", 60s)) << app.log();
    const std::string log = app.log();
    const auto at = log.find("Transcript: ");
    const std::string said = log.substr(at + 12, log.find('\n', at) - at - 12);
    std::string words = said;
    for (auto& c : words) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The spoken sentence, give or take one word: audio captured on a loaded
    // machine may lose a few milliseconds, and tiny.en a word with them.
    int known = 0;
    for (const char* word : {"hello", "this", "is", "my", "first", "dictation"}) {
        known += words.find(word) != std::string::npos;
    }
    EXPECT_GE(known, 5) << "not the spoken sentence: " << said << "\n" << log;
    ASSERT_TRUE(history_ends_with(said, 5s)) << slurp(history_file());
    // The typed words went into the window's text box: no button was pressed by them.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(named_window("^Welcome to Tessivo$").has_value());
    EXPECT_EQ(app.log().find("First-run wizard complete"), std::string::npos);

    next(); // Finish
    ASSERT_TRUE(app.wait_log(std::string("First-run wizard complete: model=") + model)) << app.log();
    EXPECT_EQ(read_json(config_file())["model_size"], model);
    app.interrupt();
    EXPECT_EQ(app.wait_exit(), 0);
}

} // namespace

namespace {

// The trained tiny.en model as the model setting (a model folder), a word
// correction in dictionary.json, and a spoken sentence into the virtual
// microphone, with the real global hotkey in toggle and in push-to-talk mode:
// the recognised words, corrected, are typed into the focused window and kept
// in history.json.
class AppRealSpeech : public AppEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(AppRealSpeech, SpokenSentenceIsTypedCorrectedAndKept) {
    TESSIVO_REQUIRE_SPEECH_MODEL(model);
    const std::string mode = GetParam();
    fs::create_directories(config_file().parent_path());
    fs::create_directories(history_file().parent_path());
    write_json(config_file(), {{"model_size", model.string()},
                               {"mode", mode},
                               {"demo_mode", false},
                               {"auto_inject", true},
                               {"language", "en"},
                               {"device", "cpu"}});
    write_json(_home.path() / ".local" / "share" / "Tessivo" / "dictionary.json", {{"station", "terminal"}});
    const auto speech = espeak("Could you tell me, please, where the nearest train station is?");
    MicFeeder* mic = MicFeeder::instance();
    ASSERT_NE(mic, nullptr);
    TestWindow window;
    RunningProgram app(_dir.path() / "stderr.log", _env);
    ASSERT_TRUE(app.wait_log("Hotkey 'ctrl+shift+space' registered")) << app.log();
    ASSERT_TRUE(app.wait_log("Whisper model ready", 30s)) << app.log();
    EXPECT_FALSE(named_window("^Welcome to Tessivo$").has_value());
    if (mode == "toggle") {
        xdotool({"key", "ctrl+shift+space"});
        ASSERT_TRUE(app.wait_log("State RECORDING")) << app.log();
        mic->play(speech);
        mic->wait_until_played();
        std::this_thread::sleep_for(300ms);
        xdotool({"key", "ctrl+shift+space"});
    } else {
        xdotool({"keydown", "ctrl+shift+space"});
        ASSERT_TRUE(app.wait_log("State RECORDING")) << app.log();
        mic->play(speech);
        mic->wait_until_played();
        std::this_thread::sleep_for(300ms);
        xdotool({"keyup", "ctrl+shift+space"});
    }
    ASSERT_TRUE(app.wait_log("State DONE", 60s)) << app.log();
    // The recognised words as the app logged them, after the corrections.
    const std::string log = app.log();
    const std::string marker = "tessivo.app: Transcript: ";
    ASSERT_NE(log.find(marker), std::string::npos) << log;
    const auto from = log.find(marker) + marker.size();
    const std::string typed = log.substr(from, log.find('\n', from) - from);
    EXPECT_NE(typed.find("train terminal"), std::string::npos) << typed; // the correction applied
    EXPECT_EQ(typed.find("station"), std::string::npos) << typed;
    int known = 0;
    for (const char* word : {"tell", "me", "please", "where", "the", "nearest", "train", "is"}) {
        known += typed.find(word) != std::string::npos;
    }
    EXPECT_GE(known, 7) << "not the spoken sentence: " << typed;
    // Exactly those words reach the focused window and the history.
    EXPECT_EQ(window.wait_for(typed), typed) << log;
    EXPECT_TRUE(history_ends_with(typed, 10s)) << slurp(history_file());
    app.interrupt();
    EXPECT_EQ(app.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(HotkeyModes, AppRealSpeech, ::testing::Values("toggle", "push_to_talk"));

} // namespace

// About 10 kB of dictated words.
std::string long_dictation() {
    std::string text;
    while (text.size() < 10000) {
        text += "please move the meeting to Thursday and send the notes to everyone ";
    }
    return text;
}

size_t occurrences(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
        ++n;
    }
    return n;
}

// The running program driven from outside, as a desktop's key binding or a
// script does: toggle, a push-to-talk start/stop pair, the state, a second
// start that hands over, and commands without a running instance.
TEST_F(AppEndToEnd, CommandsFromOutsideDriveTheRunningInstance) {
    const fs::path runtime = _dir.path() / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    auto env = _env;
    env["XDG_RUNTIME_DIR"] = runtime.string();
    auto tessivo = [&](const std::string& arg) { return run_process({built_program("src/app/tessivo"), arg}, env); };
    auto status = [&] { return tessivo("--status").out; };

    for (const char* arg : {"--toggle", "--start", "--stop", "--status"}) {
        const auto r = tessivo(arg);
        EXPECT_EQ(r.exit_status, 1) << arg;
        EXPECT_EQ(r.err, "tessivo: Tessivo is not running\n") << arg;
        EXPECT_EQ(r.out, "") << arg;
    }

    fs::create_directories(config_file().parent_path());
    write_json(config_file(), {{"demo_mode", false}});
    MicFeeder* mic = MicFeeder::instance();
    ASSERT_NE(mic, nullptr);
    TestWindow window;
    RunningProgram app(_dir.path() / "stderr.log", env);
    ASSERT_TRUE(app.wait_log("Hotkey 'ctrl+shift+space' registered")) << app.log();
    ASSERT_TRUE(eventually([&] { return widget_geometry(app.pid()).has_value(); }, 5s));
    // A build run from its build folder takes its icon, every size of it, from
    // the source tree, and the card carries it from the title bar's size to
    // the task switcher's.
    const fs::path icons = fs::path(std::getenv("TESSIVO_SOURCE_DIR")) / "assets" / "icons" / "hicolor";
    EXPECT_TRUE(app.wait_log("Program icon: 8 sizes from " + icons.string())) << app.log();
    std::string card_icons;
    for (const auto& id : windows_of(app.pid())) {
        card_icons += run_out({"xprop", "-len", "1000000", "-id", id, "_NET_WM_ICON"});
    }
    for (const char* size : {"Icon (16 x 16)", "Icon (256 x 256)"}) {
        EXPECT_NE(card_icons.find(size), std::string::npos) << "no " << size << " in the card's _NET_WM_ICON";
    }
    EXPECT_EQ(status(), "idle\n");
    EXPECT_EQ(fs::status(runtime / "tessivo").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(runtime / "tessivo" / "control.sock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Toggle: one command starts the recording, the next ends it.
    auto r = tessivo("--toggle");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(app.wait_log("State RECORDING")) << app.log();
    EXPECT_TRUE(eventually([&] { return status() == "recording\n"; }));
    mic->play(buzz(1.0));
    mic->wait_until_played();
    EXPECT_EQ(tessivo("--toggle").exit_status, 0);
    EXPECT_TRUE(app.wait_log("State TRANSCRIBING", 10s)) << app.log();
    ASSERT_TRUE(app.wait_log("State DONE", 60s)) << app.log();

    // Push-to-talk: --start is the press, --stop the release; a second --start
    // while recording changes nothing.
    EXPECT_TRUE(eventually([&] { return status() == "idle\n"; }, 5s)) << status();
    EXPECT_EQ(tessivo("--start").exit_status, 0);
    EXPECT_TRUE(eventually([&] { return occurrences(app.log(), "State RECORDING") == 2; }, 5s)) << app.log();
    EXPECT_EQ(tessivo("--start").exit_status, 0);
    mic->play(buzz(1.0));
    mic->wait_until_played();
    EXPECT_EQ(occurrences(app.log(), "State RECORDING"), 2u) << app.log();
    EXPECT_EQ(tessivo("--stop").exit_status, 0);
    EXPECT_TRUE(eventually([&] { return occurrences(app.log(), "State TRANSCRIBING") == 2; }, 10s)) << app.log();
    EXPECT_TRUE(eventually([&] { return status() == "transcribing\n"; }, 5s)) << status();

    // A second start hands over to the running one and ends.
    r = tessivo("--verbose");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("[INFO] tessivo: Tessivo is already running — showing its card"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Hotkey"), std::string::npos) << r.err;
    EXPECT_TRUE(app.wait_log("Remote command: show")) << app.log();
    EXPECT_EQ(tessivo("--status").exit_status, 0);

    app.interrupt();
    EXPECT_EQ(app.wait_exit(), 0);
    r = tessivo("--toggle");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "tessivo: Tessivo is not running\n");
}

// A history of 100 MB is read behind the card: the card shows and a command
// from outside starts a dictation before the history is in (the log's order
// says so), and that dictation ends up in history.json in front of every old
// entry, each once.
TEST_F(AppEndToEnd, LongHistoryLoadsBehindTheCardAndTheHotkey) {
    const fs::path runtime = _dir.path() / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    auto env = _env;
    env["XDG_RUNTIME_DIR"] = runtime.string();
    auto tessivo = [&](const std::string& arg) { return run_process({built_program("src/app/tessivo"), arg}, env); };

    fs::create_directories(config_file().parent_path());
    write_json(config_file(), {{"demo_mode", true}});
    std::vector<tessivo::TranscriptEntry> old;
    for (int i = 0; i < 10000; ++i) {
        old.push_back({"old transcript " + std::to_string(i) + " " + long_dictation(), tessivo::local_now(), 2, 1.5});
    }
    fs::create_directories(history_file().parent_path());
    tessivo::write_file_atomically(history_file(), tessivo::dump_history(old));
    ASSERT_GT(fs::file_size(history_file()), 100'000'000u);

    TestWindow window;
    RunningProgram app(_dir.path() / "stderr.log", env);
    ASSERT_TRUE(app.wait_log("Hotkey 'ctrl+shift+space' registered")) << app.log();
    ASSERT_TRUE(eventually([&] { return tessivo("--toggle").exit_status == 0; }, 10s)) << app.log();
    ASSERT_TRUE(app.wait_log("State RECORDING")) << app.log();
    bool card_first = false;
    ASSERT_TRUE(eventually(
        [&] {
            const bool shown = widget_geometry(app.pid()).has_value();
            card_first = shown && app.log().find("Loaded 10000 history entries") == std::string::npos;
            return shown;
        },
        10s));
    ASSERT_TRUE(app.wait_log("Loaded 10000 history entries", 60s)) << app.log();
    const std::string log = app.log();
    EXPECT_LT(log.find("State RECORDING"), log.find("Loaded 10000 history entries")) << log;
    EXPECT_TRUE(card_first) << "the card showed only after the history was read";

    const std::string said(tessivo::pipeline::DEMO_SCRIPTS[0]);
    ASSERT_TRUE(app.wait_log("Transcript: " + said, 30s)) << app.log();
    std::vector<tessivo::TranscriptEntry> saved;
    ASSERT_TRUE(eventually(
        [&] {
            try {
                saved = tessivo::read_history(history_file());
            } catch (const std::exception&) {
                return false;
            }
            return !saved.empty() && saved[0].text == said;
        },
        30s));
    ASSERT_EQ(saved.size(), 10000u);
    for (std::size_t i = 1; i < saved.size(); ++i) {
        ASSERT_EQ(saved[i].text, old[i - 1].text) << "entry " << i;
    }
    app.interrupt();
    EXPECT_EQ(app.wait_exit(), 0);
}

namespace {

// The node of `tree` (Sway's layout) that shows a window of process `pid`.
std::optional<nlohmann::json> sway_node_of(const nlohmann::json& tree, pid_t pid, bool floating = false) {
    if (tree.contains("pid") && tree["pid"] == pid) {
        auto node = tree;
        node["is_floating"] = floating;
        return node;
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        if (tree.contains(children)) {
            for (const auto& child : tree[children]) {
                if (auto found = sway_node_of(child, pid, floating || std::string(children) == "floating_nodes")) {
                    return found;
                }
            }
        }
    }
    return std::nullopt;
}

// A Wayland desktop as a user has it: Sway with XWayland, a native Wayland
// application with the keyboard focus, a key bound to `tessivo --toggle`. The
// card is an XWayland window above the application that never takes the
// focus; the dictation is typed, exactly as recognised, into the Wayland window.
TEST_F(AppEndToEnd, OnWaylandTheToggleCommandsDictationIsTypedIntoANativeWindow) {
    const fs::path runtime = _dir.path() / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    auto env = _env;
    env.erase("QT_QPA_PLATFORM"); // the program picks XWayland for its card itself
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["XDG_SESSION_TYPE"] = "wayland";
    env["WAYLAND_DISPLAY"] = sway_wayland_display();
    env["DISPLAY"] = sway_xwayland_display();
    env["XAUTHORITY"] = "";
    auto tessivo = [&](const std::string& arg) { return run_process({built_program("src/app/tessivo"), arg}, env); };

    fs::create_directories(config_file().parent_path());
    write_json(config_file(), {{"demo_mode", false}});
    MicFeeder* mic = MicFeeder::instance();
    ASSERT_NE(mic, nullptr);
    TextTarget target(TargetKind::wayland_qt);
    RunningProgram app(_dir.path() / "stderr.log", env);
    ASSERT_TRUE(app.wait_log("[INFO] tessivo.platform: Wayland session: hotkey grabbed through XWayland, seen only "
                             "while an X11 window has the focus, text typed with the compositor's virtual keyboard "
                             "into every application, long texts pasted through its clipboard"))
        << app.log();
    std::optional<nlohmann::json> card;
    ASSERT_TRUE(eventually(
        [&] {
            card = sway_node_of(nlohmann::json::parse(sway_command({"-t", "get_tree"})), app.pid());
            return card && card->value("visible", false);
        },
        10s))
        << app.log();
    EXPECT_EQ(card->value("shell", ""), "xwayland") << card->dump();
    EXPECT_TRUE(card->value("is_floating", false)) << "floats above the tiled windows: " << card->dump();
    // Shown without taking the focus from the application.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sway_focused_pid(), target.pid());

    // The desktop's key binding runs `tessivo --toggle` twice.
    auto r = tessivo("--toggle");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_TRUE(app.wait_log("State RECORDING")) << app.log();
    mic->play(buzz(1.5));
    mic->wait_until_played();
    EXPECT_EQ(tessivo("--toggle").exit_status, 0);
    ASSERT_TRUE(app.wait_log("State DONE", 60s)) << app.log();
    // The whole transcript as the history keeps it: the log line stops at 80 characters.
    std::string recognised;
    ASSERT_TRUE(eventually(
        [&] {
            const auto text = slurp(history_file());
            const auto history = text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
            if (!history.is_array() || history.empty()) {
                return false;
            }
            recognised = history.back()["text"].get<std::string>();
            return true;
        },
        10s))
        << app.log();
    ASSERT_FALSE(recognised.empty()) << app.log();
    EXPECT_EQ(target.wait_for(recognised), recognised) << app.log();
    EXPECT_EQ(sway_focused_pid(), target.pid());
    app.interrupt();
    EXPECT_EQ(app.wait_exit(), 0);
}

} // namespace
