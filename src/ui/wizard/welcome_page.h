#pragma once

#include "ui/wizard/wizard_page.h"

namespace tessivo::ui::wizard {

// Step 0: what the wizard is about to do.
class WelcomePage : public WizardPage {
    Q_OBJECT
public:
    WelcomePage(FirstRunWizard& wizard, QWidget* parent);
    QString subtitle() const override;
};

} // namespace tessivo::ui::wizard
