#pragma once

#include "core/audio/input_devices.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessivo::audio {

// One capture source as the sound server (PulseAudio, or PipeWire's PulseAudio
// service) describes it to people.
struct SoundServerSource {
    std::string name;             // the server's identifier, e.g. "alsa_input.pci-0000_00_1f.3.analog-stereo"
    std::string description;      // what the desktop shows, e.g. "Built-in Audio Analog Stereo"
    std::optional<int> alsa_card; // the ALSA card and device behind it, when it is one
    std::optional<int> alsa_device;
    bool monitor = false; // the sound of an output, not a microphone
    bool operator==(const SoundServerSource&) const = default;
};

struct SoundServerSources {
    bool reachable = false;     // a server answered
    std::string default_source; // name of the source a plain "pulse" recording uses
    std::vector<SoundServerSource> sources;
};

// Asks the sound server of this session for its sources. Gives up after
// `timeout` and never starts a server; without one (or on a system without
// PulseAudio's client library) the answer is empty and not reachable. Any thread.
SoundServerSources query_sound_server(std::chrono::milliseconds timeout = std::chrono::milliseconds(800));

// Fills each device's `description` from the server's sources: ALSA's "pulse"
// and "pipewire" devices (and "default" when one of them is listed, as the
// sound server's ALSA plugin then takes the default too) record from the
// server's default source; a hardware device "… (hw:C,D)" is the source on
// ALSA card C, device D. Devices without a match keep an empty description.
void describe_devices(std::vector<InputDevice>& devices, const SoundServerSources& server);

} // namespace tessivo::audio
