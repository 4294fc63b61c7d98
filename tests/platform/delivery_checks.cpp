/*
 * Runs one delivery against a text target and compares a selection's contents from before and
 * after a delivery. The delivery check clears the target, times the call alone, then waits for the
 * text; its expectations are non-fatal, so one run can show several mismatches. The selection
 * check needs a snapshot read before the delivery, because its list of unstable forms decides how
 * strictly each form is compared.
 */
#include "delivery_checks.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tessivo::test {

void expect_delivery(TextTarget& target, const char* name, const std::string& text, platform::DeliveryPath path,
                     const std::function<platform::InjectionResult()>& deliver, std::chrono::milliseconds timeout) {
    target.clear();
    // Has to exist before the delivery runs, or the warnings counted at the end would miss it.
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    const platform::InjectionResult result = deliver();
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    const std::string got = target.wait_for(text, timeout);
    std::printf("%-14s %-26s %-18s %7.0f ms %s\n", target_name(target.kind()), name, to_string(result.path),
                took.count(), got == text ? "exact" : "WRONG");
    // Finds the first wrong byte: for "abXd" against "abcd" it stops at 2 and the message shows
    // "Xd". If the text was merely cut short, it stops at the end of what arrived.
    size_t same = 0;
    while (same < got.size() && same < text.size() && got[same] == text[same])
        ++same;
    EXPECT_TRUE(got == text) << got.size() << " bytes arrived of " << text.size() << ", the first " << same
                             << " right; then: " << got.substr(same, 80);
    EXPECT_TRUE(result.complete) << result.problem;
    EXPECT_EQ(std::string(to_string(result.path)), to_string(path));
    EXPECT_EQ(log.count("[WARNING]"), 0u) << log.text();
}

HeldSelection read_held_selection(const std::function<SelectionForms()>& read) {
    HeldSelection held{read(), {"image/ico", "image/x-ico", "image/cur", "image/vnd.microsoft.icon"}};
    SelectionForms again = read();
    // A form missing from the second read compares as empty, so it becomes unstable too unless it
    // was empty before.
    for (const auto& [form, bytes] : held.forms)
        if (again[form] != bytes)
            held.unstable.insert(form);
    return held;
}

void expect_selection_kept(const HeldSelection& before, const SelectionForms& after) {
    EXPECT_EQ(after.size(), before.forms.size());
    for (const auto& [form, bytes] : before.forms) {
        SCOPED_TRACE(form);
        const auto found = after.find(form);
        const std::string now = found == after.end() ? std::string() : found->second;
        if (before.unstable.contains(form))
            EXPECT_EQ(now.size(), bytes.size());
        else
            EXPECT_TRUE(now == bytes) << now.size() << " bytes, " << bytes.size() << " before";
    }
}

} // namespace tessivo::test
