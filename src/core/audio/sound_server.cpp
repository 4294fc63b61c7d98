/*
 * Asks the PulseAudio server for its sources and copies their descriptions onto matching ALSA
 * devices in PortAudio's list. query_sound_server() connects, requests the default source and the
 * source list, and runs the loop until both answers are in; built without PulseAudio support it
 * returns an empty result. describe_devices() then works on that result alone, with no connection:
 * devices that lead to the server get the default source, hardware devices are matched by card and
 * device number, and the rest keep the description they had.
 */
#include "core/audio/sound_server.h"

#include <algorithm>
#include <charconv>
#include <regex>
#include <string_view>

#if TESSIVO_HAVE_PULSE
#include <pulse/pulseaudio.h>
#endif

namespace tessivo::audio {

namespace {

std::optional<int> parse_int(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    // The whole text has to be a number: "2" gives 2, while "2a", an empty string or a value too
    // large for int gives nothing.
    const std::string_view view(text);
    int value = 0;
    auto [end, err] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (err != std::errc() || end != view.data() + view.size()) {
        return std::nullopt;
    }
    return value;
}

#if TESSIVO_HAVE_PULSE

// One query on its own main loop, run on the calling thread until every
// answer is in or the deadline passes.
class Query {
public:
    // The one deadline covers connecting and both answers, so the steps share the timeout and do
    // not each get their own.
    explicit Query(std::chrono::milliseconds timeout)
        : _deadline(std::chrono::steady_clock::now() + timeout), _loop(pa_mainloop_new()) {
        if (_loop == nullptr) {
            return;
        }
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tessivo");
        _context = pa_context_new_with_proplist(pa_mainloop_get_api(_loop), "Tessivo", props);
        pa_proplist_free(props);
    }
    ~Query() {
        // The context goes first because it works through the loop's API.
        if (_context != nullptr) {
            pa_context_disconnect(_context);
            pa_context_unref(_context);
        }
        if (_loop != nullptr) {
            pa_mainloop_free(_loop);
        }
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    SoundServerSources run() {
        // NOAUTOSPAWN keeps the query from launching a server just to name microphones.
        if (_context == nullptr || pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return {};
        }
        if (!iterate_until([this] {
                const pa_context_state_t state = pa_context_get_state(_context);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            }) ||
            pa_context_get_state(_context) != PA_CONTEXT_READY) {
            return {};
        }
        _result.reachable = true;
        pa_operation* server = pa_context_get_server_info(_context, &Query::on_server, this);
        pa_operation* sources = pa_context_get_source_info_list(_context, &Query::on_source, this);
        const bool done = iterate_until([&] { return finished(server) && finished(sources); });
        for (pa_operation* op : {server, sources}) {
            if (op != nullptr) {
                // A request cut off by the deadline is cancelled so that its callback is not
                // called any more.
                if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
                    pa_operation_cancel(op);
                }
                pa_operation_unref(op);
            }
        }
        if (!done) {
            // A partial list would name some microphones and not others.
            return SoundServerSources{true, {}, {}};
        }
        return std::move(_result);
    }

private:
    static bool finished(pa_operation* op) {
        // A request that could not be made is null and counts as finished; otherwise its missing
        // answer would use up the whole timeout.
        return op == nullptr || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
    }

    template <class Done> bool iterate_until(Done done) {
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(_deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || pa_context_get_state(_context) == PA_CONTEXT_FAILED) {
                return done();
            }
            // The wait is in microseconds and capped at 100 ms: with 250 ms left the loop polls
            // for at most 100000, then tests the condition and the deadline again. The cap also
            // keeps the value within int.
            if (pa_mainloop_prepare(_loop, static_cast<int>(std::min<long long>(left.count(), 100000))) < 0 ||
                pa_mainloop_poll(_loop) < 0 || pa_mainloop_dispatch(_loop) < 0) {
                return false;
            }
        }
        return true;
    }

