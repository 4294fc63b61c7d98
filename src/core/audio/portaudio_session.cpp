/*
 * Wraps PortAudio so that a library session and a capture stream are released by destructors and
 * failures arrive as exceptions. A PortAudioSession has to exist before an InputStream is built
 * and has to outlive it; the stream's constructor picks the device, fills in the parameters, opens
 * and starts in one go, after which read() delivers blocks until close(). One process-wide mutex
 * covers the set-up and tear-down of sessions and streams, but not read(), which would otherwise
 * hold it while waiting for a block.
 */
#include "core/audio/portaudio_session.h"

#include "core/audio/audio_format.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#if TESSIVO_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace tessivo::audio::detail {

namespace {

// A function-local static is built on first use, so the mutex exists however early a caller needs
// it. It is not recursive: code that already holds it must not call lock_portaudio() again.
std::mutex& portaudio_mutex() {
    static std::mutex mutex;
    return mutex;
}

#if TESSIVO_HAVE_ALSA
// ALSA reports every unusable configuration entry it probes (dozens of lines on
// a machine without sound cards); PortAudio reports the failures that matter.
void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}
#endif

#if !defined(_WIN32)
// JACK reports that no JACK server runs, on every start.
void ignore_jack_message(const char*) {}
#endif

// Installed once, before the first initialisation. JACK is reached through
// PortAudio, so its reporting functions are looked up rather than linked.
void quieten_audio_backends() {
    static std::once_flag once;
    std::call_once(once, [] {
#if TESSIVO_HAVE_ALSA
        snd_lib_error_set_handler(&ignore_alsa_message);
#endif
#if !defined(_WIN32)
        using JackReporter = void (*)(void (*)(const char*));
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
            // dlsym gives null when no loaded library exports the name, so a system without JACK
            // skips the call.
            if (auto set = reinterpret_cast<JackReporter>(dlsym(RTLD_DEFAULT, name))) {
                set(&ignore_jack_message);
            }
        }
#endif
    });
}

} // namespace

std::string portaudio_error_text(PaError code) {
    std::string text = Pa_GetErrorText(code);
    if (code == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0') {
            text += std::string(": ") + info->errorText;
        }
    }
    return text;
}

PortAudioError::PortAudioError(const std::string& what, PaError code)
    : Error(what + ": " + portaudio_error_text(code) + " [PaErrorCode " + std::to_string(code) + "]") {}

std::unique_lock<std::mutex> lock_portaudio() {
    return std::unique_lock(portaudio_mutex());
}

PortAudioSession::PortAudioSession() {
    auto lock = lock_portaudio();
    quieten_audio_backends();
    const PaError err = Pa_Initialize();
    if (err != paNoError) {
        // PortAudioError serves only to build the text here; callers see NoMicrophoneError.
        // Throwing from the constructor means the destructor does not run, so a failed
        // Pa_Initialize is not paired with Pa_Terminate.
        throw NoMicrophoneError(PortAudioError("Error initialising PortAudio", err).what());
    }
}

PortAudioSession::~PortAudioSession() {
    auto lock = lock_portaudio();
    Pa_Terminate();
}

PaDeviceIndex device_index(std::optional<int> device_id) {
    if (device_id) {
        return *device_id;
    }
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) {
        throw Error("No default input device found");
    }
    return index;
}

PaStreamParameters capture_parameters(PaDeviceIndex index) {
    PaStreamParameters params{};
    params.device = index;
    params.channelCount = CHANNELS;
    params.sampleFormat = paFloat32;
    // Pa_GetDeviceInfo is asked only for an index in range; for others the latency falls back to
    // 0.1 s and the open call reports the bad index.
    const PaDeviceInfo* info = index >= 0 && index < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(index) : nullptr;
    // The roomier of the device's two suggestions: a capture that is late by a
    // block must not lose samples.
    params.suggestedLatency = info != nullptr ? info->defaultHighInputLatency : 0.1;
    params.hostApiSpecificStreamInfo = nullptr;
    return params;
}

InputStream::InputStream(std::optional<int> device_id, unsigned long frames_per_buffer) {
    auto lock = lock_portaudio();
    const PaDeviceIndex index = device_index(device_id);
    const PaStreamParameters params = capture_parameters(index);
    const std::string which = "input device " + std::to_string(index);
    PaError err = Pa_OpenStream(&_stream, &params, nullptr, SAMPLE_RATE, frames_per_buffer, paNoFlag, nullptr, nullptr);
    if (err != paNoError) {
        _stream = nullptr;
        throw PortAudioError("Error opening " + which, err);
    }
    err = Pa_StartStream(_stream);
    if (err != paNoError) {
        // The destructor does not run when a constructor throws, so the opened stream has to be
        // closed here.
        Pa_CloseStream(_stream);
        _stream = nullptr;
        throw PortAudioError("Error starting " + which, err);
    }
}

InputStream::~InputStream() {
    if (_stream != nullptr) {
        auto lock = lock_portaudio();
        Pa_AbortStream(_stream);
        Pa_CloseStream(_stream);
    }
}

bool InputStream::read(float* out, unsigned long frames) {
    const PaError err = Pa_ReadStream(_stream, out, frames);
    if (err == paInputOverflowed) {
        return true;
    }
    if (err != paNoError) {
        throw PortAudioError("Error reading from the input stream", err);
    }
    return false;
}

void InputStream::close() {
    if (_stream == nullptr) {
        return;
    }
    auto lock = lock_portaudio();
    PaStream* stream = _stream;
    // Cleared before anything can throw, so the destructor does not close the stream a second time
    // and another close() does nothing.
    _stream = nullptr;
    const PaError stopped = Pa_AbortStream(stream);
    // Closing goes ahead even when stopping failed, so both calls are made before either error is
    // thrown; the stop error wins if both failed.
    const PaError closed = Pa_CloseStream(stream);
    if (stopped != paNoError && stopped != paStreamIsStopped) {
        throw PortAudioError("Error stopping the input stream", stopped);
    }
    if (closed != paNoError) {
        throw PortAudioError("Error closing the input stream", closed);
    }
}

} // namespace tessivo::audio::detail
