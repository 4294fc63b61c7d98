// The first-run wizard under the offscreen platform, with the audio system and
// the model download replaced where no device or network can be used.
#include "core/errors.h"
#include "support/temp_home.h"
#include "ui/components/level_meter.h"
#include "ui/components/theme.h"
#include "ui/wizard/first_run_wizard.h"
#include "ui/wizard/model_page.h"

#include <QRadioButton>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

namespace tessivo::ui {
namespace {

using audio::InputDevice;

// A download that waits until the test lets it end.
struct Gate {
    // Guards open and error, which the test writes and the download reads on another thread. The
    // call counter is atomic because it is raised before the lock is taken.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::string error;
    std::atomic<int> calls{0};
    std::string last_key;
    bool honour_cancel = false;
    // Lets a waiting download end, with success when no text is given and with a failure
    // otherwise. The gate stays open afterwards, so a later download in the same test ends without
    // waiting.
    void release(std::string err = "") {
        std::lock_guard lock(m);
        error = std::move(err);
        open = true;
        cv.notify_all();
    }
};

struct WizardFixture {
    std::vector<InputDevice> devices;
    bool list_fails = false;
    // Has to be set before a microphone test is started, because calling an empty std::function
    // throws.
    std::function<audio::MicTestResult(std::optional<int>)> record;
    // Shared with the download function, which keeps its own reference, so a download that
    // outlives the fixture can still use the gate.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::vector<FirstRunResult> results;
    // Filled when the finish step is shown, whereas results is filled when the wizard ends; a test
    // can tell the two moments apart.
    std::vector<FirstRunResult> ready;
    std::set<std::string> cached;
    std::optional<std::filesystem::path> offline;
    std::vector<std::optional<std::filesystem::path>> folders; // answers of the folder dialog, in turn
    // Bytes done and bytes in total, reported once at the start of each download.
    std::pair<std::int64_t, std::int64_t> progress{50, 100};
    HotkeyMode mode = HotkeyMode::toggle;
    // Becomes null if the wizard is deleted on closing, so the tests and the destructor can ask
    // before using it.
    QPointer<FirstRunWizard> wizard;

