#pragma once

#include "core/errors.h"
#include "core/os.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivo::audio {

// One microphone as PortAudio lists it.
struct InputDevice {
    int id = 0; // PortAudio device index
    std::string name;
    std::string hostapi; // empty when it cannot be determined
    int max_input_channels = 0;
    double default_samplerate = 0.0;
    bool is_default = false; // PortAudio's default input device
    // What the sound server calls the microphone behind it ("Built-in Audio
    // Analog Stereo"); empty when it cannot be had. Only shown, never saved:
    // a saved microphone is found again by `id` and `name`.
    std::string description = {};
    bool operator==(const InputDevice&) const = default;
};

// Outcome of a test recording; `message` is shown to the user as it is.
struct MicTestResult {
    bool ok = false;
    float peak_level = 0.0f;
    float rms_level = 0.0f;
    std::string message;
};

// Device functions. A device id is a PortAudio device index; absent means
// PortAudio's default input device. Any thread may call them. Every one raises
// NoMicrophoneError when the audio system cannot be used at all.

// Devices with at least one input channel, in PortAudio's order, described by
// the sound server where it answers. Also raises NoMicrophoneError when the
// device query fails.
std::vector<InputDevice> list_input_devices();

// What a person is shown for each device, in the same order: the sound
// server's description, with " (default)" for PortAudio's default input, else
// the name, " · " and the host API, and " default" for the default input. A
// described label that an earlier device already has is told apart by its
// hardware address ("hw:0,0") or name.
std::vector<std::string> device_labels(const std::vector<InputDevice>& devices);

// PortAudio's default input device, else the first one; absent when there is none.
std::optional<InputDevice> get_default_input_device();

// A saved microphone in the current list: by id first, then by exact name.
std::optional<InputDevice> resolve_input_device(std::optional<int> device_id, const std::string& device_name = "");

// Whether the device can capture 16 kHz mono float32: (true, "Microphone is
// available.") or (false, the reason).
std::pair<bool, std::string> validate_input_device(std::optional<int> device_id);

// Records `seconds` (at least one block) and reports the levels. Blocks for the
// length of the recording: call it on a worker thread. `on_block`, when set, is
// called on that thread with the peak of each block as it arrives (a live
// level for the user while the test listens).
MicTestResult record_test_clip(std::optional<int> device_id, double seconds = 2.0,
                               const std::function<void(float peak)>& on_block = {});

// `message` with this platform's advice for microphone access added (macOS
// only; elsewhere the message is returned unchanged).
std::string platform_mic_hint(const std::string& message);

// The same for a given system.
std::string mic_hint_for(const std::string& message, Os platform);

namespace detail {
// The devices as PortAudio lists them, without the sound server's descriptions.
std::vector<InputDevice> list_portaudio_devices();
} // namespace detail

} // namespace tessivo::audio
