/*
 * Builds the wizard's opening step as a plain column of four title-and-description pairs.
 * Everything is created once in the constructor; the page has nothing to refresh, so it leaves
 * enter() at the empty default.
 */
#include "ui/wizard/welcome_page.h"

#include "ui/components/theme.h"
#include "ui/wizard/wizard_style.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tessivo::ui::wizard {

WelcomePage::WelcomePage(FirstRunWizard& wizard, QWidget* parent) : WizardPage(wizard, parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const std::pair<const char*, const char*> items[] = {
        {"1. Pick a microphone", "Use your system default or choose a specific input."},
        {"2. Test your signal", "Speak for two seconds and confirm Tessivo can hear you."},
        {"3. Choose a model", "Start small and change it later in Settings."},
        {"4. Dictate", "Try the hotkey once before you start."},
    };
    for (const auto& [title, text] : items) {
        auto* t = label(this, title, theme::font_label_bold(), theme::text_primary());
        // The top margin separates the items, since the layout's own spacing is zero.
        t->setContentsMargins(0, 10, 0, 2);
        column->addWidget(t);
        auto* d = label(this, text, theme::font_small(), theme::text_secondary());
        d->setWordWrap(true);
        // Without the cap a wrapped line would still grow as wide as the page.
        d->setMaximumWidth(TEXT_WIDTH);
        column->addWidget(d);
    }
    // The stretch takes the spare height, so the rows stay packed at the top.
    column->addStretch(1);
}

QString WelcomePage::subtitle() const {
    return "Let's check your microphone and choose a local speech model.";
}

} // namespace tessivo::ui::wizard
