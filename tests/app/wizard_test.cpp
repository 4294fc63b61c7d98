// The first-run wizard under the offscreen platform, with the audio system and
// the model download replaced where no device or network can be used.
#include "core/errors.h"
#include "ui/components/theme.h"
#include "ui/wizard/first_run_wizard.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tessivo::ui {
namespace {

using audio::InputDevice;

// A download that waits until the test lets it end.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::string error;
    std::atomic<int> calls{0};
    std::string last_key;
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
    std::function<audio::MicTestResult(std::optional<int>)> record;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::vector<FirstRunResult> results;
    QPointer<FirstRunWizard> wizard;

    WizardFixture() {
        theme::set_mode("dark");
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
        s.record_test_clip = [this](std::optional<int> id, double) { return record(id); };
        s.prepare_model = [gate = gate](const std::string& key, const recognition::DownloadProgress& progress) {
            ++gate->calls;
            if (progress) {
                progress(50, 100);
            }
            std::unique_lock lock(gate->m);
            gate->cv.wait(lock, [&] { return gate->open; });
            if (!gate->error.empty()) {
                throw Error(gate->error + " for " + key);
            }
        };
        wizard = new FirstRunWizard(
            nullptr, [this](const FirstRunResult& r) { results.push_back(r); }, s);
    }
    ~WizardFixture() {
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
        const char* next;
        bool back;
        const char* subtitle;
    };
    const Step steps[] = {
        {0, "Next", false, "Let's check your microphone and choose a local speech model."},
        {1, "Next", true, "Choose a microphone and run a quick local test."},
        {2, "Download & Start", true, "Choose a speech recognition model."},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        EXPECT_EQ(f.wizard->step(), s.step);
        EXPECT_EQ(f.wizard->next_button()->text(), s.next);
        EXPECT_EQ(f.wizard->back_button()->isEnabled(), s.back);
        EXPECT_EQ(f.wizard->subtitle()->text(), s.subtitle);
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
    EXPECT_EQ(f.results[0], (FirstRunResult{"base", std::nullopt, ""}));
    EXPECT_TRUE(f.wizard.isNull() || !f.wizard->isVisible());
    EXPECT_EQ(f.results.size(), 1u);
}

TEST(FirstRunWizard, MicrophoneListLabelsDuplicatesAndFallback) {
    WizardFixture f;
    f.devices.push_back({9, "USB Mic", "ALSA", 1, 48000, false}); // same label as device 3
    f.open();
    f.wizard->_go_next();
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
    f.devices.pop_back();
    f.wizard->_refresh_clicked();
    EXPECT_EQ(f.wizard->selected_mic_label(), "System default microphone");
    EXPECT_EQ(f.wizard->mic_combo()->currentText(), "System default microphone");
    EXPECT_EQ(f.wizard->mic_status()->text(), "Microphone list refreshed.");

    f.list_fails = true;
    f.wizard->_refresh_clicked();
    EXPECT_EQ(f.wizard->label_map().size(), 1u);
}

TEST(FirstRunWizard, MicrophoneTestOutcomes) {
    struct Case {
        const char* name;
        std::function<audio::MicTestResult(std::optional<int>)> record;
        int level;
        const char* message;
        const char* color;
    };
    const Case cases[] = {
        {"loud",
         [](std::optional<int>) {
             return audio::MicTestResult{true, 0.3f, 0.1f, "Microphone works."};
         },
         1000, "Microphone works.", "#22c55e"},
        {"quiet",
         [](std::optional<int>) {
             return audio::MicTestResult{false, 0.05f, 0.01f, "Too quiet."};
         },
         200, "Too quiet.", "#ef4444"},
        {"no audio system",
         [](std::optional<int>) -> audio::MicTestResult { throw NoMicrophoneError("No audio system available"); }, 0,
         "No audio system available", "#ef4444"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WizardFixture f;
        std::atomic<int> seen_device{-2};
        f.record = [&, rec = c.record](std::optional<int> id) {
            seen_device = id.value_or(-1);
            return rec(id);
        };
        f.open();
        f.wizard->_go_next();
        f.wizard->mic_combo()->setCurrentIndex(1);
        QTest::mouseClick(f.wizard->test_button(), Qt::LeftButton);
        EXPECT_FALSE(f.wizard->test_button()->isEnabled());
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->test_button()->isEnabled(); }, 3000));
        EXPECT_EQ(f.wizard->test_button()->text(), "Test Microphone");
        EXPECT_EQ(seen_device.load(), 3);
        EXPECT_EQ(f.wizard->level_bar()->value(), c.level);
        EXPECT_EQ(f.wizard->mic_status()->text(), c.message);
        EXPECT_TRUE(f.wizard->mic_status()->styleSheet().contains(c.color));
    }

    // A result that arrives after the step is gone is dropped.
    WizardFixture late;
    std::atomic<bool> go{false};
    late.record = [&](std::optional<int>) {
        while (!go) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return audio::MicTestResult{true, 1.0f, 1.0f, "late"};
    };
    late.open();
    late.wizard->_go_next();
    late.wizard->_test_microphone();
    late.wizard->_go_next();
    go = true;
    QTest::qWait(100);
    EXPECT_EQ(late.wizard->step(), 2);
    EXPECT_EQ(late.wizard->test_button(), nullptr);
}