    WizardFixture() {
        theme::set_mode(ThemeMode::dark);
        // The true in the last field marks device 5 as the default, which shows up as "default" at
        // the end of its label.
        devices = {{3, "USB Mic", "ALSA", 1, 48000, false}, {5, "Built-in", "PulseAudio", 2, 44100, true}};
    }
    void open() {
        FirstRunServices s;
        s.list_input_devices = [this] {
            if (list_fails) {
                throw NoMicrophoneError("audio system unavailable");
            }
            return devices;
        };
        s.record_test_clip = [this](std::optional<int> id, double, const std::function<void(float)>&) {
            return record(id);
        };
        // Gate and progress are captured by value and not through this, because the download runs
        // in the background and may still be running when the fixture is gone.
        s.prepare_model = [gate = gate, progress = progress](const std::string& key,
                                                             const recognition::DownloadProgress& report,
                                                             const recognition::CancelCheck& cancelled) {
            ++gate->calls;
            if (report) {
                report(progress.first, progress.second);
            }
            std::unique_lock lock(gate->m);
            // Cancelling does not wake the condition variable, so the wait ends every 10 ms to ask
            // again. The lock is free during each wait, which is what lets release() open the
            // gate.
            while (!gate->open && !cancelled()) {
                gate->cv.wait_for(lock, std::chrono::milliseconds(10));
            }
            // Cancellation is looked at before the error, so a cancelled download is reported as
            // cancelled even if the gate was opened with an error at the same time.
            if (cancelled()) {
                throw DownloadCancelled("download of " + key + " cancelled");
            }
            if (!gate->error.empty()) {
                // The key is added to the text so that a test can read from the message which
                // model was being fetched.
                throw Error(gate->error + " for " + key);
            }
        };
        s.model_is_cached = [this](const std::string& key) { return cached.count(key) > 0; };
        s.offline_model_dir = offline;
        s.choose_folder = [this](QWidget*) {
            // Each click on the folder button uses up one answer, so a test must supply as many as
            // it makes clicks; front() on an empty list is undefined.
            auto answer = folders.front();
            folders.erase(folders.begin());
            return answer;
        };
        s.on_ready = [this](const FirstRunResult& r) { ready.push_back(r); };
        s.mode = mode;
        wizard = new FirstRunWizard(
            nullptr, [this](const FirstRunResult& r) { results.push_back(r); }, s);
    }
    ~WizardFixture() {
        // The gate opens before the wizard closes, so a waiting download can end and does not
        // linger. The text makes it end as a failure, not as a finished model.
        gate->release("closed");
        if (wizard) {
            wizard->close();
        }
        QApplication::processEvents();
    }
};

TEST(FirstRunWizard, SkipOnWelcomeAndNavigationLabels) {
    WizardFixture f;
    f.open();
    EXPECT_EQ(f.wizard->windowTitle(), "Welcome to Tessivo");
    EXPECT_EQ(f.wizard->size(), QSize(480, 620));
    struct Step {
        int step;
        // Qt reads a single ampersand in a button text as a shortcut mark, so the doubled one
        // appears as one on screen while text() returns both.
        const char* next;
        bool back;
        const char* subtitle;
    };
    const Step steps[] = {
        {0, "Next", false, "Let's check your microphone and choose a local speech model."},
        {1, "Next", true, "Choose a microphone and run a quick local test."},
        {2, "Download && Start", true, "Choose a speech recognition model."},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        EXPECT_EQ(f.wizard->step(), s.step);
        EXPECT_EQ(f.wizard->next_button()->text(), s.next);
        EXPECT_EQ(f.wizard->back_button()->isEnabled(), s.back);
        EXPECT_EQ(f.wizard->subtitle()->text(), s.subtitle);
        // Next is not pressed on the model step, where it would start a download.
        if (s.step < 2) {
            QTest::mouseClick(f.wizard->next_button(), Qt::LeftButton);
        }
    }
    QTest::mouseClick(f.wizard->back_button(), Qt::LeftButton);
    QTest::mouseClick(f.wizard->back_button(), Qt::LeftButton);
    EXPECT_EQ(f.wizard->step(), 0);
    EXPECT_FALSE(f.wizard->back_button()->isEnabled());

    QTest::mouseClick(f.wizard->skip_button(), Qt::LeftButton);
    ASSERT_EQ(f.results.size(), 1u);
    // Skipping at the first step still gives a complete answer: the base model and the system
    // default microphone, shown as no device number and no name.
    EXPECT_EQ(f.results[0], (FirstRunResult{"base", std::nullopt, ""}));
    EXPECT_TRUE(f.wizard.isNull() || !f.wizard->isVisible());
    // Skip also closes the window, and that closing must not report a second result.
    EXPECT_EQ(f.results.size(), 1u);
}

TEST(FirstRunWizard, MicrophoneListLabelsDuplicatesAndFallback) {
    WizardFixture f;
    f.devices.push_back({9, "USB Mic", "ALSA", 1, 48000, false}); // same label as device 3
    f.open();
    f.wizard->go_next();
    // Devices 3 and 9 produce the same label. It is listed once, in the place of the first, and
    // stands for the later device, so the number is 9 and the list has three entries instead of
    // four.
    const std::vector<std::pair<std::string, std::optional<int>>> expected = {
        {"System default microphone", std::nullopt},
        {"USB Mic · ALSA", 9},
        {"Built-in · PulseAudio default", 5},
    };
    EXPECT_EQ(f.wizard->label_map(), expected);
    ASSERT_EQ(f.wizard->mic_combo()->count(), 3);
    f.wizard->mic_combo()->setCurrentIndex(2);
    EXPECT_EQ(f.wizard->selected_device_id(), 5);
    EXPECT_EQ(f.wizard->selected_device_name(), "Built-in");

    // Unplugged: Refresh falls back to the default entry.
    f.devices.pop_back();
    // The two removals take away devices 9 and 5 and leave only device 3. The selected "Built-in"
    // is gone, so the choice has to move.
    f.devices.pop_back();
    f.wizard->refresh_clicked();
    EXPECT_EQ(f.wizard->selected_mic_label(), "System default microphone");
    EXPECT_EQ(f.wizard->mic_combo()->currentText(), "System default microphone");
    EXPECT_EQ(f.wizard->mic_status()->text(), "Microphone list refreshed.");

    // The listing now throws. The wizard must catch this and keep the system default as its only
    // entry.
    f.list_fails = true;
    f.wizard->refresh_clicked();
    EXPECT_EQ(f.wizard->label_map().size(), 1u);
}

TEST(FirstRunWizard, MicrophoneTestOutcomes) {
    struct Case {
        const char* name;
        std::function<audio::MicTestResult(std::optional<int>)> record;
        // The expected filling of the level bar, from 0 to 1. A loud clip reaches the full bar,
        // and a test that throws leaves it empty.
        double level;
        const char* message;
        const char* color;
    };
    const Case cases[] = {
        {"loud",
         [](std::optional<int>) {
             return audio::MicTestResult{true, 0.3f, 0.1f, "Microphone works."};
         },
         1.0, "Microphone works.", "#22c55e"},
        {"quiet",
         [](std::optional<int>) {
             return audio::MicTestResult{false, 0.05f, 0.01f, "Too quiet."};
         },
         0.2, "Too quiet.", "#ef4444"},
        {"no audio system",
         [](std::optional<int>) -> audio::MicTestResult { throw NoMicrophoneError("No audio system available"); }, 0,
         "No audio system available", "#ef4444"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WizardFixture f;
        // Atomic because the recording runs away from the test's own thread. -2 means never called
        // and -1 means the system default, so neither can be mistaken for a device number used
        // here.
        std::atomic<int> seen_device{-2};
        f.record = [&, rec = c.record](std::optional<int> id) {
            seen_device = id.value_or(-1);
            return rec(id);
        };
        f.open();
        f.wizard->go_next();
        // Index 0 is the system default, so index 1 is "USB Mic" and the recording must be asked
        // for device 3.
        f.wizard->mic_combo()->setCurrentIndex(1);
        QTest::mouseClick(f.wizard->test_button(), Qt::LeftButton);
        // The result is handled later by the event loop, so the button is still disabled right
        // after the click. Its being enabled again is the sign that the outcome is on display.
        EXPECT_FALSE(f.wizard->test_button()->isEnabled());
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->test_button()->isEnabled(); }, 3000));
        EXPECT_EQ(f.wizard->test_button()->text(), "Test Microphone");
        EXPECT_EQ(seen_device.load(), 3);
        EXPECT_NEAR(f.wizard->level_bar()->fraction(), c.level, 1e-6);
        EXPECT_EQ(f.wizard->mic_status()->text(), c.message);
        // Green is reserved for a working microphone; a quiet clip and an error both give red.
        EXPECT_TRUE(f.wizard->mic_status()->styleSheet().contains(c.color));
    }

