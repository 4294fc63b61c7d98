// The microphone as a new user meets it, on the real test audio server: the
// names the sound server gives its sources in the wizard and the Microphone
// tab, and the wizard's level meter following the virtual microphone live.
#include "core/audio/input_devices.h"
#include "support/mic_test.h"
#include "support/temp_home.h"
#include "ui/components/level_meter.h"
#include "ui/components/theme.h"
#include "ui/settings/microphone_page.h"
#include "ui/settings/settings_window.h"
#include "ui/wizard/first_run_wizard.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace tessivo::test {
namespace {

using ui::FirstRunResult;
using ui::FirstRunWizard;
using ui::LevelMeter;

// What the fixture's pipe source is called (tests/support/services/pulse).
constexpr const char* SERVER_NAME = "Test Microphone";

// Share of the meter's middle row painted in the accent colour: how full the user sees it.
double shown_fill(LevelMeter& meter) {
    const QImage image = meter.grab().toImage();
    const QColor accent = ui::theme::qcolor(ui::theme::accent());
    int lit = 0;
    const int y = image.height() / 2;
    for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        lit += std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                           std::abs(c.blue() - accent.blue()) <
                       40
                   ? 1
                   : 0;
    }
    return static_cast<double>(lit) / image.width();
}

class Microphone : public MicTest {
protected:
    void SetUp() override {
        MicTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ui::theme::set_mode(ThemeMode::dark);
    }
    void TearDown() override {
        if (_wizard) {
            _wizard->close();
        }
        QApplication::processEvents();
        if (_feeder != nullptr) {
            _feeder->set_background({});
        }
    }

    // A wizard on the real audio system; every model counts as present, so its
    // model step never downloads.
    FirstRunWizard& open_wizard() {
        ui::FirstRunServices services;
        services.model_is_cached = [](const std::string&) { return true; };
        _wizard = new FirstRunWizard(
            nullptr, [this](const FirstRunResult& r) { _results.push_back(r); }, services);
        _wizard->go_next();
        return *_wizard;
    }

    TempHome _home;
    QPointer<FirstRunWizard> _wizard;
    std::vector<FirstRunResult> _results;
};

TEST_F(Microphone, WizardAndTabNameTheMicrophoneAsTheSoundServerDoes) {
    FirstRunWizard& wizard = open_wizard();
    QComboBox* combo = wizard.mic_combo();
    const int described = combo->findText(SERVER_NAME);
    ASSERT_GE(described, 0) << "the server's description is offered";
    EXPECT_GE(combo->findText(QString(SERVER_NAME) + " (default)"), 0);
    for (int i = 0; i < combo->count(); ++i) {
        EXPECT_FALSE(combo->itemText(i).startsWith("pulse")) << combo->itemText(i).toStdString();
    }
    combo->setCurrentIndex(described);
    wizard.go_next();
    wizard.go_next();
    ASSERT_EQ(wizard.step(), 3);
    EXPECT_TRUE(wizard.summary()->text().endsWith(QString("Microphone: ") + SERVER_NAME))
        << wizard.summary()->text().toStdString();
    // What is stored is still PortAudio's name, so every later start finds it.
    EXPECT_EQ(wizard.current_result().microphone_device_name, "pulse");

    // A configuration written before descriptions were shown: its saved
    // number is stale, its name "pulse" still finds the device.
    Config saved;
    saved.microphone_device_id = 999;
    saved.microphone_device_name = "pulse";
    auto live = std::make_shared<SharedConfig>(saved);
    QWidget parent(nullptr, Qt::Window | Qt::FramelessWindowHint);
    ui::settings::SettingsWindow window(&parent, live);
    auto* page = window.page<ui::settings::MicrophonePage>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->device_dropdown()->currentText(), SERVER_NAME);
    EXPECT_EQ(page->detail_label()->text(), QString("Selected: ") + SERVER_NAME);
    EXPECT_EQ(page->status_label()->text(), "Choose a microphone, then run a quick test.");
    EXPECT_EQ(window.config().microphone_device_name, "pulse");
    ASSERT_TRUE(window.config().microphone_device_id.has_value());
    EXPECT_EQ(*window.config().microphone_device_id, audio::resolve_input_device(std::nullopt, "pulse")->id);
}

TEST_F(Microphone, WizardMeterMovesWithTheVoiceAndRestsInSilence) {
    FirstRunWizard& wizard = open_wizard();
    LevelMeter* meter = wizard.level_bar();
    wizard.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
    ASSERT_GE(meter->width(), 100);

    struct Case {
        const char* what;
        double amplitude;
        bool moves;
        const char* message;
    };
    const Case cases[] = {
        {"a tone", 0.5, true, "Microphone is working."},
        {"silence", 0.0, false, "No signal detected. Try speaking closer to the microphone."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _feeder->set_background(c.amplitude > 0 ? sine(440.0, 0.1, c.amplitude) : std::vector<float>{});
        // What the user sees of the meter each frame while the test listens.
        double most_while_listening = 0.0;
        double most_drawn = 0.0;
        QMetaObject::Connection watch = QObject::connect(&meter->frame_timer(), &QTimer::timeout, meter, [&] {
            if (!wizard.test_button()->isEnabled()) {
                most_while_listening = std::max(most_while_listening, meter->fraction());
                if (meter->fraction() > 0.5 && most_drawn < 0.5) {
                    most_drawn = std::max(most_drawn, shown_fill(*meter));
                }
            }
        });
        QTest::mouseClick(wizard.test_button(), Qt::LeftButton);
        EXPECT_EQ(wizard.test_button()->text(), "Listening...");
        EXPECT_TRUE(meter->running());
        ASSERT_TRUE(QTest::qWaitFor([&] { return wizard.test_button()->isEnabled(); }, 15000));
        QObject::disconnect(watch);
        EXPECT_EQ(wizard.mic_status()->text(), c.message);
        EXPECT_FALSE(meter->running());
        if (c.moves) {
            EXPECT_GT(most_while_listening, 0.9) << "the meter follows the tone before the result is in";
            EXPECT_GT(most_drawn, 0.5) << "and the bar is drawn that full";
            EXPECT_DOUBLE_EQ(meter->fraction(), 1.0); // afterwards: the test's peak
        } else {
            EXPECT_EQ(most_while_listening, 0.0);
            EXPECT_EQ(meter->fraction(), 0.0);
            EXPECT_LT(shown_fill(*meter), 0.05);
        }
    }
}

} // namespace
} // namespace tessivo::test
