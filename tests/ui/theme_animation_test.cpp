#include "qt_app.h"
#include "ui/components/animations.h"
#include "ui/components/theme.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessivo::ui {
namespace {

namespace t = theme;
namespace a = animations;

struct Palette {
    std::string bg, surface, text_primary, text_secondary;
    bool dark;
    bool operator==(const Palette&) const = default;
};

Palette current_palette() {
    return {t::bg(), t::surface(), t::text_primary(), t::text_secondary(), t::is_dark()};
}

const Palette DARK{"#0f0f1a", "#1a1a30", "#ffffff", "#c0c0d8", true};
const Palette LIGHT{"#f0f0f5", "#e0e0ea", "#1a1a2e", "#555570", false};

// A stored mode selects the palette: only the exact text "light" gives the
// light one. The accent stays as it was.
TEST(Theme, ModeSelectsThePalette) {
    struct Case {
        std::vector<const char*> modes; // set one after another
        const Palette& palette;
    };
    const std::vector<Case> cases{
        {{}, DARK}, // at start-up
        {{"light"}, LIGHT},
        {{"light", "dark"}, DARK},
        {{"light", "Light"}, DARK},
        {{"light", ""}, DARK},
        {{"light", " light"}, DARK},
    };
    for (const auto& c : cases) {
        test::reset_theme();
        t::set_accent("#06b6d4");
        for (const char* mode : c.modes) {
            t::set_mode(Choice<ThemeMode>::from_text(mode).value());
        }
        EXPECT_EQ(current_palette(), c.palette) << c.modes.size();
        EXPECT_EQ(t::accent(), "#06b6d4");
        EXPECT_EQ(t::border(), "#06b6d4");
    }
    test::reset_theme();
}

// A preset (matched exactly, case and all) sets the accent and the border; any
// other colour sets the accent alone, and the palette never changes.
TEST(Theme, AccentSetsTheBorderOnlyForAPreset) {
    struct Case {
        std::vector<const char*> accents; // set one after another
        const char* accent;
        const char* border;
    };
    const std::vector<Case> cases{
        {{}, "#a855f7", "#a855f7"}, // at start-up
        {{"#3b82f6", "#A855F7"}, "#A855F7", "#3b82f6"},
        {{"#123456"}, "#123456", "#a855f7"},
        {{"#123456", "#22c55e"}, "#22c55e", "#22c55e"},
    };
    for (const auto& c : cases) {
        test::reset_theme();
        for (const char* accent : c.accents) {
            t::set_accent(accent);
        }
        EXPECT_EQ(t::accent(), c.accent) << c.accents.size();
        EXPECT_EQ(t::border(), c.border) << c.accents.size();
        EXPECT_EQ(current_palette(), DARK);
    }
    for (const auto& preset : t::ACCENT_PRESETS) {
        t::set_accent("#123456");
        t::set_accent(preset.accent);
        EXPECT_EQ(t::accent(), preset.accent) << preset.name;
        EXPECT_EQ(t::border(), preset.border) << preset.name;
    }
    test::reset_theme();
}

TEST(Theme, FontsUseTheFamilyOfTheSystem) {
    struct Case {
        QFont font;
        int points;
        bool bold;
    };
    const std::vector<Case> cases{
        {t::font_label(), 12, false}, {t::font_label_bold(), 13, true}, {t::font_small(), 11, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.font.family().toStdString(), "Inter");
        EXPECT_EQ(c.font.pointSize(), c.points);
        EXPECT_EQ(c.font.bold(), c.bold);
    }
}

TEST(Animations, LerpColourTruncatesEachChannel) {
    struct Case {
        const char* from;
        const char* to;
        double t;
        const char* blended;
    };
    const std::vector<Case> cases{
        {"#000000", "#ffffff", 0.5, "#7f7f7f"}, // 127.5 truncated
        {"#12ab34", "#fedcba", 0.0, "#12ab34"},  {"#12ab34", "#fedcba", 1.0, "#fedcba"},
        {"##ff0000", "#0000ff", 0.5, "#7f007f"}, // any number of leading "#"
        {"#FF8000", "#0f0F1a", 0.25, "#c36306"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(a::lerp_color(c.from, c.to, c.t), c.blended) << c.from << " " << c.to << " " << c.t;
    }
}

// The status dot eases 18 % of the gap per frame: toward a brighter channel it
// stops a few units short, toward a darker one it arrives.
TEST(Animations, EasingStopsShortOnlyWhenBrightening) {
    auto ease = [](std::string colour, const std::string& to) {
        for (int i = 0; i < 200; ++i) {
            colour = a::lerp_color(colour, to, 0.18);
        }
        return colour;
    };
    EXPECT_EQ(ease("#000000", "#ffffff"), "#fafafa");
    EXPECT_EQ(ease("#ffffff", "#000000"), "#000000");
}

TEST(Animations, HexToRgbReadsOnlySixDigits) {
    EXPECT_EQ(a::hex_to_rgb("#0f0F1a"), (std::array<int, 3>{15, 15, 26}));
    EXPECT_EQ(a::hex_to_rgb("##ffffff"), (std::array<int, 3>{255, 255, 255}));
    for (const char* bad : {"#fff", "#12345g", "", "#1234567", "0x1234"}) {
        EXPECT_THROW(a::hex_to_rgb(bad), std::invalid_argument) << bad;
    }
}

TEST(Animations, PulseStartsAtTheMidpointRisingFirst) {
    struct Case {
        long long tick;
        double lo, hi;
        int period;
        double value;
    };
    const std::vector<Case> cases{
        {5, 0, 1, 20, 1.0},                        // a quarter period
        {15, 0, 1, 20, 0.0},                       // three quarters
        {20, 6, 10, 20, 8.0},                      // a full period: the midpoint again
        {0, 2, 4, 30, 3.0},   {-5, 0, 1, 20, 0.0}, // a negative tick counts back from the period
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(a::pulse_value(c.tick, c.lo, c.hi, c.period), c.value, 1e-12) << c.tick;
    }
    EXPECT_GT(a::pulse_value(1, 0, 1), 0.5);
}

TEST(Animations, SpinnerTurnsOnceEverySixtyFrames) {
    struct Case {
        long long tick;
        double speed;
        double angle;
    };
    const std::vector<Case> cases{{61, 6.0, 6.0}, {60, 6.0, 0.0}, {59, 6.0, 354.0}, {7, 100.0, 340.0}};
    for (const auto& c : cases) {
        EXPECT_NEAR(a::spinner_angle(c.tick, c.speed), c.angle, 1e-9) << c.tick;
    }
    EXPECT_NEAR(a::spinner_angle(61), 6.0, 1e-9); // the default speed
}

} // namespace
} // namespace tessivo::ui
