/*
 * Drives a dictation from key press to delivered text. The toggle and push-to-talk calls switch
 * recording under one mutex; stopping starts a "dictation" thread that fetches the samples,
 * recognises them, applies corrections, optionally cleans or translates, injects the text and
 * posts messages. check_queue turns those messages into on_state_change and on_transcript calls.
 * `busy` blocks a new recording until the dictation ends or the watchdog gives up on it, and the
 * tokens tell an abandoned worker from the current one.
 */
#include "core/pipeline/pipeline.h"

#include "core/audio/audio_format.h"
#include "core/audio/recorder.h"
#include "core/config.h"
#include "core/diagnostics.h"
#include "core/dictionary.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/net/cleaner.h"
#include "core/net/cleanup_providers.h"
#include "core/one_shot_timer.h"
#include "core/pipeline/demo_scripts.h"
#include "core/quote.h"
#include "core/recognition/model_hub.h"
#include "core/recognition/transcriber.h"
#include "core/stats.h"
#include "platform/contracts/text_injector.h"

#include <mutex>
#include <sstream>

namespace tessivo::pipeline {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("tessivo.pipeline");
    return logger;
}

std::optional<int> to_device(std::optional<std::int64_t> id) {
    return id ? std::optional<int>(static_cast<int>(*id)) : std::nullopt;
}

// Empty text counts as blank too, because the search then also finds nothing.
bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// Words are whatever stream extraction separates at white space: " a  b-c " counts as 2 and empty
// text as 0.
std::int64_t word_count(const std::string& text) {
    std::istringstream in(text);
    std::int64_t n = 0;
    for (std::string w; in >> w;) {
        ++n;
    }
    return n;
}

} // namespace

// Shared by the Pipeline object and every worker and timer thread it starts,
// so an abandoned worker that returns late still finds everything alive.
struct Pipeline::Impl : std::enable_shared_from_this<Impl> {
    std::shared_ptr<SharedConfig> config;
    // May be null; the text is then only posted, not injected.
    std::shared_ptr<platform::TextInjector> injector;
    // May be null; nothing is counted then.
    std::shared_ptr<SharedStats> stats;
    PipelineOptions options;
    audio::Recorder recorder;
    // Has its own mutex, so posting is allowed with or without the lock below.
    MessageQueue queue;

    // One lock for the flags, the token, the recogniser and the mapping.
    mutable std::mutex mutex;
    // Set when a recording is stopped or a demo starts. While it is set, toggle and
    // push_to_talk_start do nothing.
    bool busy = false;
    bool recording = false;
    // The number of the newest real dictation. It is raised before use, so the first one is 1 and
    // 0 is free to mean "none". Demo runs do not raise it.
    std::uint64_t busy_token = 0;
    std::uint64_t recognised_token = 0; // the last dictation whose recognition has ended
    std::uint64_t cleaning_token = 0;   // the dictation whose slow cleanup is running (0: none)
    int demo_index = 0;
    std::shared_ptr<SpeechRecognizer> recognizer;
    std::shared_ptr<SharedDictionary> corrections;
    // A waiting callback holds the pipeline until it has run, as a running
    // dictation does; a newer dictation's watchdog replaces an older one's.
    std::unique_ptr<OneShotTimer> watchdog_timer = make_one_shot_timer("watchdog");
    std::unique_ptr<OneShotTimer> demo_timer = make_one_shot_timer("demo");
    // Says that cleanup is still waiting, while `cleaning_token` is the dictation it was started for.
    std::unique_ptr<OneShotTimer> cleanup_wait_timer = make_one_shot_timer("cleanup-wait");

    // The recorder reads the member `config`, since the parameter has already been moved from. A
    // null dictionary is replaced by a default one, so the worker can call apply without a check.
    // Hooks the caller left unset get the real recogniser and cache lookup.
    Impl(std::shared_ptr<SharedConfig> cfg, std::shared_ptr<platform::TextInjector> inj,
         std::shared_ptr<SharedDictionary> corr, std::shared_ptr<SharedStats> st, PipelineOptions opts)
        : config(std::move(cfg)), injector(std::move(inj)), stats(std::move(st)), options(std::move(opts)),
          recorder(to_device(config->snapshot().microphone_device_id)),
          corrections(corr ? std::move(corr) : std::make_shared<SharedDictionary>()) {
        if (!options.make_recognizer) {
            options.make_recognizer = [](const std::string& size, ComputeDevice device) {
                return std::make_shared<Transcriber>(size, device);
            };
        }
        if (!options.model_is_cached) {
            options.model_is_cached = [](const std::string& size) { return tessivo::model_is_cached(size); };
        }
        // The recogniser is only created here; load is called by preload_model or by the first
        // dictation that finds it not ready.
        Config c = config->snapshot();
        recognizer = options.make_recognizer(c.model_size, resolve_device(c));
    }

