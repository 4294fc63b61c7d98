#pragma once

#include "platform/contracts/hotkey_listener.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessivo {

// Settings with a fixed set of values. config.json holds them as the texts
// to_string gives.
using platform::HotkeyMode;
enum class ThemeMode { dark, light };
enum class ComputeDevice { automatic, cpu, cuda };
enum class TerminalMode { ingest_only, delegate_task };
// The service behind cleanup and translation.
enum class CleanupProvider { groq, openai, openrouter, local, custom };

std::string_view to_string(HotkeyMode mode);
std::string_view to_string(ThemeMode mode);
std::string_view to_string(ComputeDevice device);
std::string_view to_string(TerminalMode mode);
std::string_view to_string(CleanupProvider provider);

// The value a stored text names; nullopt for any other text (the texts are
// case-sensitive).
template <class E> std::optional<E> parse_choice(std::string_view text);

// The value the program treats every other text as: toggle, the dark palette,
// the CPU, "ingest_only" and Groq.
template <class E> E otherwise();

// A setting as config.json holds it. A text this version does not know is
// kept as it was, so that the next save writes the file unchanged, while the
// program acts on otherwise<E>(). Setting a value drops such a text.
template <class E> class Choice {
public:
    // Not explicit: a setting is assigned its value.
    constexpr Choice(E value) : _value(value) {}

    // The setting for a stored text, known or not.
    static Choice from_text(std::string_view text) {
        if (const auto known = parse_choice<E>(text)) {
            return Choice(*known);
        }
        Choice other(otherwise<E>());
        other._unknown = std::string(text);
        return other;
    }

    // The value the program acts on.
    constexpr E value() const { return _value; }
    // The text config.json holds for the setting.
    std::string text() const { return _unknown ? *_unknown : std::string(to_string(_value)); }

    bool operator==(E value) const { return _value == value; }
    bool operator==(const Choice&) const = default;

private:
    E _value;
    std::optional<std::string> _unknown;
};

} // namespace tessivo
