#include "ui/settings/settings_page.h"

namespace tessivo::ui::settings {

SettingsPage::~SettingsPage() = default;

} // namespace tessivo::ui::settings
