#pragma once

// PortAudio plumbing shared by the device functions and the recorder. Not part
// of the audio module's interface.

#include "core/errors.h"

#include <portaudio.h>

#include <mutex>
#include <optional>
#include <string>

namespace tessivo::audio::detail {

// A failed PortAudio call: "<what>: <PortAudio's text> [PaErrorCode <n>]".
class PortAudioError : public Error {
public:
    PortAudioError(const std::string& what, PaError code);
    const char* type_name() const noexcept override { return "PortAudioError"; }
};

// PortAudio's text for `code`, with the host API's own text for host errors.
std::string portaudio_error_text(PaError code);

// Serialises PortAudio's set-up, tear-down, device queries and stream opening
// and closing, which the library does not guard itself. Reads run unlocked.
std::unique_lock<std::mutex> lock_portaudio();

// Keeps PortAudio initialised while alive (the library counts nested sessions;
// the device list is read when the first one starts). Throws NoMicrophoneError
// with the library's message when the audio system cannot be used. ALSA and
// JACK probing messages are kept off standard error.
class PortAudioSession {
public:
    PortAudioSession();
    ~PortAudioSession();
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;
};

// The PortAudio device index for `device_id`, PortAudio's default input device
// when absent. Throws when there is no default input device.
// Call with the PortAudio lock held.
PaDeviceIndex device_index(std::optional<int> device_id);

// Stream parameters of the capture format (mono float32) on `index`.
// Call with the PortAudio lock held.
PaStreamParameters capture_parameters(PaDeviceIndex index);

// An open and started blocking capture stream: SAMPLE_RATE, mono, float32.
// Needs a live PortAudioSession. Used by one thread at a time.
class InputStream {
public:
    InputStream(std::optional<int> device_id, unsigned long frames_per_buffer);
    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Blocks until `frames` samples are in `out`. Returns true when PortAudio
    // reported an input overflow; the samples are still valid then.
    bool read(float* out, unsigned long frames);
    // Stops and closes the stream; throws PortAudioError on failure.
    void close();

private:
    PaStream* _stream = nullptr;
};

} // namespace tessivo::audio::detail
