// Device functions and the recorder on a machine without a usable audio
// system. The environment chooses the situation (TESSIVO_TEST_AUDIO_ABSENCE):
// "no_devices": PortAudio starts but finds no microphone;
// "no_audio_system": PortAudio itself cannot start.
#include "core/audio/input_devices.h"
#include "core/audio/recorder.h"

#include "audio/stderr_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace tessivo::audio {
namespace {

// An unset variable and an empty one both give "", and SetUp skips the tests on that, so a run
// without the prepared environment is not counted as a failure.
std::string absence() {
    const char* value = std::getenv("TESSIVO_TEST_AUDIO_ABSENCE");
    return value != nullptr ? value : "";
}

class NoAudio : public ::testing::Test {
protected:
    void SetUp() override {
        if (absence().empty()) {
            GTEST_SKIP() << "run through ctest, which sets up the missing audio system";
        }
        // This situation can't be forced on a machine with real sound cards, so one that lists
        // devices is skipped. A NoMicrophoneError is swallowed here so that the test body still
        // runs and judges that failure itself.
        if (absence() == "no_devices") {
            try {
                if (!list_input_devices().empty()) {
                    GTEST_SKIP() << "this machine has sound cards";
                }
            } catch (const NoMicrophoneError&) {
            }
        }
    }
};

// Runs `call` and returns the NoMicrophoneError's message ("" when none was raised).
std::string no_microphone_message(const std::function<void()>& call) {
    // Only NoMicrophoneError is turned into text; another exception type escapes and fails the
    // test. The "" of a call that raised nothing contains none of the expected parts, so a missing
    // error fails too.
    try {
        call();
    } catch (const NoMicrophoneError& e) {
        return e.what();
    }
    return "";
}

TEST_F(NoAudio, DeviceFunctionsReportTheMissingMicrophone) {
    if (absence() == "no_audio_system") {
        const std::function<void()> calls[] = {
            [] { list_input_devices(); },
            [] { get_default_input_device(); },
            [] { resolve_input_device(0, "default"); },
            [] { validate_input_device(std::nullopt); },
            [] { record_test_clip(std::nullopt, 0.1); },
        };
        for (const auto& call : calls) {
            const std::string message = no_microphone_message(call);
            EXPECT_NE(message.find("Error initialising PortAudio"), std::string::npos) << "'" << message << "'";
        }
        return;
    }
    const std::string chatter = test::stderr_of([] {
        EXPECT_TRUE(list_input_devices().empty());
        EXPECT_FALSE(get_default_input_device().has_value());
        EXPECT_FALSE(resolve_input_device(0, "default").has_value());
        // Without devices, an absent id and id 0 must give the same plain answer, in a returned
        // result and not as an exception.
        for (std::optional<int> id : {std::optional<int>(), std::optional<int>(0)}) {
            EXPECT_EQ(validate_input_device(id), std::make_pair(false, std::string("No input devices found.")));
            const MicTestResult clip = record_test_clip(id, 0.1);
            EXPECT_FALSE(clip.ok);
            EXPECT_EQ(clip.peak_level, 0.0f);
            EXPECT_EQ(clip.rms_level, 0.0f);
            EXPECT_EQ(clip.message, "No input devices found.");
        }
    });
    EXPECT_EQ(chatter, "") << "audio back-end probing must stay off standard error";
}

TEST_F(NoAudio, StopRaisesTheFailedCapture) {
    struct Case {
        std::optional<int> device;
        std::string message_part;
    };
    // When PortAudio can't start, both ids fail with the same message. When it starts without
    // devices they differ: an absent id fails while looking for a default, id 0 as an invalid
    // device.
    const std::vector<Case> cases =
        absence() == "no_audio_system"
            ? std::vector<Case>{{std::nullopt, "Error initialising PortAudio"}, {0, "Error initialising PortAudio"}}
            : std::vector<Case>{{std::nullopt, "No default input device"}, {0, "Invalid device"}};
    // One recorder serves every case and both attempts, so a failed capture that left it unusable
    // would show in the next round.
    Recorder recorder;
    for (const auto& c : cases) {
        recorder.set_input_device(c.device);
        for (int attempt = 0; attempt < 2; ++attempt) {
            // start runs outside the catching helper: the failure has to come out of stop. The 2 s
            // bound shows that stop does not sit waiting for a capture that has already failed.
            recorder.start();
            const auto before = std::chrono::steady_clock::now();
            const std::string message = no_microphone_message([&] { recorder.stop(); });
            EXPECT_NE(message.find(c.message_part), std::string::npos) << "'" << message << "'";
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2)) << "stop waited";
        }
    }
}

} // namespace
} // namespace tessivo::audio
