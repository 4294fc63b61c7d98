// Device functions against the test audio server: PortAudio's ALSA devices
// "pulse" and "default" reach a PulseAudio daemon whose default source is a
// pipe the tests write into.
#include "core/audio/input_devices.h"
#include "core/audio/sound_server.h"

#include "audio/stderr_capture.h"
#include "support/mic_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace tessivo::audio {
namespace {

class InputDevices : public test::MicTest {
protected:
    // Lists the devices afresh on each call. ADD_FAILURE records the miss without leaving the
    // function, which FAIL could not do here because it needs a void return type; the caller then
    // carries on with an empty InputDevice.
    InputDevice device(const std::string& name) {
        for (const auto& d : list_input_devices()) {
            if (d.name == name) {
                return d;
            }
        }
        ADD_FAILURE() << "no input device " << name;
        return {};
    }
};

TEST_F(InputDevices, ListsTheServersDevicesWithTheDefaultMarked) {
    std::vector<InputDevice> devices;
    // The listing runs inside the capture and hands its result out by reference, so output the
    // audio back ends write while being probed lands in `chatter`.
    const std::string chatter = test::stderr_of([&] { devices = list_input_devices(); });
    EXPECT_EQ(chatter, "") << "audio back-end probing must stay off standard error";

    std::vector<std::string> names;
    for (const auto& d : devices) {
        names.push_back(d.name);
        EXPECT_EQ(d.hostapi, "ALSA") << d.name;
        EXPECT_GT(d.max_input_channels, 0) << d.name;
        EXPECT_GT(d.default_samplerate, 0.0) << d.name;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "pulse"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "default"), names.end());
    EXPECT_TRUE(std::is_sorted(devices.begin(), devices.end(),
                               [](const InputDevice& a, const InputDevice& b) { return a.id < b.id; }));
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const InputDevice& d) { return d.is_default; }), 1);

    const auto fallback = get_default_input_device();
    // A fatal check, since the lines below dereference the optional.
    ASSERT_TRUE(fallback.has_value());
    EXPECT_TRUE(fallback->is_default);
    EXPECT_EQ(fallback->name, "default");
}

// The test server's pipe source is described as "Test Microphone", as a
// desktop's "Built-in Audio Analog Stereo" is; its null output has a monitor.
TEST_F(InputDevices, NamesTheMicrophonesAsTheSoundServerDescribesThem) {
    const SoundServerSources server = query_sound_server();
    ASSERT_TRUE(server.reachable);
    EXPECT_EQ(server.default_source, "test_mic");
    const auto mic = std::find_if(server.sources.begin(), server.sources.end(),
                                  [](const SoundServerSource& s) { return s.name == "test_mic"; });
    // Stops the test before the end iterator would be dereferenced.
    ASSERT_NE(mic, server.sources.end());
    EXPECT_EQ(mic->description, "Test Microphone");
    EXPECT_FALSE(mic->monitor);
    EXPECT_TRUE(std::any_of(server.sources.begin(), server.sources.end(),
                            [](const SoundServerSource& s) { return s.monitor; }));

    const std::vector<InputDevice> devices = list_input_devices();
    const std::vector<std::string> labels = device_labels(devices);
    ASSERT_EQ(labels.size(), devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(devices[i].name);
        if (devices[i].name == "pulse") {
            EXPECT_EQ(labels[i], "Test Microphone");
        } else if (devices[i].name == "default") {
            // "pulse" and "default" both lead to the same source, so the description alone would
            // give two equal labels; the mark keeps them apart.
            EXPECT_EQ(labels[i], "Test Microphone (default)");
        }
        EXPECT_EQ(std::count(labels.begin(), labels.end(), labels[i]), 1) << "every choice can be told apart";
    }
    // The description is only shown: a microphone saved by its name is found as before.
    const auto saved = resolve_input_device(std::nullopt, "pulse");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->description, "Test Microphone");
}

TEST_F(InputDevices, ResolvesASavedMicrophoneByIdBeforeExactName) {
    const InputDevice pulse = device("pulse");
    const InputDevice fallback = device("default");
    // An id that none of the test server's devices has, standing for a microphone that was
    // unplugged since it was saved.
    const int missing = 9999;
    struct Case {
        std::optional<int> id;
        std::string name;
        std::optional<InputDevice> expected;
    } cases[] = {
        {pulse.id, "default", pulse}, // the id wins, even when the saved name is now another
        {pulse.id, "", pulse},
        {std::nullopt, "default", fallback},     // no id: exact name
        {missing, "pulse", pulse},               // id gone: name
        {std::nullopt, "DEFAULT", std::nullopt}, // names match case-sensitively
        {missing, "", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    // With the id gone, {9999, "pulse"} falls through to the name and finds the device. {9999, ""}
    // finds nothing, because an empty name matches no device and there is no fallback to the
    // default one.
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_input_device(c.id, c.name), c.expected)
            << "id " << (c.id ? std::to_string(*c.id) : "absent") << ", name '" << c.name << "'";
    }
}

