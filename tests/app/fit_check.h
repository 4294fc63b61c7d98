#pragma once

#include <QRect>
#include <QString>

#include <string>
#include <vector>

class QWidget;

namespace tessivo::test {

// One piece of text the user cannot read in full.
struct FitProblem {
    std::string where; // "Settings/General > Switch 'Always on top'"
    std::string what;  // "needs 412 px, has 380"
};

// Walks every visible text-bearing control of `window` (labels, buttons,
// switches, entries' placeholders, drop-downs) and reports text that does not
// fit its control, text cut by a container, a "&" shown as a shortcut mark,
// and two visible texts drawn over each other. Controls with the dynamic
// property "elides_text" set shorten their own text on purpose and are only
// checked for overlap and cutting. `name` prefixes every report.
std::vector<FitProblem> check_fit(QWidget* window, const std::string& name);

std::string describe(const std::vector<FitProblem>& problems);

} // namespace tessivo::test
