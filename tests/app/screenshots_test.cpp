// The floating widget on the X server in both palettes: collapsed, expanded
// with history, with the update banner and with a sub-text, saved as PNG
// artifacts for review.
#include "support/temp_home.h"
#include "ui/components/theme.h"
#include "ui/floating_widget.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

namespace tessivo::ui {
namespace {

TEST(WidgetScreenshots, CollapsedExpandedBannerBothPalettes) {
    const char* dir = std::getenv("TESSIVO_APP_ARTIFACTS");
    ASSERT_NE(dir, nullptr);
    QDir().mkpath(dir);
    for (const char* mode : {"dark", "light"}) {
        test::TempHome home;
        theme::set_mode(mode);
        theme::set_accent("#a855f7");
        FloatingWidgetOptions o;
        o.config = std::make_shared<SharedConfig>();
        o.hotkey = "ctrl+shift+space";
        o.demo_mode = true;
        o.history_file = home.path() / "history.json";
        FloatingWidget w(std::move(o));
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        auto save = [&](const std::string& name, QSize expected) {
            QTest::qWait(120);
            EXPECT_EQ(w.size(), expected) << name;
            const QString file = QString("%1/widget_%2_%3.png").arg(dir, mode, QString::fromStdString(name));
            EXPECT_TRUE(w.grab().save(file)) << file.toStdString();
        };
        save("collapsed", {280, 80});
        w.set_state(State::IDLE, "Too short — try again");
        save("sub_text", {280, 80});
        w.set_state(State::RECORDING);
        w.add_transcript("Schedule a meeting with the team for Thursday at 3 PM.", 3.1);
        w.add_transcript("Send an email to John about the Q3 report.", 2.4);
        w._toggle_expand();
        save("expanded_history", {280, 280});
        w.show_update_banner({"0.4.0", "", "https://example.invalid/get", false});
        save("expanded_banner", {280, 308});
        w._toggle_expand();
        save("collapsed_banner", {280, 108});
    }
}

} // namespace
} // namespace tessivo::ui