    // A result that arrives after the step was left is dropped.
    WizardFixture late;
    // Holds the recording back until the wizard has moved on, which makes the late arrival certain
    // and not a matter of timing.
    std::atomic<bool> go{false};
    late.record = [&](std::optional<int>) {
        while (!go) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return audio::MicTestResult{true, 1.0f, 1.0f, "late"};
    };
    late.open();
    late.wizard->go_next();
    late.wizard->test_microphone();
    late.wizard->go_next();
    go = true;
    // The recording looks at the flag every 5 ms, so 100 ms leaves time for it to end and for its
    // result to be delivered and dropped.
    QTest::qWait(100);
    EXPECT_EQ(late.wizard->step(), 2);
    EXPECT_NE(late.wizard->mic_status()->text(), "late");
    EXPECT_EQ(late.wizard->level_bar()->fraction(), 0.0);
}

TEST(FirstRunWizard, FailedDownloadContinuesWithTheModelBeingFetched) {
    WizardFixture f;
    // Shifting by 20 turns megabytes into bytes: 10 of 40 MB is 25%, which the bar shows as 250
    // because it counts in thousandths.
    f.progress = {10 << 20, 40 << 20};
    f.open();
    f.wizard->go_next();
    f.wizard->go_next();
    f.wizard->select_model("small");
    QTest::mouseClick(f.wizard->next_button(), Qt::LeftButton);
    // Next, Skip and Back are all locked while the download runs, which leaves Cancel as the
    // button for stopping it.
    EXPECT_FALSE(f.wizard->next_button()->isEnabled());
    EXPECT_FALSE(f.wizard->skip_button()->isEnabled());
    EXPECT_FALSE(f.wizard->back_button()->isEnabled());
    EXPECT_TRUE(f.wizard->progress_bar()->isVisibleTo(f.wizard));
    EXPECT_TRUE(f.wizard->cancel_button()->isVisibleTo(f.wizard));
    // The download reports its size: megabytes, percentage and the bar.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->progress_bar()->value() == 250; }, 2000));
    EXPECT_EQ(f.wizard->progress_text()->text(), "Downloading… 10.0 MB / 40.0 MB (25%)");

    // The choice moves to "tiny" while "small" is being fetched. After a failure the result must
    // still name "small", the model the download was for.
    f.wizard->select_model("tiny"); // rows stay selectable meanwhile
    f.gate->release("hub unreachable");
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->skip_button()->isEnabled(); }, 2000));
    EXPECT_EQ(f.wizard->progress_text()->text(),
              "Download failed: hub unreachable for small\nThe model will download on first use.");
    EXPECT_FALSE(f.wizard->progress_bar()->isVisibleTo(f.wizard));
    // After a failure the skip button takes on the role of going on, and Next and Back stay
    // locked, so the attempt cannot be repeated from here.
    EXPECT_EQ(f.wizard->skip_button()->text(), "Continue anyway");
    EXPECT_FALSE(f.wizard->next_button()->isEnabled());
    EXPECT_FALSE(f.wizard->back_button()->isEnabled());
    QTest::mouseClick(f.wizard->skip_button(), Qt::LeftButton);
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0].model_size, "small");
}