    static void on_server(pa_context*, const pa_server_info* info, void* self) {
        if (info != nullptr && info->default_source_name != nullptr) {
            static_cast<Query*>(self)->_result.default_source = info->default_source_name;
        }
    }

    static void on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
        // The list arrives one source per call, and a final call with eol set carries no source.
        if (eol != 0 || info == nullptr) {
            return;
        }
        SoundServerSource source;
        source.name = info->name != nullptr ? info->name : "";
        source.description = info->description != nullptr ? info->description : "";
        source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        // The first key that holds a valid number wins; the second is read only while the card is
        // still unknown.
        for (const char* key : {"alsa.card", "api.alsa.pcm.card"}) {
            if (!source.alsa_card) {
                source.alsa_card = parse_int(pa_proplist_gets(info->proplist, key));
            }
        }
        for (const char* key : {"alsa.device", "api.alsa.pcm.device"}) {
            if (!source.alsa_device) {
                source.alsa_device = parse_int(pa_proplist_gets(info->proplist, key));
            }
        }
        auto& sources = static_cast<Query*>(self)->_result.sources;
        if (sources.size() < 512) {
            sources.push_back(std::move(source));
        }
    }

    std::chrono::steady_clock::time_point _deadline;
    pa_mainloop* _loop = nullptr;
    pa_context* _context = nullptr;
    SoundServerSources _result;
};

#endif

// "… (hw:1,0)" at the end of an ALSA device's name: card 1, device 0.
std::optional<std::pair<int, int>> hardware_address(const std::string& name) {
    // At most three digits per number keeps std::stoi in range, and the $ ties the match to the
    // end: "Mic (hw:1,0)" gives 1 and 0, "(hw:1,0) Mic" gives nothing.
    static const std::regex pattern(R"(\(hw:(\d{1,3}),(\d{1,3})\)$)");
    std::smatch match;
    if (!std::regex_search(name, match, pattern)) {
        return std::nullopt;
    }
    return std::pair{std::stoi(match[1]), std::stoi(match[2])};
}

bool is_alsa(const InputDevice& device) {
    return device.hostapi == "ALSA";
}

} // namespace

SoundServerSources query_sound_server(std::chrono::milliseconds timeout) {
#if TESSIVO_HAVE_PULSE
    Query query(timeout);
    return query.run();
#else
    (void)timeout;
    return {};
#endif
}

void describe_devices(std::vector<InputDevice>& devices, const SoundServerSources& server) {
    if (!server.reachable) {
        return;
    }
    auto source_named = [&](const std::string& name) -> const SoundServerSource* {
        auto it = std::find_if(server.sources.begin(), server.sources.end(),
                               [&](const SoundServerSource& s) { return s.name == name; });
        return it == server.sources.end() ? nullptr : &*it;
    };
    const SoundServerSource* fallback = source_named(server.default_source);
    // An ALSA device called "default" gets the server's default source only if a "pulse" or
    // "pipewire" device is listed too; its name alone does not show that it leads to the server.
    const bool plugin_listed = std::any_of(devices.begin(), devices.end(), [](const InputDevice& d) {
        return is_alsa(d) && (d.name == "pulse" || d.name == "pipewire");
    });
    for (InputDevice& device : devices) {
        if (!is_alsa(device)) {
            continue;
        }
        const SoundServerSource* source = nullptr;
        if (device.name == "pulse" || device.name == "pipewire" || (device.name == "default" && plugin_listed)) {
            source = fallback;
        } else if (auto address = hardware_address(device.name)) {
            for (const SoundServerSource& s : server.sources) {
                // An unset card or device number compares unequal to any int, so sources without a
                // hardware address are passed over. Monitors are skipped because they carry the
                // sound of an output, not a microphone.
                if (!s.monitor && s.alsa_card == address->first && s.alsa_device == address->second) {
                    source = &s;
                    break;
                }
            }
        }
        if (source != nullptr && !source->description.empty()) {
            device.description = source->description;
        }
    }
}

} // namespace tessivo::audio
