/*
 * Lists the capture devices PortAudio reports, labels them, finds a stored choice again and tests
 * whether a device can record. The lookups and the validation all start from list_input_devices,
 * which enumerates afresh on each call and adds what the sound server knows. record_test_clip
 * validates first, then records and judges the level. Device problems found by these two come back
 * as a false result with a message, while the listing functions throw.
 */
#include "core/audio/input_devices.h"

#include "core/audio/audio_format.h"
#include "core/audio/portaudio_session.h"
#include "core/audio/sound_server.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>
#include <stdexcept>

namespace tessivo::audio {

using detail::PortAudioError;
using detail::PortAudioSession;

namespace {

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char holding a UTF-8 byte can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

std::string mic_hint_for(const std::string& message, Os platform) {
    if (platform != Os::macos) {
        return message;
    }
    // Only the search uses the lower-case copy; the returned text keeps the original spelling.
    const std::string text = lower(message);
    const bool permission = text.find("permission") != std::string::npos ||
                            text.find("not permitted") != std::string::npos ||
                            text.find("unauthorized") != std::string::npos;
    if (permission) {
        return message + " On macOS, check System Settings > Privacy & Security > Microphone, enable Tessivo, "
                         "then quit and reopen the app.";
    }
    return message + " On macOS, check System Settings > Privacy & Security > Microphone, then retry after "
                     "reopening the app.";
}

std::string platform_mic_hint(const std::string& message) {
    return mic_hint_for(message, CURRENT_OS);
}

std::vector<InputDevice> list_input_devices() {
    std::vector<InputDevice> devices = detail::list_portaudio_devices();
    describe_devices(devices, query_sound_server());
    return devices;
}

// Returns one label per device in the same order, so an index into one list fits the other.
std::vector<std::string> device_labels(const std::vector<InputDevice>& devices) {
    static const std::regex hardware(R"(\((hw:\d+,\d+)\)$)");
    std::vector<std::string> labels;
    labels.reserve(devices.size());
    for (const InputDevice& d : devices) {
        std::string label;
        if (!d.description.empty()) {
            label = d.description + (d.is_default ? " (default)" : "");
            // Only the later of two equal labels is extended. Two devices described as "USB Mic"
            // become "USB Mic" and, if the second name ends in "(hw:1,0)", "USB Mic · hw:1,0";
            // without such an ending the whole device name is appended.
            if (std::find(labels.begin(), labels.end(), label) != labels.end()) {
                std::smatch match;
                label += " · " + (std::regex_search(d.name, match, hardware) ? match[1].str() : d.name);
            }
        } else {
            label = d.name;
            if (!d.hostapi.empty()) {
                label += " · " + d.hostapi;
            }
            if (d.is_default) {
                label += " default";
            }
        }
        labels.push_back(std::move(label));
    }
    return labels;
}

std::vector<InputDevice> detail::list_portaudio_devices() {
    PortAudioSession session;
    auto lock = detail::lock_portaudio();
    const PaDeviceIndex count = Pa_GetDeviceCount();
    // PortAudio returns a negative error code in place of the count.
    if (count < 0) {
        throw NoMicrophoneError(PortAudioError("Error querying devices", count).what());
    }
    const PaHostApiIndex apis = Pa_GetHostApiCount();
    if (apis < 0) {
        throw NoMicrophoneError(PortAudioError("Error querying host APIs", apis).what());
    }
    const PaDeviceIndex default_index = Pa_GetDefaultInputDevice();
    std::vector<InputDevice> devices;
    for (PaDeviceIndex index = 0; index < count; ++index) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr) {
            throw NoMicrophoneError("Error querying device " + std::to_string(index));
        }
        if (info->maxInputChannels <= 0) {
            continue;
        }
        InputDevice device;
        // The id is PortAudio's own index, not the position in this list: if device 0 has no
        // inputs, device 1 comes first here but keeps id 1.
        device.id = index;
        device.name =
            info->name != nullptr && info->name[0] != '\0' ? std::string(info->name) : "Input " + std::to_string(index);
        // The range check keeps an invalid host API index away from PortAudio; the name then stays
        // empty.
        const PaHostApiInfo* api =
            info->hostApi >= 0 && info->hostApi < apis ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
        device.hostapi = api != nullptr && api->name != nullptr ? api->name : "";
        device.max_input_channels = info->maxInputChannels;
        device.default_samplerate = info->defaultSampleRate > 0 ? info->defaultSampleRate : SAMPLE_RATE;
        device.is_default = index == default_index;
        devices.push_back(std::move(device));
    }
    return devices;
}

