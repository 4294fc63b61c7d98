#pragma once

#include "core/choices.h"

// The theme's palette switched together with the toolkit's own colours and
// font (those of controls that are not styled explicitly: the message boxes
// and the file dialogs). GUI thread only.
namespace tessivo::ui {

// Gives the toolkit the colours of the theme's current palette and accent and
// the theme's font family, so stock dialogs look like the program's own windows.
void apply_toolkit_palette();
// Switches the theme and the toolkit to `mode`; false, with nothing changed,
// when it is current already.
bool switch_theme(ThemeMode mode);
// The mode the theme button switches to: the other one.
ThemeMode toggled_theme_mode();

} // namespace tessivo::ui