    void post(Message m) { queue.post(std::move(m)); }

    // --- recording (caller holds the lock) ---

    void start_recording_locked() {
        // The recording state is posted before the recorder starts, so a failure shows as
        // recording followed by an error. Resetting the flag on failure makes the next key press
        // try to start again instead of stopping a recording that does not exist.
        recording = true;
        post(Message::state_msg(State::recording));
        try {
            recorder.start();
        } catch (const std::exception& e) {
            recording = false;
            logging::log_exception(*log(), spdlog::level::err, e, std::string("Pipeline error: ") + e.what());
            post(Message::error_msg(e.what()));
        }
    }

    void stop_recording_locked() {
        // Both flags change under the caller's lock, so no other key press can see a moment in
        // which neither is set.
        recording = false;
        busy = true;
        const std::uint64_t token = ++busy_token;
        // The thread shares ownership, so the Pipeline object may be destroyed while the dictation
        // is still running.
        auto self = shared_from_this();
        start_named_thread("dictation", [self, token] { self->process(token); });
    }

    // The watchdog guards recognition only: a model download before it may take minutes.
    void start_watchdog(std::uint64_t token) {
        auto self = shared_from_this();
        watchdog_timer->start(options.watchdog_timeout, [self, token] { self->watchdog(token); });
    }

    // --- demo ---

    void start_demo_locked() {
        // The demo uses neither the recorder nor the worker. It sets both flags itself and then
        // runs two timed steps: the end of the recording, then the sentence and the done state.
        recording = true;
        busy = true;
        post(Message::state_msg(State::recording));
        auto self = shared_from_this();
        demo_timer->start(options.demo_record_time, [self] {
            {
                std::lock_guard lock(self->mutex);
                self->recording = false;
            }
            self->post(Message::state_msg(State::transcribing));
            // Starts the same timer from inside its own callback, which works because the timer
            // runs callbacks without holding its mutex.
            self->demo_timer->start(self->options.demo_transcribe_time, [self] {
                std::lock_guard lock(self->mutex);
                const std::string text(DEMO_SCRIPTS[static_cast<size_t>(self->demo_index % 20)]);
                // Keeps the index within 0 to 19, the range of DEMO_SCRIPTS: after 19 comes 0.
                self->demo_index = (self->demo_index + 1) % 20;
                self->post(Message::text_msg(text, 1.8));
                self->post(Message::state_msg(State::done));
                // Cleared under the same lock as the posts above, so the messages of a following
                // dictation cannot get in front of this done state.
                self->busy = false;
            });
        });
    }

    // --- the worker ---

    void process(std::uint64_t token) {
        try {
            run_steps(token);
        } catch (const std::exception& e) {
            logging::log_exception(*log(), spdlog::level::err, e, std::string("Pipeline error: ") + e.what());
            post(Message::error_msg(e.what()));
            if (stats) {
                stats->record_error();
            }
        }
        // Reached after the early returns in run_steps and after a caught exception alike. Without
        // it `busy` would stay set and later key presses would be ignored.
        finish(token);
    }