// Falls back to the first input when none is marked as default, and returns nothing only when
// there are no inputs.
std::optional<InputDevice> get_default_input_device() {
    const auto devices = list_input_devices();
    auto found = std::find_if(devices.begin(), devices.end(), [](const InputDevice& d) { return d.is_default; });
    if (found != devices.end()) {
        return *found;
    }
    if (!devices.empty()) {
        return devices.front();
    }
    return std::nullopt;
}

// A matching id wins even if the name differs. The name is tried only when the id is absent or no
// longer listed, must match exactly, and yields the first device that bears it.
std::optional<InputDevice> resolve_input_device(std::optional<int> device_id, const std::string& device_name) {
    const auto devices = list_input_devices();
    if (device_id) {
        for (const auto& device : devices) {
            if (device.id == *device_id) {
                return device;
            }
        }
    }
    if (!device_name.empty()) {
        for (const auto& device : devices) {
            if (device.name == device_name) {
                return device;
            }
        }
    }
    return std::nullopt;
}

std::pair<bool, std::string> validate_input_device(std::optional<int> device_id) {
    PortAudioSession session;
    try {
        if (list_input_devices().empty()) {
            return {false, "No input devices found."};
        }
        // Taken only after the listing above, which acquires the PortAudio lock itself.
        auto lock = detail::lock_portaudio();
        const PaDeviceIndex index = detail::device_index(device_id);
        const PaStreamParameters params = detail::capture_parameters(index);
        const PaError err = Pa_IsFormatSupported(&params, nullptr, SAMPLE_RATE);
        if (err != paFormatIsSupported) {
            throw PortAudioError("Input device " + std::to_string(index) + " cannot record 16 kHz mono", err);
        }
        return {true, "Microphone is available."};
    } catch (const std::exception& e) {
        return {false, platform_mic_hint(e.what())};
    }
}

MicTestResult record_test_clip(std::optional<int> device_id, double seconds,
                               const std::function<void(float peak)>& on_block) {
    // Converting an infinite or NaN frame count to size_t would be undefined, so such lengths stop
    // here.
    if (!std::isfinite(seconds)) {
        throw std::invalid_argument("The test recording needs a finite length");
    }
    PortAudioSession session;
    auto [valid, reason] = validate_input_device(device_id);
    if (!valid) {
        return {false, 0.0f, 0.0f, reason};
    }
    const double whole = std::floor(SAMPLE_RATE * seconds);
    // Records at least one block, also for zero or negative lengths: 0.01 s would be 160 samples
    // and becomes 1024. Two seconds give 32000 samples, read as 31 full blocks and a last one of
    // 256.
    const std::size_t frames = whole > static_cast<double>(CHUNK_SIZE) ? static_cast<std::size_t>(whole) : CHUNK_SIZE;
    std::vector<float> samples(frames);
    try {
        detail::InputStream stream(device_id, CHUNK_SIZE);
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min(CHUNK_SIZE, frames - done);
            stream.read(samples.data() + done, static_cast<unsigned long>(n));
            // The callback runs between two reads on the calling thread, so a slow one delays the
            // next read.
            if (on_block) {
                float block_peak = 0.0f;
                for (std::size_t i = done; i < done + n; ++i) {
                    block_peak = std::max(block_peak, std::fabs(samples[i]));
                }
                on_block(block_peak);
            }
            done += n;
        }
        stream.close();
    } catch (const std::exception& e) {
        return {false, 0.0f, 0.0f, e.what()};
    }
    double peak = 0.0;
    double squares = 0.0;
    for (float s : samples) {
        peak = std::max(peak, static_cast<double>(std::fabs(s)));
        squares += static_cast<double>(s) * s;
    }
    const double rms = std::sqrt(squares / static_cast<double>(samples.size()));
    const auto peak_level = static_cast<float>(peak);
    const auto rms_level = static_cast<float>(rms);
    // Both levels must be low to count as silence. A short click with a peak of 0.02 and an RMS of
    // 0.001 still passes, while a peak of 0.005 with the same RMS does not.
    if (peak < 0.01 && rms < 0.003) {
        return {false, peak_level, rms_level,
                platform_mic_hint("No signal detected. Try speaking closer to the microphone.")};
    }
    return {true, peak_level, rms_level, "Microphone is working."};
}

} // namespace tessivo::audio
