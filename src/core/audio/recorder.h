#pragma once

#include "core/audio/amplitude_queue.h"
#include "core/errors.h"
#include "core/os.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tessivo::audio {

class SpectrumBands;

// Captures one dictation at a time from a microphone on its own capture thread
// and publishes band levels of every block on `amplitude_queue()`. Owned by the
// pipeline and reused for every recording; start, stop and set_input_device may
// be called from any thread.
class Recorder {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `device_id` absent: PortAudio's default input device. `clock` measures the
    // automatic stop after MAX_DURATION_S (the monotonic clock when empty).
    explicit Recorder(std::optional<int> device_id = std::nullopt, Clock clock = {});
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Begins a recording; ignored (with a warning) while a capture is running.
    void start();
    // Ends the recording and returns its samples: empty when nothing or less
    // than MIN_DURATION_S was captured. Raises the failure of the capture
    // (NoMicrophoneError when no microphone or audio system could be used).
    // Waits at most 5 s for the capture thread, then goes on with what it has.
    std::vector<float> stop();
    // Device for the next start; a running capture keeps its device.
    void set_input_device(std::optional<int> device_id);

    // Band levels of captured blocks, and the end marker put there by stop.
    AmplitudeQueue& amplitude_queue() { return *_queue; }

    static constexpr std::chrono::duration<double> STOP_WAIT{5.0};

private:
    struct Capture;
    static void _run_capture(const std::shared_ptr<Capture>& capture);

    std::mutex _mutex;
    std::optional<int> _device_id;
    Clock _clock;
    std::shared_ptr<AmplitudeQueue> _queue;
    std::shared_ptr<SpectrumBands> _bands;
    std::shared_ptr<Capture> _capture; // the current or last recording
};

// The failure a capture thread records for `failure`: a NoMicrophoneError (with
// the platform's advice) when the message names a PortAudio, default-device or
// invalid-setting problem, and on macOS for every failure; otherwise the
// failure unchanged.
std::exception_ptr capture_failure(std::exception_ptr failure, Os platform);

} // namespace tessivo::audio