TEST(FirstRunWizard, SuccessfulDownloadMovesToTheFinishStep) {
    WizardFixture f;
    f.open();
    f.wizard->go_next();
    f.wizard->mic_combo()->setCurrentIndex(2);
    f.wizard->go_next();
    f.wizard->select_model("tiny");
    f.wizard->start_download();
    // The choice changes while "tiny" is being fetched. When the download succeeds the choice made
    // last counts, so the summary and the result name "medium", unlike after a failure.
    f.wizard->select_model("medium");
    f.gate->release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->step() == 3; }, 2000));
    EXPECT_EQ(f.wizard->progress_text()->text(), "Model ready.");
    EXPECT_EQ(f.wizard->progress_text()->text(), "Model ready."); // the step changes 800 ms later
    // The step number changes before the page does, so the subtitle still belongs to the model
    // step. That is why the next wait looks at the button text and not at step().
    EXPECT_EQ(f.wizard->subtitle()->text(), "Choose a speech recognition model.");
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->next_button()->text() == "Finish"; }, 2000));
    EXPECT_EQ(f.wizard->summary()->text(), "Model: Medium\nMicrophone: Built-in");

    // Back returns to the model step with the download offered again; Skip stays disabled.
    f.wizard->go_back();
    EXPECT_EQ(f.wizard->step(), 2);
    EXPECT_TRUE(f.wizard->next_button()->isEnabled());
    EXPECT_EQ(f.wizard->next_button()->text(), "Download && Start");
    EXPECT_FALSE(f.wizard->skip_button()->isEnabled());
    f.wizard->go_next(); // second download; finishes at once (the gate is open)
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->next_button()->text() == "Finish"; }, 3000));
    QTest::mouseClick(f.wizard->next_button(), Qt::LeftButton);
    ASSERT_EQ(f.results.size(), 1u);
    // The microphone chosen at the second step, index 2 in the list, is carried through both
    // downloads to the result.
    EXPECT_EQ(f.results[0], (FirstRunResult{"medium", 5, "Built-in"}));
    // Coming back and pressing Next fetched again, although the first download had succeeded.
    EXPECT_EQ(f.gate->calls.load(), 2);
    ASSERT_EQ(f.ready.size(), 2u); // each time the finish step was shown
    EXPECT_EQ(f.ready.back(), (FirstRunResult{"medium", 5, "Built-in"}));
}

