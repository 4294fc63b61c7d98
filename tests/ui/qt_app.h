#pragma once

#include "ui/components/theme.h"

namespace tessivo::test {

// Puts the theme back to the start-up palette and accent (dark, purple).
inline void reset_theme() {
    ui::theme::set_mode(ThemeMode::dark);
    ui::theme::set_accent("#a855f7");
}

} // namespace tessivo::test