    void run_steps(std::uint64_t token) {
        post(Message::state_msg(State::transcribing));
        std::vector<float> samples;
        // Handled here to give the message its own wording. Unlike exceptions that reach process,
        // it is not recorded as an error in the statistics.
        try {
            samples = recorder.stop();
        } catch (const NoMicrophoneError& e) {
            log()->error("No microphone: {}", e.what());
            post(Message::error_msg(std::string("No microphone: ") + e.what()));
            return;
        }
        if (samples.empty()) {
            log()->info("Empty audio — skipping transcription");
            post(Message::state_msg(State::idle, "Too short — try again"));
            return;
        }
        // The cast comes before the division so that fractions of a second survive.
        const double seconds = static_cast<double>(samples.size()) / audio::SAMPLE_RATE;
        Config cfg = config->snapshot();
        log()->debug("Transcribing: language={} model={} device={}", cfg.language ? quote(*cfg.language) : "null",
                     cfg.model_size, cfg.device.text());
        const std::string task = cfg.translate_to_english ? "translate" : "transcribe";
        std::shared_ptr<SpeechRecognizer> rec;
        std::shared_ptr<SharedDictionary> corr;
        {
            // Copies the shared pointers and lets go of the lock. set_model_size or the watchdog
            // can then swap the recogniser while this dictation keeps using its own, and key
            // presses are not held up by the slow work below.
            std::lock_guard lock(mutex);
            rec = recognizer;
            corr = corrections;
        }
        if (!rec->ready()) {
            // Looked up before loading, because it decides how a failure is reported: a model that
            // was missing leads to an idle hint, while a cached one that fails to load is rethrown
            // and becomes an error in process.
            const bool missing = !options.model_is_cached(cfg.model_size);
            if (missing) {
                log()->info("Whisper model not cached — downloading…");
                post(Message::state_msg(State::transcribing, "Downloading model… (~1 min)"));
            }
            try {
                rec->load();
            } catch (const std::exception& e) {
                if (!missing) {
                    throw;
                }
                log()->error("Model download failed: {}", e.what());
                post(Message::state_msg(State::idle, MODEL_MISSING_TEXT));
                return;
            }
        }
        // Started after loading and directly before recognition, so loading time does not count
        // towards the timeout.
        start_watchdog(token);
        std::string text = rec->transcribe(samples, cfg.language, task);
        if (is_blank(text)) {
            post(Message::state_msg(State::idle, "Nothing detected"));
            return;
        }
        // Corrections come before cleanup, so the cleanup or translation step receives the
        // corrected words.
        text = corr->apply(text);

        {
            // The watchdog timer is not cancelled and will still fire during a long cleanup. This
            // mark makes it return without doing anything.
            std::lock_guard lock(mutex);
            recognised_token = token; // the watchdog guards recognition only
        }

        // A second snapshot, so settings changed during recognition already apply to cleanup and
        // delivery.
        cfg = config->snapshot();
        const cleaner::Endpoint endpoint = cleaner::endpoint_for(cfg);
        // A translation target is enough to enter this step even when cleanup is switched off, but
        // the endpoint has to be ready in both cases.
        if (cleaner::ready(endpoint) && (cfg.cleanup_enabled || !cfg.translate_target_language.empty())) {
            post(Message::state_msg(State::cleaning));
            cleaner::CleanerOptions copts = cleaner::cleaner_options(cfg, endpoint);
            if (!options.cleaner_url.empty()) {
                copts.url = options.cleaner_url;
            }
            if (options.cleaner_timeout) {
                copts.timeout = *options.cleaner_timeout;
            }
            // A local server may first have to load its model: say that cleanup is still waiting.
            if (copts.timeout > options.cleaner_patience) {
                {
                    // Set before the timer starts, so that the callback finds its own token. The
                    // callback checks and posts under this same lock, so once the token is cleared
                    // below, the waiting text can no longer appear.
                    std::lock_guard lock(mutex);
                    cleaning_token = token;
                }
                auto self = shared_from_this();
                cleanup_wait_timer->start(options.cleaner_patience, [self, token] {
                    std::lock_guard lock(self->mutex);
                    if (self->cleaning_token == token) {
                        self->post(Message::state_msg(State::cleaning, CLEANUP_WAITING_TEXT));
                    }
                });
            }
            // One call or the other is made: with a target language the text goes to
            // translate_transcript instead of clean_transcript, not through both.
            text = cfg.translate_target_language.empty()
                       ? cleaner::clean_transcript(text, endpoint.api_key, copts)
                       : cleaner::translate_transcript(text, endpoint.api_key, cfg.translate_target_language, copts);
            {
                std::lock_guard lock(mutex);
                // A worker the watchdog gave up on may reach this point while a newer dictation is
                // cleaning, so only its own token is cleared.
                if (cleaning_token == token) {
                    cleaning_token = 0;
                }
            }
        }
        std::string delivery_problem;
        if (cfg.auto_inject && injector) {
            // An incomplete delivery is remembered, not thrown, so the transcript is still posted
            // and counted below.
            platform::InjectionResult delivered = injector->inject(text);
            if (!delivered.complete) {
                delivery_problem = delivered.problem;
            }
        }
        post(Message::text_msg(text, seconds));
        // The transcript is in the history either way; the user learns that it did not arrive whole.
        post(delivery_problem.empty() ? Message::state_msg(State::done) : Message::error_msg(delivery_problem));
        if (stats) {
            // Counts the words of the final text, after corrections and any cleanup or
            // translation.
            stats->record_transcription(word_count(text), seconds);
        }
    }