TEST_F(InputDevices, ValidatesTheCaptureFormat) {
    const int pulse = device("pulse").id;
    struct Case {
        std::optional<int> id;
        bool ok;
        std::string message_part;
    } cases[] = {
        {std::nullopt, true, "Microphone is available."},
        {pulse, true, "Microphone is available."},
        {9999, false, "Invalid device"},
        {-1, false, "Invalid device"}, // PortAudio's own "no device" value
        {-2, false, "Invalid device"}, // and its "host-specific device" value
        {-5, false, "Invalid device"},
    };
    // An absent id asks for the default device. A negative id is not another way of saying that:
    // it has to be refused like any unknown id, although PortAudio gives some negative values a
    // meaning.
    for (const auto& c : cases) {
        const auto [ok, message] = validate_input_device(c.id);
        EXPECT_EQ(ok, c.ok) << message;
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    }
}

// A loop of 16000 samples that is zero except for one sample in `every`, which gives a peak of
// `height` and an RMS of height / sqrt(every). `every` must not be 0, or the loop never ends, and
// should divide 16000 so that the spacing stays even where the loop repeats.
std::vector<float> clicks(float height, std::size_t every) {
    std::vector<float> loop(16000, 0.0f);
    for (std::size_t i = 0; i < loop.size(); i += every) {
        loop[i] = height;
    }
    return loop;
}

// The levels decide: a signal counts when its peak reaches 0.01 or its RMS 0.003.
TEST_F(InputDevices, TestClipReportsTheLevelsAndWhetherThereIsASignal) {
    const std::string silent = "No signal detected. Try speaking closer to the microphone.";
    // The cases test each threshold alone. A sine's RMS is its peak / sqrt(2): the 0.005 tone
    // misses the peak limit but has an RMS of about 0.0035 and counts, while the 0.004 tone has
    // about 0.0028 and fails both. The clicks have an RMS of 0.05 / 40 = 0.00125, so only their
    // peak makes them count.
    struct Case {
        std::string what;
        std::vector<float> loop;
        bool ok;
        float peak, rms;
    } cases[] = {
        {"silence", {}, false, 0.0f, 0.0f},
        {"speaking level tone", test::sine(440, 1.0, 0.5), true, 0.5f, 0.5f / std::sqrt(2.0f)},
        {"faint tone above the RMS floor", test::sine(440, 1.0, 0.005), true, 0.005f, 0.005f / std::sqrt(2.0f)},
        {"fainter tone", test::sine(440, 1.0, 0.004), false, 0.004f, 0.004f / std::sqrt(2.0f)},
        {"sparse clicks above the peak floor", clicks(0.05f, 1600), true, 0.05f, 0.05f / std::sqrt(1600.0f)},
    };
    for (const auto& c : cases) {
        _feeder->set_background(c.loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the previous signal drain
        // Half a second is 8000 samples, which holds five clicks wherever in the loop the
        // recording begins, so the expected RMS does not depend on timing.
        const MicTestResult result = record_test_clip(std::nullopt, 0.5);
        EXPECT_EQ(result.ok, c.ok) << c.what;
        // The tolerance grows with the expected value; the small constant leaves some room for
        // silence, where the relative part is 0.
        EXPECT_NEAR(result.peak_level, c.peak, 0.02 * c.peak + 1e-6) << c.what;
        EXPECT_NEAR(result.rms_level, c.rms, 0.05 * c.rms + 1e-6) << c.what;
        EXPECT_EQ(result.message, c.ok ? "Microphone is working." : silent) << c.what;
    }
}

// The live level: one call per block as it arrives, each with that block's peak.
TEST_F(InputDevices, TestClipReportsEachBlocksPeakWhileItListens) {
    _feeder->set_background(test::sine(440, 1.0, 0.3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<float> peaks;
    const std::thread::id caller = std::this_thread::get_id();
    bool on_caller_thread = true;
    const MicTestResult result = record_test_clip(std::nullopt, 0.5, [&](float peak) {
        // Once false, the flag stays false, so a single call from another thread is enough to
        // fail. Running on the caller's thread is also what lets the callback touch these locals
        // without a lock.
        on_caller_thread = on_caller_thread && std::this_thread::get_id() == caller;
        peaks.push_back(peak);
    });
    ASSERT_TRUE(result.ok) << result.message;
    // 8000 frames in blocks of 1024: seven whole blocks and a last one of 832.
    ASSERT_EQ(peaks.size(), 8u);
    EXPECT_TRUE(on_caller_thread);
    // Even the last block of 832 samples spans 52 ms, about 23 periods of the 440 Hz tone, so each
    // block contains a crest and must report close to the full 0.3.
    for (float peak : peaks) {
        EXPECT_NEAR(peak, 0.3f, 0.02f);
    }
    // The clip's peak has to be the largest of the reported block peaks, so the live display and
    // the final result agree.
    EXPECT_FLOAT_EQ(*std::max_element(peaks.begin(), peaks.end()), result.peak_level);
}

// A device that can't be opened is reported through the returned result, with both levels at 0,
// and not by an exception.
TEST_F(InputDevices, TestClipOnADeviceThatCannotRecordReportsWhy) {
    const MicTestResult result = record_test_clip(9999, 0.1);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.peak_level, 0.0f);
    EXPECT_EQ(result.rms_level, 0.0f);
    EXPECT_NE(result.message.find("Invalid device"), std::string::npos) << result.message;
}

} // namespace
} // namespace tessivo::audio