TEST(FirstRunWizard, FailedDownloadContinuesWithTheModelBeingFetched) {
    WizardFixture f;
    f.open();
    f.wizard->_go_next();
    f.wizard->_go_next();
    f.wizard->select_model("small");
    QTest::mouseClick(f.wizard->next_button(), Qt::LeftButton);
    EXPECT_FALSE(f.wizard->next_button()->isEnabled());
    EXPECT_FALSE(f.wizard->skip_button()->isEnabled());
    EXPECT_FALSE(f.wizard->back_button()->isEnabled());
    EXPECT_EQ(f.wizard->progress_text()->text(), "Downloading small model. This takes about a minute...");
    EXPECT_TRUE(f.wizard->progress_bar()->isVisibleTo(f.wizard));
    // The download reports its size: the bar shows real progress.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->progress_bar()->maximum() == 1000; }, 2000));
    EXPECT_EQ(f.wizard->progress_bar()->value(), 500);

    f.wizard->select_model("tiny"); // rows stay selectable meanwhile
    f.gate->release("hub unreachable");
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->skip_button()->isEnabled(); }, 2000));
    EXPECT_EQ(f.wizard->progress_text()->text(),
              "Download failed: hub unreachable for small\nThe model will download on first use.");
    EXPECT_FALSE(f.wizard->progress_bar()->isVisibleTo(f.wizard));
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
    f.wizard->_go_next();
    f.wizard->mic_combo()->setCurrentIndex(2);
    f.wizard->_go_next();
    f.wizard->select_model("tiny");
    f.wizard->_start_download();
    f.wizard->select_model("medium");
    f.gate->release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->step() == 3; }, 2000));
    EXPECT_EQ(f.wizard->progress_text()->text(), "Model ready.");
    EXPECT_EQ(f.wizard->next_button()->text(), "Download & Start"); // the step changes 800 ms later
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->next_button()->text() == "Finish"; }, 2000));
    EXPECT_EQ(f.wizard->summary()->text(), "Model: medium\nMicrophone: Built-in");

    // Back returns to the model step with the download offered again; Skip stays disabled.
    f.wizard->_go_back();
    EXPECT_EQ(f.wizard->step(), 2);
    EXPECT_TRUE(f.wizard->next_button()->isEnabled());
    EXPECT_EQ(f.wizard->next_button()->text(), "Download & Start");
    EXPECT_FALSE(f.wizard->skip_button()->isEnabled());
    f.wizard->_go_next(); // second download; finishes at once (the gate is open)
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.wizard->next_button()->text() == "Finish"; }, 3000));
    QTest::mouseClick(f.wizard->next_button(), Qt::LeftButton);
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0], (FirstRunResult{"medium", 5, "Built-in"}));
    EXPECT_EQ(f.gate->calls.load(), 2);
}

TEST(FirstRunWizard, ClosingDuringDownloadFinishesAtOnceAndDropsTheOutcome) {
    WizardFixture f;
    f.open();
    f.wizard->_go_next();
    f.wizard->_go_next();
    f.wizard->_start_download();
    f.wizard->close();
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0], (FirstRunResult{"base", std::nullopt, ""}));
    EXPECT_TRUE(f.wizard.isNull() || !f.wizard->isVisible());
    f.gate->release(); // the download ends in the background; nothing is left to update
    QTest::qWait(100);
    EXPECT_EQ(f.results.size(), 1u);
}

} // namespace
} // namespace tessivo::ui
