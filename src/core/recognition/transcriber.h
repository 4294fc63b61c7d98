#pragma once

#include "core/choices.h"
#include "core/recognition/model_hub.h"
#include "core/recognition/model_sizes.h"
#include "core/recognition/speech_recognizer.h"
#include "core/recognition/transcribe_procedure.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessivo {

struct Config;

namespace asr {
class WhisperRuntime;
}

// Whether this is a packaged build (GPU runtime downloaded at run time).
#if defined(TESSIVO_PACKAGED) && TESSIVO_PACKAGED
inline constexpr bool PACKAGED_BUILD = true;
#else
inline constexpr bool PACKAGED_BUILD = false;
#endif

// The device to construct a Transcriber with, from `device` and
// `gpu_accel_enabled` of the configuration: a packaged build without GPU
// acceleration switched on always uses the CPU, and so does a device text
// the program does not know.
ComputeDevice resolve_device(const Config& cfg);

namespace recognition {

// resolve_device for a packaged (true) or development build.
ComputeDevice resolve_device_for(const Config& cfg, bool packaged);

// Where a model runs and with which precision.
struct DeviceChoice {
    ComputeDevice device = ComputeDevice::cpu; // cpu or cuda
    std::string compute_type;                  // "int8" or "float16"
};

// The choice for a requested device, logging as it decides. `packaged`: a
// packaged build; `gpu_path`: this build can run models on CUDA.
// `cuda_devices` answers the driver's device count (throws when it cannot).
DeviceChoice choose_device(ComputeDevice requested, bool packaged, bool gpu_path,
                           const std::function<int()>& cuda_devices);

} // namespace recognition

// Extra settings of a Transcriber beyond its model size and device; the
// defaults are what the program uses.
struct TranscriberOptions {
    std::string hub_endpoint = recognition::default_hub_endpoint();
    std::optional<std::filesystem::path> hub_cache; // default: hub_cache_dir() at load time
    std::optional<std::filesystem::path> model_dir; // load this folder instead of the hub's model
    int threads = 0;                                // 0: the runtime's default
    std::string compute_type_on_cpu = "int8";       // "float32" for checking
    recognition::DownloadProgress on_download_progress;
    recognition::CancelCheck download_cancelled; // true ends a download with DownloadCancelled
    recognition::WindowProgress on_window_progress;
    std::function<int()> cuda_devices; // default: ask the NVIDIA driver
};

// Local speech recognition with one Whisper model, loaded lazily and at most
// once. The model is a hub size ("base", "tiny.en", fetched into the hub cache
// when missing) or a model folder (a path, see model_folder.h). load() may be called from several threads at once (the
// preload, a reload, the dictation worker): the load lock makes them wait for the one that loads. transcribe() is meant
// for one caller at a time. Owned by the pipeline, replaced (never changed) when the model size or device changes.
class Transcriber : public SpeechRecognizer {
public:
    explicit Transcriber(std::string model_size = "base", ComputeDevice device = ComputeDevice::automatic,
                         TranscriberOptions options = {});
    ~Transcriber() override;

    void load() override;
    bool ready() const override;
    std::string transcribe(std::span<const float> samples,
                           const std::optional<std::string>& language = std::string("en"),
                           const std::string& task = "transcribe") override;

    // The whole result of one recognition with explicit options (loads first).
    recognition::Transcription transcribe_detailed(std::span<const float> samples,
                                                   const recognition::TranscribeOptions& options,
                                                   const std::atomic<bool>* cancel = nullptr);

    const std::string& model_size() const { return _model_size; }
    ComputeDevice device() const { return _device; }
    // Where the loaded model runs (empty until loaded).
    recognition::DeviceChoice loaded_on() const;
    // Seconds the last successful load took (download included).
    double load_seconds() const;

private:
    std::shared_ptr<const asr::WhisperRuntime> _loaded_model() const;

    const std::string _model_size;
    const ComputeDevice _device;
    const TranscriberOptions _options;
    std::mutex _load_lock;
    mutable std::mutex _model_mutex; // guards the fields below, held only to copy them
    std::shared_ptr<const asr::WhisperRuntime> _model;
    recognition::DeviceChoice _loaded_on;
    double _load_seconds = 0.0;
};

} // namespace tessivo
