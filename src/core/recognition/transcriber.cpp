/*
 * Chooses a compute device and precision for a speech model, loads the model on first use and runs
 * recognition with it. load() asks choose_device where to run, finds the model folder, fetching it
 * from the hub if need be, and publishes the runtime under _model_mutex. Both transcribe calls go
 * through load() first, so callers need not call it themselves. Two locks split the work:
 * _load_lock is held for a whole load, _model_mutex just long enough to copy or set the shared
 * fields.
 */
#include "core/recognition/transcriber.h"

#include "asr/whisper_runtime.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/recognition/audio_file.h"
#include "core/recognition/cuda_probe.h"
#include "core/recognition/library_paths.h"
#include "core/recognition/model_folder.h"

#include <fmt/format.h>

#include <chrono>
#include <regex>

namespace tessivo {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() {
    return logging::get("tessivo.transcriber");
}

// Counts code points by skipping continuation bytes, whose top two bits are 10. For "é" (C3 A9),
// C3 counts and A9 does not, giving 1. The input is not validated.
std::size_t utf8_length(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        n += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// The GPU runtime of a packaged build: installed and verified?
bool packaged_runtime_installed() {
    try {
        const auto runtime = recognition::gpu_runtime();
        // The first test keeps an unset is_installed from being called. An exception counts as not
        // installed, which sends choose_device to the CPU.
        return runtime.is_installed && runtime.is_installed();
    } catch (const std::exception& e) {
        logger()->debug("_frozen_cuda_available check failed: {}", e.what());
        return false;
    }
}

} // namespace

ComputeDevice resolve_device(const Config& cfg) {
    return recognition::resolve_device_for(cfg, PACKAGED_BUILD);
}

namespace recognition {

ComputeDevice resolve_device_for(const Config& cfg, bool packaged) {
    // The acceleration switch matters in packaged builds alone: with it off, a cuda setting gives
    // cpu when packaged is true but stays cuda when it is false.
    if (packaged && cfg.device != ComputeDevice::cpu && !cfg.gpu_accel_enabled) {
        return ComputeDevice::cpu;
    }
    return cfg.device.value();
}

DeviceChoice choose_device(ComputeDevice requested, bool packaged, bool gpu_path,
                           const std::function<int()>& cuda_devices) {
    auto log = logger();
    DeviceChoice cpu{ComputeDevice::cpu, "int8"};
    bool use_cuda = false;
    if (requested == ComputeDevice::automatic) {
        // Checked before the probe, so cuda_devices is not called when the runtime is missing.
        if (packaged && !packaged_runtime_installed()) {
            log->info("Frozen build — using CPU int8 (no verified CUDA DLLs)");
            return cpu;
        }
        try {
            if (cuda_devices() > 0) {
                log->info("CUDA GPU detected — using float16");
                use_cuda = true;
            }
        } catch (const std::exception& e) {
            // An automatic request treats a failed probe like a count of zero; an explicit cuda
            // request turns the same failure into an Error further down.
            log->debug("CUDA probe failed ({}) — using CPU", e.what());
        }
        if (!use_cuda) {
            log->info("No CUDA GPU — using CPU int8");
            return cpu;
        }
    } else if (requested == ComputeDevice::cuda) {
        if (packaged && !packaged_runtime_installed()) {
            log->warn("Frozen build has no verified CUDA DLLs — ignoring device='cuda', using CPU int8");
            return cpu;
        }
        use_cuda = true;
    } else {
        return cpu;
    }
    if (gpu_path) {
        return {ComputeDevice::cuda, "float16"};
    }
    // This runtime computes on the CPU only. Without any CUDA device an
    // explicit request fails, as creating a CUDA model would.
    if (requested == ComputeDevice::cuda) {
        // An automatic request has already seen a count above zero by this point, so the explicit
        // one alone still needs the probe.
        int count = 0;
        try {
            count = cuda_devices();
        } catch (const std::exception& e) {
            throw Error(fmt::format("CUDA was requested but the NVIDIA driver cannot be used: {}", e.what()));
        }
        if (count <= 0) {
            throw Error("CUDA was requested but no CUDA device is available");
        }
    }
    log->warn("CUDA GPU present but this build has no GPU support for speech models — using CPU int8");
    return cpu;
}

} // namespace recognition

Transcriber::Transcriber(std::string model_size, ComputeDevice device, TranscriberOptions options)
    : _model_size(std::move(model_size)), _device(device), _options(std::move(options)) {}

Transcriber::~Transcriber() = default;

// Returns a copy of the pointer, so the caller keeps the model alive without holding the mutex
// during recognition.
std::shared_ptr<const asr::WhisperRuntime> Transcriber::_loaded_model() const {
    std::lock_guard lock(_model_mutex);
    return _model;
}

bool Transcriber::ready() const {
    return _loaded_model() != nullptr;
}

recognition::DeviceChoice Transcriber::loaded_on() const {
    std::lock_guard lock(_model_mutex);
    return _loaded_on;
}

double Transcriber::load_seconds() const {
    std::lock_guard lock(_model_mutex);
    return _load_seconds;
}

// Checks for the model before and after taking _load_lock, so later calls stay cheap and waiting
// threads do not load twice. If any step throws, _model stays null and the next call tries again.
void Transcriber::load() {
    if (_loaded_model()) {
        return;
    }
    std::lock_guard lock(_load_lock);
    if (_loaded_model()) {
        return; // another thread loaded it while this one waited
    }
    const auto t0 = Clock::now();
    static const std::regex size_pattern("[A-Za-z0-9][A-Za-z0-9._-]{0,63}");
    const bool folder_setting = recognition::is_model_folder_setting(_model_size);
    // The whole text must match: a letter or digit, then at most 63 more allowed characters.
    // "tiny.en" passes, while "a/b" fails before it can become part of a repository id.
    if (!_options.model_dir && !folder_setting && !std::regex_match(_model_size, size_pattern)) {
        throw Error(fmt::format("unknown model size '{}'", _model_size));
    }
    // Runs ahead of any download, so a cuda request that cannot be met fails early. With gpu_path
    // false the result is the CPU or an exception.
    auto choice = recognition::choose_device(
        _device, PACKAGED_BUILD, false,
        _options.cuda_devices ? _options.cuda_devices : [] { return recognition::cuda_device_count(); });
    if (choice.device == ComputeDevice::cpu) {
        choice.compute_type = _options.compute_type_on_cpu;
    }
    auto log = logger();
    log->info("Loading faster-whisper '{}' on {} ({})", _model_size, to_string(choice.device), choice.compute_type);
    // An explicit model_dir wins over a folder given as the model size, and the hub comes last.
    std::filesystem::path dir;
    if (_options.model_dir) {
        dir = *_options.model_dir;
    } else if (folder_setting) {
        dir = recognition::model_folder_path(_model_size);
        if (const auto check = recognition::check_model_folder(dir); !check.ok) {
            throw Error(check.problem);
        }
    } else {
        const recognition::ModelHub hub(_options.hub_endpoint,
                                        _options.hub_cache ? *_options.hub_cache : recognition::hub_cache_dir());
        dir = hub.fetch(recognition::model_repo_id(_model_size), _options.on_download_progress,
                        _options.download_cancelled);
    }
    asr::LoadOptions load_options;
    load_options.compute_type = choice.compute_type;
    load_options.threads = _options.threads;
    // Loaded without holding _model_mutex, so ready() and the other getters do not wait for it.
    auto model = asr::WhisperRuntime::load(dir, load_options);
    {
        std::lock_guard guard(_model_mutex);
        // All three fields change under one lock, after everything that can fail in loading. The
        // time counts from t0, taken once _load_lock was held, so waiting for another thread is
        // excluded.
        _model = std::move(model);
        _loaded_on = choice;
        _load_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    log->info("Whisper model ready");
}

recognition::Transcription Transcriber::transcribe_detailed(std::span<const float> samples,
                                                            const recognition::TranscribeOptions& options,
                                                            const std::atomic<bool>* cancel) {
    load();
    // load() either throws or leaves a model set, so the dereference is valid. The temporary
    // pointer lives until the call returns.
    return recognition::transcribe_audio(*_loaded_model(), samples, options, _options.on_window_progress, cancel);
}

std::string Transcriber::transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                    const std::string& task) {
    // Returns before load(), so empty audio never triggers a download.
    if (samples.empty()) {
        return "";
    }
    load();
    // Started after load(), so the logged duration covers recognition alone.
    const auto t0 = Clock::now();
    recognition::TranscribeOptions options;
    options.language = language;
    options.task = task;
    options.beam_size = 5;
    options.vad_filter = true;
    const auto result = recognition::transcribe_audio(*_loaded_model(), samples, options, _options.on_window_progress);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    logger()->info("Transcribed {:.1f}s audio in {:.2f}s → {} chars",
                   static_cast<double>(samples.size()) / recognition::SAMPLE_RATE, elapsed, utf8_length(result.text));
    return result.text;
}

} // namespace tessivo
