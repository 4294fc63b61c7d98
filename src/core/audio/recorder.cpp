/*
 * Records from a microphone on a separate thread and hands the samples over when asked. start()
 * builds a Capture with what one recording needs and gives it to the thread, which appends each
 * block to the chunks and queues its band levels until the stop flag is set, the duration limit is
 * passed or something fails. stop() sets the flag, waits for the thread to finish, then rethrows
 * its error or joins the chunks. Recorder's own mutex guards the choice of device and capture,
 * Capture's mutex the results; where both are held, Recorder's is taken first.
 */
#include "core/audio/recorder.h"

#include "core/audio/input_devices.h"
#include "core/audio/portaudio_session.h"
#include "core/audio/spectrum_bands.h"
#include "core/logging.h"
#include "core/named_thread.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <string>

namespace tessivo::audio {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.recorder");
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string failure_message(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

} // namespace

// One recording, shared by the recorder and its capture thread so that a
// thread abandoned after the stop wait never touches freed state.
struct Recorder::Capture {
    std::optional<int> device_id;
    Clock clock;
    std::chrono::steady_clock::time_point start_time;
    std::shared_ptr<AmplitudeQueue> queue;
    std::shared_ptr<SpectrumBands> bands;
    std::atomic<bool> stop{false};

    std::mutex mutex; // guards everything below
    std::condition_variable finished_changed;
    std::vector<std::vector<float>> chunks;
    std::exception_ptr error;
    bool finished = false;

    void record_error(std::exception_ptr failure) {
        std::lock_guard lock(mutex);
        error = std::move(failure);
    }
    void finish() {
        std::lock_guard lock(mutex);
        finished = true;
        finished_changed.notify_all();
    }
    bool running() {
        std::lock_guard lock(mutex);
        return !finished;
    }
};

std::exception_ptr capture_failure(std::exception_ptr failure, Os platform) {
    const std::string message = failure_message(failure);
    const std::string text = lower(message);
    // Matched on lower-case text: "No default input device found" contains "no default" and
    // becomes a NoMicrophoneError, while a message with none of the three phrases keeps its type
    // except on macOS.
    const bool names_audio_setup = text.find("portaudio") != std::string::npos ||
                                   text.find("no default") != std::string::npos ||
                                   text.find("invalid") != std::string::npos;
    if (names_audio_setup || platform == Os::macos) {
        return std::make_exception_ptr(NoMicrophoneError(mic_hint_for(message, platform)));
    }
    return failure;
}

Recorder::Recorder(std::optional<int> device_id, Clock clock)
    : _device_id(device_id), _clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      _queue(std::make_shared<AmplitudeQueue>()), _bands(std::make_shared<SpectrumBands>()) {}

Recorder::~Recorder() {
    std::lock_guard lock(_mutex);
    // Only asks the thread to end and does not wait for it; the thread's own shared_ptr keeps the
    // Capture, queue and bands alive until it returns.
    if (_capture) {
        _capture->stop = true;
    }
}

void Recorder::set_input_device(std::optional<int> device_id) {
    std::lock_guard lock(_mutex);
    _device_id = device_id;
}

void Recorder::start() {
    std::lock_guard lock(_mutex);
    // A capture counts as running until finish(), so start() is also ignored between the stop
    // request and the end of the thread.
    if (_capture && _capture->running()) {
        log()->warn("Recorder already running — ignoring start()");
        return;
    }
    auto capture = std::make_shared<Capture>();
    capture->device_id = _device_id;
    capture->clock = _clock;
    capture->queue = _queue;
    capture->bands = _bands;
    capture->start_time = _clock();
    _queue->clear();
    start_named_thread("audio-capture", [capture] { _run_capture(capture); });
    // Stored only after the thread was started, so an exception from starting it leaves the
    // previous capture in place.
    _capture = std::move(capture);
    log()->debug("Recording started");
}

void Recorder::_run_capture(const std::shared_ptr<Capture>& capture) {
    // Declared outside the try block so that the stream inside it is destroyed first, on errors
    // too; PortAudio must still be initialised when the stream closes.
    std::optional<detail::PortAudioSession> session;
    try {
        session.emplace();
    } catch (const std::exception&) {
        capture->record_error(std::current_exception());
        capture->finish();
        return;
    }
    try {
        detail::InputStream stream(capture->device_id, CHUNK_SIZE);
        log()->debug("Capture stream started");
        std::vector<float> block(CHUNK_SIZE);
        while (!capture->stop) {
            if (stream.read(block.data(), CHUNK_SIZE)) {
                log()->warn("Audio buffer overflowed");
            }
            {
                std::lock_guard lock(capture->mutex);
                capture->chunks.push_back(block);
            }
            capture->queue->put(capture->bands->compute(block));
            // Checked after the block is stored, so the one that crosses the limit is kept. The
            // samples then wait in the Capture until stop() is called.
            const std::chrono::duration<double> elapsed = capture->clock() - capture->start_time;
            if (elapsed.count() > MAX_DURATION_S) {
                log()->warn("Max recording duration reached — auto-stopping");
                capture->stop = true;
            }
        }
        stream.close();
    } catch (...) {
        const auto failure = std::current_exception();
        log()->error("Recording error: {}", failure_message(failure));
        capture->record_error(capture_failure(failure, CURRENT_OS));
    }
    // PortAudio is released before finish(), so a stop() that sees the capture finished knows the
    // session is gone.
    session.reset();
    capture->finish();
}

std::vector<float> Recorder::stop() {
    std::shared_ptr<Capture> capture;
    {
        std::lock_guard lock(_mutex);
        // Copied under the lock and used after it, so the wait below does not block start() or
        // set_input_device() for up to STOP_WAIT.
        capture = _capture;
    }
    if (capture) {
        capture->stop = true;
    }
    _queue->put_end_marker();
    if (!capture) {
        return {};
    }
    std::vector<float> samples;
    {
        std::unique_lock lock(capture->mutex);
        capture->finished_changed.wait_for(lock, STOP_WAIT, [&] { return capture->finished; });
        if (capture->error) {
            std::rethrow_exception(capture->error);
        }
        samples.reserve(capture->chunks.size() * CHUNK_SIZE);
        for (const auto& chunk : capture->chunks) {
            samples.insert(samples.end(), chunk.begin(), chunk.end());
        }
    }
    if (samples.empty()) {
        return {};
    }
    const double duration = static_cast<double>(samples.size()) / SAMPLE_RATE;
    log()->debug("Recording stopped — {:.2f}s captured", duration);
    if (duration < MIN_DURATION_S) {
        log()->info("Recording too short ({:.2f}s) — discarding", duration);
        return {};
    }
    return samples;
}

} // namespace tessivo::audio
