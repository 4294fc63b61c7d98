// Pieces of the audio module that need no audio server: the amplitude queue,
// the platform advice, the mapping of capture failures and the naming of
// devices after the sound server's sources.
#include "core/audio/amplitude_queue.h"
#include "core/audio/input_devices.h"
#include "core/audio/recorder.h"
#include "core/audio/sound_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessivo::audio {
namespace {

TEST(AmplitudeQueue, CarriesEveryFrameInOrderAcrossThreads) {
    AmplitudeQueue queue;
    constexpr int FRAMES = 20000;
    std::thread producer([&] {
        for (int i = 0; i < FRAMES; ++i) {
            BandLevels levels{};
            // The first band carries the sequence number. A float holds whole numbers exactly up
            // to 16777216, so 20000 frames can be compared for equality later.
            levels[0] = static_cast<float>(i);
            queue.put(levels);
        }
        queue.put_end_marker();
    });
    std::vector<AmplitudeFrame> seen;
    // The single producer puts the marker last, so once it is the newest element seen, nothing can
    // follow. Whichever of the two reads takes it, it ends up at the back of `seen`; a round that
    // finds the queue empty just tries again.
    for (bool ended = false; !ended;) {
        // Alternate both ways of reading, as a display might.
        if (auto one = queue.try_pop()) {
            seen.push_back(*one);
        }
        for (auto& frame : queue.drain()) {
            seen.push_back(frame);
        }
        ended = !seen.empty() && seen.back().end_marker;
    }
    // The join comes before the first ASSERT, because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the program.
    producer.join();
    ASSERT_EQ(seen.size(), FRAMES + 1u);
    for (int i = 0; i < FRAMES; ++i) {
        ASSERT_FALSE(seen[i].end_marker);
        ASSERT_EQ(seen[i].levels[0], static_cast<float>(i));
    }
    EXPECT_FALSE(queue.try_pop().has_value());
    EXPECT_EQ(queue.size(), 0u);
}

// On macOS the wording picks the advice: permission messages, matched whatever their case ("NOT
// PERMITTED"), get the "enable" text, and others such as "Device unavailable" get the "retry"
// text. On Linux and Windows the message comes back as it went in. Both texts start with a space
// because they are appended directly to the message.
TEST(MicHint, AddsAdviceOnMacOSOnly) {
    const std::string open_settings = " On macOS, check System Settings > Privacy & Security > Microphone, ";
    const std::string enable = open_settings + "enable Tessivo, then quit and reopen the app.";
    const std::string retry = open_settings + "then retry after reopening the app.";
    struct Case {
        std::string message;
        Os platform;
        std::string suffix;
    } cases[] = {
        {"Permission denied", Os::macos, enable},   {"Operation NOT PERMITTED by the system", Os::macos, enable},
        {"Unauthorized access", Os::macos, enable}, {"Device unavailable", Os::macos, retry},
        {"Permission denied", Os::linux_os, ""},    {"Permission denied", Os::windows, ""},
        {"Device unavailable", Os::windows, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mic_hint_for(c.message, c.platform), c.message + c.suffix)
            << c.message << " on " << os_identifier(c.platform);
    }
    // Comparing against CURRENT_OS keeps this check valid on whichever platform the test is built.
    EXPECT_EQ(platform_mic_hint("Permission denied"), mic_hint_for("Permission denied", CURRENT_OS));
}

TEST(CaptureFailure, NoMicrophoneForAudioSetupProblemsAndEverythingOnMacOS) {
    struct Case {
        std::string message;
        Os platform;
        bool no_microphone;
    } cases[] = {
        {"Error opening input device 3: Invalid device [PaErrorCode -9996]", Os::linux_os, true},
        {"Error initialising PortAudio: Unanticipated host error [PaErrorCode -9999]", Os::windows, true},
        {"No default input device found", Os::linux_os, true},
        {"Error opening input device 0: Device unavailable [PaErrorCode -9985]", Os::linux_os, false},
        {"Permission denied", Os::linux_os, false},
        {"Permission denied", Os::macos, true},
    };
    for (const auto& c : cases) {
        // The failure travels as an exception_ptr, so its type can only be seen by rethrowing it.
        // The NoMicrophoneError handler stands first so that a more general handler can't take
        // that type before it.
        const auto failure = capture_failure(std::make_exception_ptr(std::runtime_error(c.message)), c.platform);
        try {
            std::rethrow_exception(failure);
        } catch (const NoMicrophoneError& e) {
            EXPECT_TRUE(c.no_microphone) << c.message;
            // The hint applies here as well: on macOS "Permission denied" must come back with the
            // advice appended, while on Linux the expected text is the bare message.
            EXPECT_EQ(e.what(), mic_hint_for(c.message, c.platform));
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.no_microphone) << c.message;
            EXPECT_EQ(e.what(), c.message); // the failure unchanged
        }
    }
}

