#pragma once

#include "platform/contracts/text_injector.h"
#include "text_targets.h"

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace tessivo::test {

// Delivers `text` into `target` with `deliver` and checks what the user gets:
// exactly `text` arrives (else how much of it did, and what came instead), the
// injector says it is complete and took `path`, and nothing was logged as a
// warning. Prints one row of the delivery table: target, string, path, time.
void expect_delivery(TextTarget& target, const char* name, const std::string& text, platform::DeliveryPath path,
                     const std::function<platform::InjectionResult()>& deliver,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Every form a selection's holder offers (type name to bytes), as another
// client reads it.
using SelectionForms = std::map<std::string, std::string>;

// What a selection held before a delivery. Some encoders (Qt's ICO and CUR)
// leave padding bytes undefined, so a form may differ from one read to the
// next even at its holder: of those forms only the size can be compared.
struct HeldSelection {
    SelectionForms forms;
    std::set<std::string> unstable;
};

// Reads the selection with `read` twice and marks the forms that changed in
// between, and those of the encoders above, as unstable.
HeldSelection read_held_selection(const std::function<SelectionForms()>& read);

// Expects `after` to hold as many forms as `before`, each with the same bytes
// (an unstable one: as many bytes).
void expect_selection_kept(const HeldSelection& before, const SelectionForms& after);

} // namespace tessivo::test