    void finish(std::uint64_t token) {
        std::lock_guard lock(mutex);
        // Example: the watchdog gives up on dictation 4 and the user starts 5. When worker 4
        // returns at last, 4 differs from 5 and `busy` stays set for the newer one.
        if (token == busy_token) {
            busy = false;
        }
    }

    // --- the watchdog ---

    void watchdog(std::uint64_t token) {
        const int secs = static_cast<int>(options.watchdog_timeout.count() / 1000);
        Config cfg;
        {
            std::lock_guard lock(mutex);
            // Nothing to do when a newer dictation has started, when this one has already
            // finished, or when its recognition is over and only later steps are running.
            if (token != busy_token || !busy || recognised_token == token) {
                return;
            }
            log()->error("Transcription stuck for >{}s — falling back to CPU", secs);
            cfg = config->snapshot();
            diagnostics::capture_exception(Error("Transcription watchdog timeout after " + std::to_string(secs) + "s"),
                                           diagnostics::json{{"phase", "transcribe"},
                                                             {"device", cfg.device.text()},
                                                             {"model_size", cfg.model_size}});
            // Lets the user dictate again. The stuck thread is not stopped; it only loses its
            // claim on `busy`.
            busy = false;
        }
        // Every setting but a plain "cpu" is replaced, a text the program does not know included.
        if (cfg.device != Choice(ComputeDevice::cpu) || cfg.gpu_accel_enabled) {
            config->update([](Config& c) {
                c.device = ComputeDevice::cpu;
                c.gpu_accel_enabled = false;
            });
            config->save();
            // Built outside the lock and swapped in under it. The stuck worker holds its own
            // reference, so the old recogniser lives until that worker lets go.
            auto fresh = options.make_recognizer(cfg.model_size, ComputeDevice::cpu);
            std::lock_guard lock(mutex);
            recognizer = std::move(fresh);
        }
        post(Message::error_msg("Transcription timed out (GPU issue) — switched to CPU mode. Try again."));
    }
};

Pipeline::Pipeline(std::shared_ptr<SharedConfig> config, std::shared_ptr<platform::TextInjector> injector,
                   std::shared_ptr<SharedDictionary> corrections, std::shared_ptr<SharedStats> stats,
                   PipelineOptions options)
    : _impl(std::make_shared<Impl>(std::move(config), std::move(injector), std::move(corrections), std::move(stats),
                                   std::move(options))) {}

// Gives up only this object's share of Impl; a dictation thread or a pending timer callback keeps
// it alive until it has finished. When the last share goes, each timer joins its thread, or
// detaches it if the release happens in that timer's own callback.
Pipeline::~Pipeline() = default;

audio::AmplitudeQueue& Pipeline::amplitude_queue() {
    return _impl->recorder.amplitude_queue();
}

// The queue belongs to Impl, so the reference must not be used after Impl is gone.
MessageQueue& Pipeline::queue() {
    return _impl->queue;
}

void Pipeline::toggle() {
    auto& s = *_impl;
    std::lock_guard lock(s.mutex);
    // Checked first, so a key press during a dictation is dropped and not remembered for later.
    if (s.busy) {
        log()->debug("Pipeline busy — ignoring hotkey");
        return;
    }
    if (s.config->snapshot().demo_mode) {
        // A demo recording ends by its timer, so a second press does not stop it.
        if (!s.recording) {
            s.start_demo_locked();
        }
        return;
    }
    if (s.recording) {
        s.stop_recording_locked();
    } else {
        s.start_recording_locked();
    }
}