TEST(DeviceNames, FollowTheSoundServersSourcesWhereTheyCanBeMatched) {
    // The monitor shares card 0, device 0 with the built-in input and is listed before it. A match
    // on the address alone would label hw:0,0 "Monitor of Built-in Audio", so the expected labels
    // also prove that monitors are passed over.
    const SoundServerSources server{true,
                                    "alsa_input.usb",
                                    {{"alsa_output.monitor", "Monitor of Built-in Audio", 0, 0, true},
                                     {"alsa_input.pci", "Built-in Audio Analog Stereo", 0, 0, false},
                                     {"alsa_input.usb", "USB microphone", 1, 0, false}}};
    auto alsa = [](int id, const std::string& name, bool is_default = false) {
        return InputDevice{id, name, "ALSA", 2, 48000.0, is_default};
    };
    struct Case {
        const char* what;
        std::vector<InputDevice> devices;
        SoundServerSources server;
        std::vector<std::string> labels;
    };
    // In the first case hw:1,0 matches card 1, device 0 and becomes "USB microphone". "pulse"
    // records from the default source alsa_input.usb, which has the same description, so its own
    // name is appended to tell the two apart; "default" is set apart by its "(default)" mark. A
    // device that can't be matched shows its PortAudio name and host API instead.
    const Case cases[] = {
        {"the plugin devices record from the default source; hardware by card and device",
         {alsa(0, "HDA Intel PCH: ALC3246 Analog (hw:0,0)"), alsa(1, "USB Audio: - (hw:1,0)"), alsa(4, "pulse"),
          alsa(5, "default", true)},
         server,
         {"Built-in Audio Analog Stereo", "USB microphone", "USB microphone · pulse", "USB microphone (default)"}},
        {"no server: PortAudio's names",
         {alsa(4, "pulse"), alsa(5, "default", true)},
         SoundServerSources{},
         {"pulse · ALSA", "default · ALSA default"}},
        {"\"default\" without the server's ALSA plugin is not the server's",
         {alsa(0, "HDA Intel PCH: ALC3246 Analog (hw:0,0)"), alsa(5, "default", true)},
         server,
         {"Built-in Audio Analog Stereo", "default · ALSA default"}},
        {"a card the server does not have, another host API, a default source that is gone",
         {alsa(0, "Loopback: PCM (hw:7,0)"), InputDevice{1, "pulse", "JACK Audio Connection Kit", 2, 48000.0, false},
          alsa(2, "pipewire")},
         SoundServerSources{true, "gone", server.sources},
         {"Loopback: PCM (hw:7,0) · ALSA", "pulse · JACK Audio Connection Kit", "pipewire · ALSA"}},
        {"two hardware devices on one source are told apart by their address",
         {alsa(0, "HDA Intel PCH: ALC3246 Analog (hw:0,0)"), alsa(4, "pulse")},
         SoundServerSources{true, "alsa_input.pci", server.sources},
         {"Built-in Audio Analog Stereo", "Built-in Audio Analog Stereo · pulse"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // describe_devices changes the list in place, so it works on a copy and the names can be
        // compared with the originals afterwards. They have to survive because a saved microphone
        // is looked up by name.
        std::vector<InputDevice> devices = c.devices;
        describe_devices(devices, c.server);
        EXPECT_EQ(device_labels(devices), c.labels);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            EXPECT_EQ(devices[i].name, c.devices[i].name) << "the saved name is never replaced";
        }
    }
}

} // namespace
} // namespace tessivo::audio
