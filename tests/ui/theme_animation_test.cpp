#include "qt_app.h"
#include "ui/components/animations.h"
#include "ui/components/theme.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessivo::ui {
namespace {

namespace t = theme;
namespace a = animations;

std::string palette() {
    return t::bg() + " " + t::surface() + " " + t::text_primary() + " " + t::text_secondary();
}
std::string accent() {
    return t::accent() + " " + t::border();
}
std::string num(double v) {
    return std::to_string(v);
}

std::string ease(const std::string& from, const std::string& to) {
    std::string c = from;
    for (int i = 0; i < 200; ++i) {
        c = a::lerp_color(c, to, 0.18);
    }
    return c;
}

struct Case {
    const char* name;
    std::function<std::string()> actual;
    std::string expected;
};

TEST(ThemeAndAnimation, EdgeCases) {
    const std::vector<Case> cases{
        {"start-up palette", [] { return palette() + " " + std::to_string(t::is_dark()); },
         "#0f0f1a #1a1a30 #ffffff #c0c0d8 1"},
        {"start-up accent", [] { return accent(); }, "#a855f7 #a855f7"},
        {"light palette",
         [] {
             t::set_mode("light");
             return palette() + " " + std::to_string(t::is_dark());
         },
         "#f0f0f5 #e0e0ea #1a1a2e #555570 0"},
        {"mode leaves the accent",
         [] {
             t::set_accent("#06b6d4");
             t::set_mode("light");
             return accent();
         },
         "#06b6d4 #06b6d4"},
        {"\"Light\" is dark",
         [] {
             t::set_mode("light");
             t::set_mode("Light");
             return palette();
         },
         "#0f0f1a #1a1a30 #ffffff #c0c0d8"},
        {"empty mode is dark",
         [] {
             t::set_mode("light");
             t::set_mode("");
             return std::to_string(t::is_dark());
         },
         "1"},
        {"upper-case preset is no preset",
         [] {
             t::set_accent("#3b82f6");
             t::set_accent("#A855F7");
             return accent();
         },
         "#A855F7 #3b82f6"},
        {"preset after a custom accent",
         [] {
             t::set_accent("#123456");
             t::set_accent("#22c55e");
             return accent();
         },
         "#22c55e #22c55e"},
        {"preset order",
         [] {
             std::string names;
             for (const auto& p : t::ACCENT_PRESETS) {
                 t::set_accent(p.accent);
                 names += std::string(p.name) + (t::accent() == p.accent && t::border() == p.border ? "+ " : "- ");
             }
             return names;
         },
         "Purple+ Indigo+ Blue+ Cyan+ Green+ Rose+ Amber+ "},
        {"lerp half way truncates", [] { return a::lerp_color("#000000", "#ffffff", 0.5); }, "#7f7f7f"},
        {"lerp t=0", [] { return a::lerp_color("#12ab34", "#fedcba", 0.0); }, "#12ab34"},
        {"lerp t=1", [] { return a::lerp_color("#12ab34", "#fedcba", 1.0); }, "#fedcba"},
        {"lerp accepts repeated #", [] { return a::lerp_color("##ff0000", "#0000ff", 0.5); }, "#7f007f"},
        {"easing up stops 5 short", [] { return ease("#000000", "#ffffff"); }, "#fafafa"},
        {"easing down arrives", [] { return ease("#ffffff", "#000000"); }, "#000000"},
        {"hex to rgb",
         [] {
             auto c = a::hex_to_rgb("#0f0F1a");
             return num(c[0]) + num(c[1]) + num(c[2]);
         },
         num(15) + num(15) + num(26)},
        {"bad colour throws",
         [] {
             std::string out;
             for (auto bad : {"#fff", "#12345g", "", "#1234567"}) {
                 try {
                     a::hex_to_rgb(bad);
                     out += "ok ";
                 } catch (const std::invalid_argument&) {
                     out += "throws ";
                 }
             }
             return out;
         },
         "throws throws throws throws "},
        {"pulse quarter period", [] { return num(a::pulse_value(5, 0, 1, 20)); }, num(1.0)},
        {"pulse three quarters", [] { return num(a::pulse_value(15, 0, 1, 20)); }, num(0.0)},
        {"pulse full period", [] { return num(a::pulse_value(20, 6, 10, 20)); }, num(8.0)},
        {"pulse tick 0 is the midpoint", [] { return num(a::pulse_value(0, 2, 4)); }, num(3.0)},
        {"pulse rises first", [] { return std::to_string(a::pulse_value(1, 0, 1) > 0.5); }, "1"},
        {"pulse of a negative tick", [] { return num(a::pulse_value(-5, 0, 1, 20)); }, num(0.0)},
        {"spinner 61", [] { return num(a::spinner_angle(61)); }, num(6.0)},
        {"spinner one turn", [] { return num(a::spinner_angle(60)); }, num(0.0)},
        {"spinner 59", [] { return num(a::spinner_angle(59)); }, num(354.0)},
        {"spinner speed", [] { return num(a::spinner_angle(7, 100.0)); }, num(340.0)},
        {"frame interval", [] { return num(a::FRAME_MS) + num(a::FPS); }, num(33) + num(30)},
        {"sizes",
         [] {
             return num(t::WIDGET_W) + num(t::WIDGET_H_COLLAPSED) + num(t::WIDGET_H_EXPANDED) + num(t::CORNER_RADIUS) +
                    num(t::DRAG_HANDLE_H);
         },
         num(280) + num(80) + num(280) + num(15) + num(20)},
        {"state colours",
         [] {
             return std::string(t::STATE_IDLE) + std::string(t::STATE_RECORDING) + std::string(t::STATE_TRANSCRIBING) +
                    std::string(t::STATE_CLEANING) + std::string(t::STATE_DONE) + std::string(t::STATE_ERROR);
         },
         "#22c55e#ef4444#f59e0b#3b82f6#22c55e#ef4444"},
        {"fonts",
         [] {
             auto d = [](const QFont& f) {
                 return f.family().toStdString() + " " + num(f.pointSize()) + (f.bold() ? " bold" : "") + "; ";
             };
             return d(t::font_label()) + d(t::font_label_bold()) + d(t::font_small());
         },
         "Inter " + num(12) + "; Inter " + num(13) + " bold; Inter " + num(11) + "; "},
    };
    for (const auto& c : cases) {
        test::reset_theme();
        EXPECT_EQ(c.actual(), c.expected) << c.name;
    }
    test::reset_theme();
}

} // namespace
} // namespace tessivo::ui