void Pipeline::push_to_talk_start() {
    auto& s = *_impl;
    std::lock_guard lock(s.mutex);
    // Makes repeated start calls harmless while a recording is already running.
    if (s.busy || s.recording) {
        return;
    }
    if (s.config->snapshot().demo_mode) {
        s.start_demo_locked();
    } else {
        s.start_recording_locked();
    }
}

void Pipeline::push_to_talk_stop() {
    auto& s = *_impl;
    std::lock_guard lock(s.mutex);
    // A release without a recording does nothing, for instance when the start was refused as busy
    // or the recorder failed to start. In demo mode the timer ends the recording instead.
    if (s.recording && !s.config->snapshot().demo_mode) {
        s.stop_recording_locked();
    }
}

// Loads on the calling thread, which is blocked until the load ends, and does not set `busy`. A
// missing model is fetched only when `download` is true; otherwise just the hint is posted.
void Pipeline::preload_model(bool download) {
    auto& s = *_impl;
    const std::string size = s.config->snapshot().model_size;
    const bool missing = !s.options.model_is_cached(size);
    if (missing && !download) {
        log()->info("Whisper model {} not downloaded yet", size);
        s.post(Message::state_msg(State::idle, MODEL_MISSING_TEXT));
        return;
    }
    if (missing) {
        log()->info("Whisper model not cached — downloading…");
        s.post(Message::state_msg(State::transcribing, "Downloading model… (~1 min)"));
    }
    try {
        // recognizer() takes the lock only to copy the pointer, so the load itself does not hold
        // up key presses.
        recognizer()->load();
        // Idle is posted only to undo the downloading message above; a cached model loads without
        // any change of state.
        if (missing) {
            s.post(Message::state_msg(State::idle));
        }
    } catch (const std::exception& e) {
        // With a cached model the failure is only logged here; run_steps calls load itself if the
        // recogniser is still not ready.
        log()->error("Model preload failed: {}", e.what());
        if (missing) {
            // Not a fault to alarm the user with: the model is simply not here yet.
            s.post(Message::state_msg(State::idle, MODEL_MISSING_TEXT));
        }
    }
}

void Pipeline::set_model_size(const std::string& model_size) {
    auto& s = *_impl;
    // Created before the lock is taken, so construction does not block key presses. The config is
    // not written here, yet run_steps looks up the cache by the config's model_size, so the caller
    // has to keep the two in step.
    auto fresh = s.options.make_recognizer(model_size, resolve_device(s.config->snapshot()));
    std::lock_guard lock(s.mutex);
    s.recognizer = std::move(fresh);
}

void Pipeline::set_microphone_device(std::optional<std::int64_t> device_id) {
    _impl->recorder.set_input_device(to_device(device_id));
}

// Takes effect for dictations that have not yet copied the pointer in run_steps; one already past
// that point finishes with the old dictionary. Null gives a default one.
void Pipeline::set_corrections(std::shared_ptr<SharedDictionary> corrections) {
    std::lock_guard lock(_impl->mutex);
    _impl->corrections = corrections ? std::move(corrections) : std::make_shared<SharedDictionary>();
}

std::shared_ptr<SpeechRecognizer> Pipeline::recognizer() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->recognizer;
}

// Empties the queue completely before scheduling the next pass. try_pop has released the queue's
// lock by the time a handler runs, so handlers may call back into the pipeline. With a null
// scheduler this is a single pass.
void Pipeline::check_queue(const std::shared_ptr<GuiScheduler>& scheduler) {
    while (auto m = _impl->queue.try_pop()) {
        switch (m->kind) {
        case MsgKind::state:
            if (on_state_change) {
                on_state_change(m->state, m->text);
            }
            break;
        case MsgKind::text:
            if (on_transcript) {
                on_transcript(m->text, m->seconds);
            }
            break;
        case MsgKind::failure:
            if (on_state_change) {
                on_state_change(State::failure, m->text);
            }
            break;
        }
    }
    if (scheduler) {
        // Repeats every 100 ms after the previous pass has ended. The scheduled call uses `this`
        // directly, not a share of Impl, so the Pipeline must outlive it.
        scheduler->schedule(std::chrono::milliseconds(100), [this, scheduler] { check_queue(scheduler); });
    }
}

} // namespace tessivo::pipeline
