/*
 * Maps the fixed-choice settings to their stored texts and back. Each enum has one table, read in
 * one direction by to_string and in the other by parse_choice, so the two cannot disagree;
 * otherwise() gives the value to act on when parsing finds nothing.
 */
#include "core/choices.h"

#include <array>
#include <utility>

namespace tessivo {

namespace {

// The stored texts of each kind of setting, and the value other texts act as.
template <class E> struct Texts;
// The general template has no body, so using an enum without a table fails to compile.
template <> struct Texts<HotkeyMode> {
    static constexpr std::array<std::pair<HotkeyMode, std::string_view>, 2> ALL{
        {{HotkeyMode::toggle, "toggle"}, {HotkeyMode::push_to_talk, "push_to_talk"}}};
    static constexpr HotkeyMode OTHERWISE = HotkeyMode::toggle;
};
template <> struct Texts<ThemeMode> {
    static constexpr std::array<std::pair<ThemeMode, std::string_view>, 2> ALL{
        {{ThemeMode::dark, "dark"}, {ThemeMode::light, "light"}}};
    static constexpr ThemeMode OTHERWISE = ThemeMode::dark;
};
template <> struct Texts<ComputeDevice> {
    // The size must match the rows: a spare element would pair the first enumerator with an empty
    // text, and parse_choice would then accept "".
    static constexpr std::array<std::pair<ComputeDevice, std::string_view>, 3> ALL{
        {{ComputeDevice::automatic, "auto"}, {ComputeDevice::cpu, "cpu"}, {ComputeDevice::cuda, "cuda"}}};
    // An unknown text acts as cpu, not as automatic, which is a choice of its own stored as
    // "auto".
    static constexpr ComputeDevice OTHERWISE = ComputeDevice::cpu;
};
template <> struct Texts<TerminalMode> {
    static constexpr std::array<std::pair<TerminalMode, std::string_view>, 2> ALL{
        {{TerminalMode::ingest_only, "ingest_only"}, {TerminalMode::delegate_task, "delegate_task"}}};
    static constexpr TerminalMode OTHERWISE = TerminalMode::ingest_only;
};
template <> struct Texts<CleanupProvider> {
    static constexpr std::array<std::pair<CleanupProvider, std::string_view>, 5> ALL{
        {{CleanupProvider::groq, "groq"},
         {CleanupProvider::openai, "openai"},
         {CleanupProvider::openrouter, "openrouter"},
         {CleanupProvider::local, "local"},
         {CleanupProvider::custom, "custom"}}};
    static constexpr CleanupProvider OTHERWISE = CleanupProvider::groq;
};

template <class E> std::string_view text_of(E value) {
    for (const auto& [choice, text] : Texts<E>::ALL) {
        if (choice == value) {
            return text;
        }
    }
    // Reached only by a value without a row in its table, so a new enumerator needs its row or it
    // is stored as an empty text.
    return {};
}

} // namespace

// The match is exact: "light" gives ThemeMode::light, while "Light" gives nullopt, on which
// Choice::from_text falls back to dark and keeps the text.
template <class E> std::optional<E> parse_choice(std::string_view text) {
    for (const auto& [choice, name] : Texts<E>::ALL) {
        if (name == text) {
            return choice;
        }
    }
    return std::nullopt;
}

template <class E> E otherwise() {
    return Texts<E>::OTHERWISE;
}

// The template bodies are visible only in this file, so each enum used elsewhere needs its
// instantiation of both functions here, or linking fails.
template std::optional<HotkeyMode> parse_choice(std::string_view);
template std::optional<ThemeMode> parse_choice(std::string_view);
template std::optional<ComputeDevice> parse_choice(std::string_view);
template std::optional<TerminalMode> parse_choice(std::string_view);
template std::optional<CleanupProvider> parse_choice(std::string_view);
template HotkeyMode otherwise();
template ThemeMode otherwise();
template ComputeDevice otherwise();
template TerminalMode otherwise();
template CleanupProvider otherwise();

std::string_view to_string(HotkeyMode mode) {
    return text_of(mode);
}
std::string_view to_string(ThemeMode mode) {
    return text_of(mode);
}
std::string_view to_string(ComputeDevice device) {
    return text_of(device);
}
std::string_view to_string(TerminalMode mode) {
    return text_of(mode);
}
std::string_view to_string(CleanupProvider provider) {
    return text_of(provider);
}

} // namespace tessivo
