// Delivery on a headless Sway into native Wayland applications and an XWayland
// one: every string of the delivery table arrives byte for byte when typed
// with the virtual keyboard and when pasted through the compositor's
// clipboard, and nothing the user had on the clipboard or in the primary
// selection is lost.
#include <gtest/gtest.h>

#include "platform/linux/linux_session.h"
#include "platform/linux/wayland_text_injector.h"

#include "delivery_checks.h"
#include "support/delivery_strings.h"
#include "support/process.h"
#include "text_targets.h"

#include <sstream>

namespace tessivo::platform {
namespace {

using test::TargetKind;
using test::TextTarget;
using namespace std::chrono_literals;

// `count` different CJK ideographs in a row, each once: more distinct
// characters than one keymap holds.
std::string distinct_ideographs(char32_t count) {
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + count; ++c) {
        text += char(0xE0 | (c >> 12));
        text += char(0x80 | ((c >> 6) & 0x3F));
        text += char(0x80 | (c & 0x3F));
    }
    return text;
}

// The delivery table, and a text that needs several keymaps.
std::vector<test::DeliveryString> wayland_table() {
    auto table = test::delivery_strings();
    table.push_back({"300 distinct characters", distinct_ideographs(300) + " end"});
    return table;
}

TEST(WaylandDelivery, EveryStringArrivesExactlyTypedAndPasted) {
    // Native Wayland applications, and an X11 one under XWayland.
    for (TargetKind kind : {TargetKind::wayland_qt, TargetKind::foot, TargetKind::xwayland_xterm}) {
        SCOPED_TRACE(test::target_name(kind));
        TextTarget target(kind);
        WaylandTextInjector injector;
        for (const test::DeliveryString& c : wayland_table()) {
            SCOPED_TRACE(c.name);
            for (bool typed : {true, false}) {
                SCOPED_TRACE(typed ? "typed" : "pasted");
                test::expect_delivery(
                    target, c.name, c.text, typed ? DeliveryPath::typed : DeliveryPath::pasted,
                    [&] { return typed ? injector.type_text(c.text) : injector.paste_text(c.text); },
                    // Typing thousands of characters takes a while in a busy terminal.
                    10s + c.text.size() * 3ms);
            }
        }
    }
}

TEST(WaylandDelivery, ShortTextsAreTypedLongOnesAndControlCharactersPasted) {
    struct Choice {
        const char* what;
        std::string text;
        DeliveryPath path;
    };
    const Choice choices[] = {
        {"characters of no US key", "Привет 你好 🎉 é", DeliveryPath::typed},
        {"tabs and newlines", "a\tb\nc", DeliveryPath::typed},
        {"a long text", std::string(WaylandTextInjector::TYPE_MAX_CHARS + 1, 'y'), DeliveryPath::pasted},
        {"a control character", std::string("bell \a here"), DeliveryPath::pasted},
    };
    TextTarget target(TargetKind::wayland_qt);
    WaylandTextInjector injector;
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.what);
        target.clear();
        InjectionResult result = injector.inject(c.text);
        EXPECT_EQ(target.wait_for(c.text), c.text);
        EXPECT_EQ(result.path, c.path);
        EXPECT_TRUE(result.complete) << result.problem;
    }
}

// Every type the selection's holder offers, read by another client (wl-paste).
test::SelectionForms selection_forms(bool primary) {
    std::vector<std::string> base = {"wl-paste", "--no-newline"};
    if (primary)
        base.push_back("--primary");
    test::SelectionForms forms;
    auto list_argv = base;
    list_argv.push_back("--list-types");
    auto list = test::run_process(list_argv);
    std::istringstream names(list.out);
    std::string name;
    while (std::getline(names, name)) {
        auto argv = base;
        argv.insert(argv.end(), {"--type", name});
        auto form = test::run_process(argv);
        if (form.exit_status == 0)
            forms[name] = form.out;
    }
    return forms;
}

TEST(WaylandDelivery, TheSelectionsKeepEveryTypeTheyHeldBefore) {
    // A Qt application holds text, HTML and an image on the clipboard; another
    // client has text in the primary selection.
    TextTarget owner(TargetKind::wayland_qt);
    // A Wayland application may set the clipboard only after some input of the
    // user's (the compositor checks the event's serial): a keystroke first.
    WaylandTextInjector().type_text("k");
    ASSERT_EQ(owner.wait_for("k"), "k");
    owner.offer_rich_clipboard();
    const auto clipboard_before = test::read_held_selection([] { return selection_forms(false); });
    for (const char* form : {"text/html", "image/png"}) {
        ASSERT_TRUE(clipboard_before.forms.contains(form)) << form << " of " << clipboard_before.forms.size();
        ASSERT_FALSE(clipboard_before.unstable.contains(form)) << form;
    }
    // wl-copy stays behind to serve the selection: not with the test's pipes.
    auto primary = test::run_process({"sh", "-c", "wl-copy --primary 'selected words ✓' >/dev/null 2>&1"});
    ASSERT_EQ(primary.exit_status, 0) << primary.err;
    auto primary_before = selection_forms(true);
    ASSERT_FALSE(primary_before.empty());

    for (TargetKind kind : {TargetKind::foot, TargetKind::wayland_qt}) {
        SCOPED_TRACE(test::target_name(kind));
        TextTarget target(kind);
        const std::string text = "Über den Fluss — 🎉 pasted";
        InjectionResult result = WaylandTextInjector().paste_text(text);
        EXPECT_EQ(target.wait_for(text), text);
        EXPECT_EQ(result.path, DeliveryPath::pasted);
        test::expect_selection_kept(clipboard_before, selection_forms(false));
        EXPECT_EQ(selection_forms(true), primary_before);
    }
}

TEST(WaylandDelivery, AnEmptyClipboardIsEmptyAgainAfterThePaste) {
    test::run_process({"sh", "-c", "wl-copy --clear && wl-copy --primary --clear"});
    TextTarget target(TargetKind::foot);
    EXPECT_EQ(WaylandTextInjector().paste_text("only for now").path, DeliveryPath::pasted);
    EXPECT_EQ(target.wait_for("only for now"), "only for now");
    EXPECT_TRUE(selection_forms(false).empty());
    EXPECT_TRUE(selection_forms(true).empty());
}

} // namespace
} // namespace tessivo::platform
