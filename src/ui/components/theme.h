#pragma once

#include "core/choices.h"

#include <QColor>
#include <QFont>
#include <QString>

#include <array>
#include <string>
#include <string_view>

// The single source of colours, fonts and sizes for every window. One current
// palette (dark or light) and one current accent, changed at run time on the
// GUI thread; windows re-read them when they build or refresh.
namespace tessivo::ui::theme {

// Palette: changes with set_mode.
const std::string& bg();
const std::string& surface();
const std::string& text_primary();
const std::string& text_secondary();
// Accent: changes with set_accent.
const std::string& accent();
const std::string& border();

struct AccentPreset {
    std::string_view accent;
    std::string_view border;
    std::string_view name;
};

inline constexpr std::array<AccentPreset, 7> ACCENT_PRESETS{{
    {"#a855f7", "#a855f7", "Purple"},
    {"#6366f1", "#6366f1", "Indigo"},
    {"#3b82f6", "#3b82f6", "Blue"},
    {"#06b6d4", "#06b6d4", "Cyan"},
    {"#22c55e", "#22c55e", "Green"},
    {"#f43f5e", "#f43f5e", "Rose"},
    {"#f59e0b", "#f59e0b", "Amber"},
}};

// State colours, the same in both palettes.
inline constexpr std::string_view STATE_IDLE = "#22c55e";
inline constexpr std::string_view STATE_RECORDING = "#ef4444";
inline constexpr std::string_view STATE_TRANSCRIBING = "#f59e0b";
inline constexpr std::string_view STATE_CLEANING = "#3b82f6";
inline constexpr std::string_view STATE_DONE = "#22c55e";
inline constexpr std::string_view STATE_ERROR = "#ef4444";

// Sizes in pixels.
inline constexpr int WIDGET_W = 280;
inline constexpr int WIDGET_H_COLLAPSED = 80;
inline constexpr int WIDGET_H_EXPANDED = 280;
inline constexpr int CORNER_RADIUS = 15;
inline constexpr int DRAG_HANDLE_H = 20;

// Selects the palette. Leaves the accent alone.
void set_mode(ThemeMode mode);
// A preset's accent colour (exact, case-sensitive match) sets ACCENT and BORDER
// to that preset; any other colour sets ACCENT alone.
void set_accent(std::string_view color);
bool is_dark();

// The family every window uses: "Inter" on Linux ("Segoe UI" on Windows,
// "SF Pro Text" on macOS), or the system's sans-serif where it is not installed.
// Needs the GUI application to exist.
const QString& font_family();
QFont font(int point_size, bool bold = false);
QFont font_label();      // 12
QFont font_label_bold(); // 13 bold
QFont font_small();      // 11

// The one look of a disabled push button, as a style-sheet rule: a quiet
// SURFACE fill (a transparent button stays transparent), its outline in the
// fill's colour, and text halfway between TEXT_SECONDARY and the background,
// so it reads as out of use next to any enabled button.
QString disabled_button_rule(bool transparent = false);

// "#rrggbb" as a QColor / a QString for style sheets.
QColor qcolor(std::string_view hex);
QString qstr(std::string_view text);

} // namespace tessivo::ui::theme
