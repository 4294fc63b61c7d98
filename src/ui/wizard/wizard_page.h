#pragma once

#include <QString>
#include <QWidget>

namespace tessivo::ui {
class FirstRunWizard;
}

namespace tessivo::ui::wizard {

// One step of the first-run wizard: builds its controls once and refreshes
// them each time the step is shown. The wizard owns the choices.
class WizardPage : public QWidget {
public:
    WizardPage(FirstRunWizard& wizard, QWidget* parent) : QWidget(parent), _wizard(wizard) {}

    virtual QString subtitle() const = 0;
    // The step is shown (again).
    virtual void enter() {}

protected:
    FirstRunWizard& _wizard;
};

} // namespace tessivo::ui::wizard
