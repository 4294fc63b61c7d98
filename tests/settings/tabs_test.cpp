// The Microphone, Model, Cleanup, Dictionary, History, Stats and About tabs
// against the real stores and loopback stand-ins for their peers.
#include "core/errors.h"
#include "core/file_io.h"
#include "core/recognition/transcriber.h"
#include "settings_fixture.h"
#include "support/hub_stand_in.h"
#include "support/log_capture.h"
#include "support/test_models.h"
#include "ui/settings/about_page.h"
#include "ui/settings/cleanup_page.h"
#include "ui/settings/dictionary_page.h"
#include "ui/settings/history_page.h"
#include "ui/settings/microphone_page.h"
#include "ui/settings/model_page.h"
#include "ui/settings/stats_page.h"

#include <QScrollArea>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace tessivo::test {
namespace {

using namespace ui::settings;

// The defaults keep the tables short: device(4, "Headset") is a non-default ALSA device, listed as
// "Headset · ALSA".
audio::InputDevice device(int id, std::string name, std::string hostapi = "ALSA", bool is_default = false) {
    return {id, std::move(name), std::move(hostapi), 1, 16000.0, is_default};
}

// An id is not enough to find a saved device, since devices can be renumbered: in the first case
// id 3 is gone and "USB Mic" is found by name at id 5.
TEST_F(SettingsFixture, MicrophoneHealing) {
    // listing_fails makes both the listing and the lookup of the saved device throw. An id_after
    // of nullopt with an empty name_after stands for the system default.
    struct Case {
        const char* name;
        std::optional<std::int64_t> saved_id;
        std::string saved_name;
        std::vector<audio::InputDevice> listed;
        bool listing_fails;
        std::string shown, status;
        std::optional<std::int64_t> id_after;
        std::string name_after;
    };
    const std::string not_found = "Saved microphone was not found. Using the system default microphone.";
    // A failed listing has two outcomes: with a device saved the page reports it as not found,
    // with nothing saved it shows the error's own text.
    const std::vector<Case> cases{
        {"renumbered device found by name",
         3,
         "USB Mic",
         {device(0, "Built-in", "", true), device(5, "USB Mic", "MME")},
         false,
         "USB Mic · MME",
         "Choose a microphone, then run a quick test.",
         5,
         "USB Mic"},
        {"unplugged",
         3,
         "USB Mic",
         {device(0, "Built-in")},
         false,
         SYSTEM_DEFAULT_MICROPHONE,
         not_found,
         std::nullopt,
         ""},
        {"no devices",
         std::nullopt,
         "",
         {},
         false,
         SYSTEM_DEFAULT_MICROPHONE,
         "No input devices found.",
         std::nullopt,
         ""},
        {"listing fails while a device is saved",
         1,
         "USB Mic",
         {},
         true,
         SYSTEM_DEFAULT_MICROPHONE,
         not_found,
         std::nullopt,
         ""},
        {"listing fails without a saved device",
         std::nullopt,
         "",
         {},
         true,
         SYSTEM_DEFAULT_MICROPHONE,
         "Could not read microphone devices: audio system gone",
         std::nullopt,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _devices = c.listed;
        _services.list_input_devices = [&c]() -> std::vector<audio::InputDevice> {
            if (c.listing_fails) {
                throw NoMicrophoneError("audio system gone");
            }
            return c.listed;
        };
        // Nothing in the loop puts the resolver back, so a throwing one stays for later
        // iterations. The failing cases therefore stand last; a case that should resolve normally
        // belongs before them.
        if (c.listing_fails) {
            _services.resolve_input_device = [](std::optional<int>,
                                                const std::string&) -> std::optional<audio::InputDevice> {
                throw NoMicrophoneError("audio system gone");
            };
        }
        // Must come before open(), because the page looks up the saved device while it is being
        // built.
        _live_config->update([&](Config& cfg) {
            cfg.microphone_device_id = c.saved_id;
            cfg.microphone_device_name = c.saved_name;
        });
        open();
        auto& mic = page<MicrophonePage>();
        EXPECT_EQ(mic.device_dropdown()->currentText().toStdString(), c.shown);
        EXPECT_EQ(mic.status_label()->text().toStdString(), c.status);
        // The window's config already holds the corrected choice although nothing was saved: in
        // the unplugged case id 3 and "USB Mic" have become nullopt and "".
        EXPECT_EQ(_window->config().microphone_device_id, c.id_after);
        EXPECT_EQ(_window->config().microphone_device_name, c.name_after);
        EXPECT_EQ(mic.detail_label()->text().toStdString(), "Selected: " + c.shown);
        EXPECT_TRUE(_saves.empty()); // healing while building does not save
    }
}

TEST_F(SettingsFixture, MicrophoneChoiceAndTest) {
    _devices = {device(2, "USB Mic", "MME", true), device(4, "Headset")};
    open();
    auto& mic = page<MicrophonePage>();
    // Two devices plus the system default entry at index 0. The device flagged as default only
    // gets a suffix; it remains an entry of its own.
    EXPECT_EQ(mic.device_dropdown()->count(), 3);
    EXPECT_EQ(mic.device_dropdown()->itemText(1), "USB Mic · MME default");
    EXPECT_EQ(mic.device_dropdown()->itemText(2), "Headset · ALSA");
    // The label carries the host API, but the save holds the bare name, which is what a later
    // lookup by name compares.
    mic.device_dropdown()->choose("Headset · ALSA");
    ASSERT_EQ(_saves.size(), 1U);
    EXPECT_EQ(_saves.back().microphone_device_id, 4);
    EXPECT_EQ(_saves.back().microphone_device_name, "Headset");
    // Clearing the name along with the id leaves nothing for a later lookup to match.
    mic.device_dropdown()->choose(SYSTEM_DEFAULT_MICROPHONE);
    EXPECT_EQ(_saves.back().microphone_device_id, std::nullopt);
    EXPECT_EQ(_saves.back().microphone_device_name, "");

    // bar is the expected fill of the level bar. The rows fit four times the peak, capped at 1:
    // 0.1 gives 0.4, while 0.3 would give 1.2 and shows 1.0. In the throwing row the message comes
    // from the exception and the numbers read zero.
    struct Case {
        audio::MicTestResult result;
        bool throws;
        double bar;
        std::string colour, detail;
    };
    const std::vector<Case> cases{
        {{true, 0.1f, 0.02f, "Microphone is working."},
         false,
         0.4,
         "#22c55e",
         "Last test: Microphone is working. (peak 0.100, rms 0.020)"},
        {{true, 0.3f, 0.057f, "Microphone is working."},
         false,
         1.0,
         "#22c55e",
         "Last test: Microphone is working. (peak 0.300, rms 0.057)"},
        {{false, 0.001f, 0.0f, "No signal detected."},
         false,
         0.004,
         "#ef4444",
         "Last test: No signal detected. (peak 0.001, rms 0.000)"},
        {{}, true, 0.0, "#ef4444", "Last test: PortAudio is not available (peak 0.000, rms 0.000)"},
    };
    for (const auto& c : cases) {
        // -1 is neither a listed id nor nullopt, so the check for 4 fails both when the recorder
        // never ran and when it was handed the system default.
        std::optional<int> used = -1;
        _services.record_test_clip = [&](std::optional<int> id, double seconds,
                                         const std::function<void(float)>& level) {
            used = id;
            level(c.result.peak_level);
            EXPECT_EQ(seconds, 2.0);
            if (c.throws) {
                throw NoMicrophoneError("PortAudio is not available");
            }
            return c.result;
        };
        _saves.clear();
        open();
        // this-> is needed: the local name page is already in scope in its own initializer and
        // hides the fixture's member template.
        auto& page = this->page<MicrophonePage>();
        page.device_dropdown()->choose("Headset · ALSA");
        page.test_button()->click();
        // Checked between the click and the wait, while the clip still counts as running. The
        // result is read only once the button is enabled again.
        EXPECT_FALSE(page.test_button()->isEnabled());
        EXPECT_EQ(page.test_button()->text(), "Listening...");
        ASSERT_TRUE(wait_for([&] { return page.test_button()->isEnabled(); }));
        EXPECT_EQ(used, 4);
        EXPECT_EQ(page.test_button()->text(), "Test Microphone");
        EXPECT_NEAR(page.level_bar()->fraction(), c.bar, 0.001);
        EXPECT_EQ(page.status_label()->colour("text"), c.colour);
        EXPECT_TRUE(page.detail_label()->text().endsWith(QString::fromStdString(c.detail)))
            << page.detail_label()->text().toStdString();
    }
}

TEST_F(SettingsFixture, ModelTabSavesItsFieldsAndShowsTheCache) {
    _cached = {"base", "small"};
    _live_config->update([](Config& c) { c.language = "pt"; });
    open();
    auto& model = page<ModelPage>();
    // A row has either an installed status or a Download button, never both; the lookup for the
    // absent one returns null.
    for (const char* name : {"tiny", "base", "small", "medium", "large-v3"}) {
        const bool in_cache = _cached.count(name) > 0;
        EXPECT_EQ(model.row_status(name) != nullptr, in_cache) << name;
        EXPECT_EQ(model.download_button(name) != nullptr, !in_cache) << name;
    }
    EXPECT_EQ(model.language_dropdown()->currentText(), "Auto-detect"); // "pt" is not offered
    EXPECT_EQ(model.gpu_frame(), nullptr);                              // not a packaged build

    // The first change also settles the language: "pt" has no entry in the dropdown, so the save
    // carries nullopt, matching the Auto-detect on display.
    model.model_radio("medium")->click();
    EXPECT_EQ(_saves.back().model_size, "medium");
    EXPECT_EQ(_saves.back().language, std::nullopt);
    model.language_dropdown()->choose("Japanese");
    EXPECT_EQ(_saves.back().language, "ja");
    model.device_dropdown()->choose("cuda");
    EXPECT_EQ(_saves.back().device.value(), ComputeDevice::cuda);
    model.translate_switch()->click();
    EXPECT_TRUE(_saves.back().translate_to_english);
    model.language_dropdown()->choose("Auto-detect");
    EXPECT_EQ(_saves.back().language, std::nullopt);
}

TEST_F(SettingsFixture, ModelDownloadFromTheHubMarksTheRowInstalled) {
    HubStandIn hub("Systran/faster-whisper-medium", model_dir());
    const auto cache_dir = _home.path() / "hub";
    // Moves the hub cache into the fixture's home for this scope, so a model already on the
    // machine cannot make a row look installed and the download leaves nothing behind there.
    ScopedEnv cache("HUGGINGFACE_HUB_CACHE", cache_dir.string());
    // Asks the disk instead of the fixture's _cached set, so the rows reflect what the download
    // really left.
    _services.model_is_cached = [](const std::string& size) { return tessivo::model_is_cached(size); };
    const std::string endpoint = hub.endpoint();
    // Downloads through the real Transcriber: load() fetches what is not cached, reports through
    // the two callbacks and throws on failure. The endpoint is copied, so the callback does not
    // depend on hub's own string.
    _services.download_model = [endpoint](const std::string& size, const recognition::DownloadProgress& progress,
                                          const recognition::CancelCheck& cancelled) {
        TranscriberOptions options;
        options.hub_endpoint = endpoint;
        options.on_download_progress = progress;
        options.download_cancelled = cancelled;
        Transcriber(size, ComputeDevice::cpu, options).load();
    };
    open();
    auto& model = page<ModelPage>();
    ASSERT_NE(model.download_button("medium"), nullptr);
    ASSERT_NE(model.download_button("tiny"), nullptr);
    model.download_button("medium")->click();
    EXPECT_NE(model.cancel_button("medium"), nullptr); // while it runs the row offers Cancel
    ASSERT_TRUE(wait_for([&] { return model.row_status("medium") != nullptr; }, 60000));
    // The row tells the truth: a complete snapshot that loads without the hub.
    EXPECT_TRUE(tessivo::model_is_cached("medium"));
    TranscriberOptions offline;
    // Nothing is expected to answer on this port, so load() succeeds only if it needs no request.
    offline.hub_endpoint = "http://127.0.0.1:9";
    EXPECT_NO_THROW(Transcriber("medium", ComputeDevice::cpu, offline).load());

    // A model the hub does not have: the tab says so, the row offers Download again,
    // and nothing of the attempt counts as downloaded, now or at the next start.
    LogCapture logs;
    model.download_button("tiny")->click();
    ASSERT_TRUE(wait_for([&] { return model.download_error("tiny") != nullptr; }));
    EXPECT_FALSE(model.download_error("tiny")->isHidden());
    EXPECT_TRUE(model.download_error("tiny")->text().startsWith(
        "Download of tiny failed: Model repository Systran/faster-whisper-tiny was not found"))
        << model.download_error("tiny")->text().toStdString();
    EXPECT_EQ(model.row_status("tiny"), nullptr);
    EXPECT_NE(model.download_button("tiny"), nullptr);
    EXPECT_FALSE(tessivo::model_is_cached("tiny"));
    // The disk is checked as well as the row: not even the repository's folder may remain from the
    // failed attempt.
    EXPECT_FALSE(std::filesystem::exists(cache_dir / "models--Systran--faster-whisper-tiny"));
    EXPECT_TRUE(logs.contains("[WARNING] tessivo.settings: Model download failed for tiny: ")) << logs.text();
    // A new window reads the cache afresh, as the next start would. The page is fetched again
    // because model belongs to the previous window.
    open();
    EXPECT_EQ(page<ModelPage>().row_status("tiny"), nullptr);
    EXPECT_NE(page<ModelPage>().row_status("medium"), nullptr);
}

TEST_F(SettingsFixture, ModelDownloadShowsProgressSurvivesARebuildAndCancels) {
    // Runs until Cancel is pressed, so the test decides how long the download lasts. The byte
    // counts 10 << 20 and 40 << 20 appear as 10.0 MB of 40.0 MB, or 25%. Throwing
    // DownloadCancelled is what tells the tab that this end is not a failure.
    _services.download_model = [](const std::string& size, const recognition::DownloadProgress& progress,
                                  const recognition::CancelCheck& cancelled) {
        progress(10 << 20, 40 << 20);
        while (!cancelled()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        throw DownloadCancelled("download of " + size + " cancelled");
    };
    open();
    // A pointer rather than a reference, because refresh_theme() replaces the page and the new one
    // has to be fetched.
    auto* model = &page<ModelPage>();
    model->download_button("base.en")->click();
    ASSERT_TRUE(wait_for([&] {
        return model->progress_label("base.en") &&
               model->progress_label("base.en")->text() == "base.en: Downloading… 10.0 MB / 40.0 MB (25%)";
    }));
    // A theme change rebuilds the window: the download is still shown, with its Cancel.
    _window->refresh_theme();
    model = &page<ModelPage>();
    ASSERT_NE(model->progress_label("base.en"), nullptr);
    EXPECT_EQ(model->progress_label("base.en")->text(), "base.en: Downloading… 10.0 MB / 40.0 MB (25%)");
    ASSERT_NE(model->cancel_button("base.en"), nullptr);
    model->cancel_button("base.en")->click();
    // Cancel is only a request: the download notices it at its next poll, about 5 ms later, so the
    // row needs a wait.
    ASSERT_TRUE(wait_for([&] { return model->download_button("base.en") != nullptr; }));
    EXPECT_EQ(model->progress_label("base.en"), nullptr);
    EXPECT_EQ(model->download_error("base.en"), nullptr); // a cancel is not a failure
}

TEST_F(SettingsFixture, AnUnreachableHubIsExplainedInTheTab) {
    // The tab rewords this error: the label keeps the size and the hub's address, and the
    // technical text ending in "refused" goes to the tooltip.
    _services.download_model = [](const std::string&, const recognition::DownloadProgress&,
                                  const recognition::CancelCheck&) {
        throw Error("Could not reach the model hub at http://127.0.0.1:9: GET http://127.0.0.1:9/api/x: refused");
    };
    open();
    auto& model = page<ModelPage>();
    model.download_button("small")->click();
    ASSERT_TRUE(wait_for([&] { return model.download_error("small") != nullptr; }));
    EXPECT_EQ(model.download_error("small")->text(), "Download of small failed: the model hub (http://127.0.0.1:9) "
                                                     "cannot be reached. To work offline, use a model folder.");
    EXPECT_TRUE(model.download_error("small")->toolTip().endsWith("refused"));
    // Retrying starts a new download and clears the message.
    model.download_button("small")->click();
    // Has to be checked before waiting, because the stub fails again and brings the message back.
    EXPECT_EQ(model.download_error("small"), nullptr);
    ASSERT_TRUE(wait_for([&] { return model.download_error("small") != nullptr; }));
}

// A model folder is listed after the hub sizes, below the list's fold: the
// tab opens with it in view.
TEST_F(SettingsFixture, ModelTabOpensWithTheChosenModelInView) {
    _live_config->update([&](Config& c) { c.model_size = model_dir().string(); });
    auto& window = open();
    window.show();
    window.tabs()->button("Model")->click();
    auto& model = page<ModelPage>();
    Radio* chosen = model.model_radio(model_dir().string());
    ASSERT_TRUE(chosen->isChecked());
    // Tells whether a widget lies entirely inside the viewport of its nearest enclosing scroll
    // area. Pending events are handled first so that layout and scrolling have taken effect. The
    // widget's rectangle is then mapped to viewport coordinates; one that is partly cut off, or
    // has no scroll area above it, counts as not in view.
    auto in_view = [&](QWidget* w) {
        QApplication::processEvents();
        QScrollArea* area = nullptr;
        for (QWidget* up = w->parentWidget(); up != nullptr && area == nullptr; up = up->parentWidget()) {
            area = qobject_cast<QScrollArea*>(up);
        }
        if (area == nullptr) {
            return false;
        }
        const QRect shown(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
        return area->viewport()->rect().contains(shown);
    };
    EXPECT_TRUE(wait_for([&] { return in_view(chosen); }, 2000)) << "the chosen model is visible";
    // Without this the check above would also pass if the whole list fitted on screen.
    EXPECT_FALSE(in_view(model.model_radio("tiny"))) << "the list was scrolled to it";
}

TEST_F(SettingsFixture, EnglishOnlySizesAndAModelFolderAreOffered) {
    test::TempDir not_a_model;
    // The folder picker's answers in order: a folder without a model, a cancelled dialog, a real
    // model. Each call removes one, and front() needs one to be left, so another click on the
    // folder button needs another entry.
    std::vector<std::optional<std::filesystem::path>> answers{not_a_model.path(), std::nullopt, model_dir()};
    _services.choose_folder = [&](QWidget*, const QString&) {
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    };
    open();
    auto& model = page<ModelPage>();
    for (const char* size : {"tiny.en", "base.en", "small.en", "medium.en"}) {
        ASSERT_NE(model.download_button(size), nullptr) << size;
    }
    model.model_radio("small.en")->click();
    EXPECT_EQ(_saves.back().model_size, "small.en");

    const auto before = _saves.size();
    model.folder_button()->click();
    EXPECT_FALSE(model.folder_problem()->isHidden());
    EXPECT_EQ(model.folder_problem()->text(),
              "This folder is not a speech model: config.json, model.bin and vocabulary.json or vocabulary.txt are "
              "missing.");
    EXPECT_EQ(_saves.size(), before) << "a folder that is not a model is refused";
    page<ModelPage>().folder_button()->click(); // cancelled
    EXPECT_EQ(_saves.size(), before);
    page<ModelPage>().folder_button()->click();
    ASSERT_GT(_saves.size(), before);
    EXPECT_EQ(_saves.back().model_size, model_dir().string());
    // Accepting a folder rebuilds the page with a row for it, so the checks use the newly fetched
    // page and not model.
    auto& rebuilt = page<ModelPage>();
    EXPECT_TRUE(rebuilt.folder_problem()->isHidden());
    ASSERT_NE(rebuilt.row_status(model_dir().string()), nullptr);
    EXPECT_TRUE(rebuilt.model_radio(model_dir().string())->isChecked());
    // A hub size can be chosen again.
    rebuilt.model_radio("base")->click();
    EXPECT_EQ(_saves.back().model_size, "base");
}

} // namespace
} // namespace tessivo::test
