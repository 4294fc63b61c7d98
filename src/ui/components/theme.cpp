/*
 * Holds the current colours in one shared object and gives out references to its strings. set_mode
 * copies in a whole palette and set_accent replaces the accent part, so they can be called in
 * either order. Neither notifies a widget, so a change appears when the colours are next read. The
 * fonts share one family, and the remaining helpers turn theme strings into Qt types and
 * style-sheet text.
 */
#include "ui/components/theme.h"

#include "ui/components/animations.h"

#include <QFontDatabase>

namespace tessivo::ui::theme {

namespace {

struct Palette {
    const char* bg;
    const char* surface;
    const char* text_primary;
    const char* text_secondary;
};

constexpr Palette DARK{"#0f0f1a", "#1a1a30", "#ffffff", "#c0c0d8"};
constexpr Palette LIGHT{"#f0f0f5", "#e0e0ea", "#1a1a2e", "#555570"};

// Before any setter runs, the theme is the dark palette with the first accent preset.
struct Current {
    bool dark = true;
    std::string bg = DARK.bg;
    std::string surface = DARK.surface;
    std::string text_primary = DARK.text_primary;
    std::string text_secondary = DARK.text_secondary;
    std::string accent{ACCENT_PRESETS[0].accent};
    std::string border{ACCENT_PRESETS[0].border};
};

// Created on first use, so it does not depend on the order in which globals are initialised.
// Access takes no lock.
Current& current() {
    static Current c;
    return c;
}

} // namespace

// The reference stays valid for the program's life, but its text changes with the theme; copy the
// string to keep a colour.
const std::string& bg() {
    return current().bg;
}
const std::string& surface() {
    return current().surface;
}
const std::string& text_primary() {
    return current().text_primary;
}
const std::string& text_secondary() {
    return current().text_secondary;
}
const std::string& accent() {
    return current().accent;
}
const std::string& border() {
    return current().border;
}

void set_mode(ThemeMode mode) {
    auto& c = current();
    c.dark = mode == ThemeMode::dark;
    const Palette& p = c.dark ? DARK : LIGHT;
    c.bg = p.bg;
    c.surface = p.surface;
    c.text_primary = p.text_primary;
    c.text_secondary = p.text_secondary;
}

// "#3b82f6" matches a preset and sets both colours. "#3B82F6" matches none, so the accent changes
// and the border keeps its previous value.
void set_accent(std::string_view color) {
    auto& c = current();
    for (const auto& preset : ACCENT_PRESETS) {
        if (preset.accent == color) {
            c.accent = preset.accent;
            c.border = preset.border;
            return;
        }
    }
    c.accent = color;
}

bool is_dark() {
    return current().dark;
}

const QString& font_family() {
    // Looked up once and then kept, so fonts installed later are not noticed.
    static const QString family = [] {
#if defined(Q_OS_WIN)
        QString wanted = QStringLiteral("Segoe UI");
#elif defined(Q_OS_MACOS)
        QString wanted = QStringLiteral("SF Pro Text");
#else
        QString wanted = QStringLiteral("Inter");
#endif
        if (QFontDatabase::hasFamily(wanted)) {
            return wanted;
        }
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    return family;
}

QFont font(int point_size, bool bold) {
    QFont f(font_family(), point_size, bold ? QFont::Bold : QFont::Normal);
    f.setStyleHint(QFont::SansSerif);
    return f;
}

QFont font_label() {
    return font(12);
}
QFont font_label_bold() {
    return font(13, true);
}
QFont font_small() {
    return font(11);
}

// Passes on the std::invalid_argument of hex_to_rgb when the text is not a six-digit colour.
QColor qcolor(std::string_view hex) {
    const auto rgb = animations::hex_to_rgb(hex);
    return QColor(rgb[0], rgb[1], rgb[2]);
}

// The length is passed because a string_view need not end in a null character.
QString qstr(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString disabled_button_rule(bool transparent) {
    const QColor from = qcolor(text_secondary());
    const QColor to = qcolor(bg());
    // Halves each channel sum: in the dark palette (192, 192, 216) and (15, 15, 26) give (103,
    // 103, 121), which is #676779.
    const QColor text((from.red() + to.red()) / 2, (from.green() + to.green()) / 2, (from.blue() + to.blue()) / 2);
    const QString fill = transparent ? QString("transparent") : qstr(surface());
    return QString("QPushButton:disabled { color: %1; background: %2; border-color: %2; }").arg(text.name(), fill);
}

} // namespace tessivo::ui::theme