// Closing counts as an answer and is reported at once, without waiting for the download, with the
// model selected at that moment.
TEST(FirstRunWizard, ClosingDuringDownloadFinishesAtOnceAndDropsTheOutcome) {
    WizardFixture f;
    f.open();
    f.wizard->go_next();
    f.wizard->go_next();
    f.wizard->start_download();
    f.wizard->close();
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0], (FirstRunResult{"base", std::nullopt, ""}));
    EXPECT_TRUE(f.wizard.isNull() || !f.wizard->isVisible());
    // The download may only end after the wizard has closed, so its outcome must reach neither the
    // window nor the list of results.
    f.gate->release(); // the download ends in the background; nothing is left to update
    QTest::qWait(100);
    EXPECT_EQ(f.results.size(), 1u);
}

// Takes the folder of a real model from the environment. EXPECT is used because ASSERT cannot
// appear in a function that returns a value; when the variable is unset the test fails, and an
// empty path avoids building one from null.
std::filesystem::path test_model() {
    const char* dir = std::getenv("TESSIVO_TEST_MODEL_DIR");
    EXPECT_NE(dir, nullptr);
    return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

TEST(FirstRunWizard, ModelStepOffersEnglishOnlySizesAndWhatIsAlreadyHere) {
    // Nothing cached, no offline model: Base by default, every size offered, English-only ones labelled.
    {
        WizardFixture f;
        f.open();
        f.wizard->go_next();
        f.wizard->go_next();
        std::vector<std::string> keys;
        for (const auto& row : f.wizard->model_rows()) {
            keys.push_back(row.key);
        }
        // The order is part of the check: the four general sizes come first, then the same four
        // for English only.
        EXPECT_EQ(keys, (std::vector<std::string>{"tiny", "base", "small", "medium", "tiny.en", "base.en", "small.en",
                                                  "medium.en"}));
        EXPECT_EQ(f.wizard->selected_model(), "base");
        EXPECT_EQ(f.wizard->model_display_name("small.en"), "Small (English)");
        EXPECT_EQ(f.wizard->model_display_name("small"), "Small");
        EXPECT_EQ(f.wizard->next_button()->text(), "Download && Start");
        // No label at all, and not an empty one, marks a model that still has to be fetched.
        EXPECT_EQ(f.wizard->model_page()->ready_label("base"), nullptr);
    }
    // A cached model is chosen and needs no download.
    {
        WizardFixture f;
        // Set before open() so that the wizard can find the model when it makes its first choice;
        // "tiny.en" then replaces the usual "base".
        f.cached = {"tiny.en"};
        f.open();
        f.wizard->go_next();
        f.wizard->go_next();
        EXPECT_EQ(f.wizard->selected_model(), "tiny.en");
        ASSERT_NE(f.wizard->model_page()->ready_label("tiny.en"), nullptr);
        EXPECT_EQ(f.wizard->model_page()->ready_label("tiny.en")->text(), "Ready");
        EXPECT_EQ(f.wizard->next_button()->text(), "Next");
        // The button text follows the choice: a model that is already here gives "Next", and one
        // that has to be fetched brings back the download text.
        f.wizard->select_model("small");
        EXPECT_EQ(f.wizard->next_button()->text(), "Download && Start");
        // Clicking the row itself tests the way from the radio button to the choice, which
        // select_model does not show.
        f.wizard->model_page()->radio("tiny.en")->click();
        EXPECT_EQ(f.wizard->selected_model(), "tiny.en");
        QTest::mouseClick(f.wizard->next_button(), Qt::LeftButton);
        EXPECT_EQ(f.wizard->step(), 3);
        // Next led straight to the finish step, and the count confirms that no download was
        // started for it.
        EXPECT_EQ(f.gate->calls.load(), 0);
        EXPECT_EQ(f.wizard->summary()->text(), "Model: Tiny (English)\nMicrophone: System default microphone");
    }
    // The model installed for offline use comes first and is chosen when nothing is cached.
    {
        WizardFixture f;
        f.offline = test_model();
        f.open();
        ASSERT_FALSE(f.wizard->model_rows().empty());
        EXPECT_TRUE(f.wizard->model_rows().front().folder);
        // A model in a folder has its path as its key, and the same text arrives in the result as
        // the model size.
        EXPECT_EQ(f.wizard->selected_model(), test_model().string());
        f.wizard->go_next();
        f.wizard->go_next();
        EXPECT_NE(f.wizard->model_page()->ready_label(test_model().string()), nullptr);
        // No download is needed, so this reaches the finish step at once and the click below
        // presses Finish.
        f.wizard->go_next();
        QTest::mouseClick(f.wizard->next_button(), Qt::LeftButton);
        ASSERT_EQ(f.results.size(), 1u);
        EXPECT_EQ(f.results[0].model_size, test_model().string());
        EXPECT_EQ(f.gate->calls.load(), 0);
    }
}

TEST(FirstRunWizard, AModelFolderIsCheckedBeforeItIsOffered) {
    test::TempDir empty;
    WizardFixture f;
    // One answer for each of the three clicks below, in this order: a folder without a model, a
    // cancelled dialog and a real model.
    f.folders = {empty.path(), std::nullopt, test_model()};
    f.open();
    f.wizard->go_next();
    f.wizard->go_next();
    QTest::mouseClick(f.wizard->folder_button(), Qt::LeftButton);
    auto* problem = f.wizard->model_page()->folder_problem();
    EXPECT_TRUE(problem->isVisibleTo(f.wizard));
    EXPECT_EQ(problem->text(), "This folder is not a speech model: config.json, model.bin and vocabulary.json or "
                               "vocabulary.txt are missing.");
    EXPECT_EQ(f.wizard->selected_model(), "base");
    QTest::mouseClick(f.wizard->folder_button(), Qt::LeftButton); // cancelled: nothing changes
    EXPECT_EQ(f.wizard->selected_model(), "base");
    QTest::mouseClick(f.wizard->folder_button(), Qt::LeftButton);
    // The valid folder clears the message of the first attempt; the cancelled dialog in between
    // left the choice as it was.
    EXPECT_FALSE(problem->isVisibleTo(f.wizard));
    EXPECT_EQ(f.wizard->selected_model(), test_model().string());
    // A folder chosen by hand is added at the end of the list, whereas the offline model stands at
    // its start.
    EXPECT_TRUE(f.wizard->model_rows().back().folder);
    EXPECT_EQ(f.wizard->next_button()->text(), "Next");
    ASSERT_NE(f.wizard->model_page()->radio(test_model().string()), nullptr);
    EXPECT_TRUE(f.wizard->model_page()->radio(test_model().string())->isChecked());
}

TEST(FirstRunWizard, CancelStopsTheDownloadAndLeavesTheChoiceOpen) {
    WizardFixture f;
    f.progress = {3 << 20, 145 << 20};
    f.open();
    f.wizard->go_next();
    f.wizard->go_next();
    QTest::mouseClick(f.wizard->next_button(), Qt::LeftButton);
    // 3 of 145 MB is 2.07%. In thousandths that is 20.7, which the bar rounds to 21, while the
    // text shows whole percent.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->progress_bar()->value() == 21; }, 2000));
    EXPECT_EQ(f.wizard->progress_text()->text(), "Downloading… 3.0 MB / 145.0 MB (2%)");
    QTest::mouseClick(f.wizard->cancel_button(), Qt::LeftButton);
    // Cancelling takes effect when the download next asks, here within about 10 ms, so the buttons
    // return a little later and not at the click.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->next_button()->isEnabled(); }, 3000));
    EXPECT_EQ(f.wizard->progress_text()->text(), "Download cancelled. Choose a model, or skip for now.");
    EXPECT_FALSE(f.wizard->cancel_button()->isVisibleTo(f.wizard));
    EXPECT_FALSE(f.wizard->progress_bar()->isVisibleTo(f.wizard));
    EXPECT_TRUE(f.wizard->skip_button()->isEnabled());
    EXPECT_EQ(f.wizard->skip_button()->text(), "Skip for now");
    // Unlike after a failure, Back and Next are free again and the skip button has its usual text,
    // so the user can choose once more. The wizard stays on this step and reports no result.
    EXPECT_TRUE(f.wizard->back_button()->isEnabled());
    EXPECT_EQ(f.wizard->step(), 2);
    EXPECT_TRUE(f.results.empty());
}

TEST(FirstRunWizard, FinishStepNamesTheHotkeyAndShowsTheFirstDictation) {
    struct Case {
        HotkeyMode mode;
        const char* instruction;
    };
    const Case cases[] = {{HotkeyMode::toggle, "Press Ctrl+Shift+Space and say something"},
                          {HotkeyMode::push_to_talk, "Hold Ctrl+Shift+Space and say something"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instruction);
        WizardFixture f;
        // With the base model already here no download comes in between, so three calls of go_next
        // lead straight to the finish step.
        f.cached = {"base"};
        f.mode = c.mode;
        f.open();
        f.wizard->go_next();
        f.wizard->go_next();
        f.wizard->go_next();
        ASSERT_EQ(f.wizard->step(), 3);
        EXPECT_EQ(f.wizard->try_instruction()->text(), c.instruction);
        EXPECT_EQ(f.wizard->try_words()->toPlainText(), "");
        // The hotkey contains the space bar, and in Qt the space bar presses a focused button.
        // Keeping the focus in the text field stops a dictation from pressing Finish.
        EXPECT_EQ(f.wizard->focusWidget(), f.wizard->try_words()) << "typed keys must never press a button";
    }
    WizardFixture f;
    f.cached = {"base"};
    f.open();
    f.wizard->go_next();
    f.wizard->go_next();
    f.wizard->go_next();
    // The ready callback has run although Finish has not been pressed; the result itself follows
    // only after the click at the end.
    ASSERT_EQ(f.ready.size(), 1u);
    EXPECT_EQ(f.ready[0].model_size, "base");
    f.wizard->show_dictation_state(State::recording, "");
    EXPECT_EQ(f.wizard->try_status()->text(), "Listening… Press it again when you are done.");
    f.wizard->show_dictation_state(State::transcribing, "");
    EXPECT_EQ(f.wizard->try_status()->text(), "Recognising…");
    // Idle with a message means that the attempt gave no text, so the message is shown with an
    // invitation to try again added to it.
    f.wizard->show_dictation_state(State::idle, "Nothing detected");
    EXPECT_EQ(f.wizard->try_status()->text(), "Nothing detected — try again.");
    f.wizard->show_transcript("Hello from the first dictation.");
    EXPECT_EQ(f.wizard->try_words()->toPlainText(), "Hello from the first dictation.");
    QTest::mouseClick(f.wizard->next_button(), Qt::LeftButton);
    // Trying out a dictation must not count as an answer, so the click on Finish gives the one and
    // only result.
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0].model_size, "base");
}

} // namespace
} // namespace tessivo::ui
