#pragma once

namespace tessivo::ui {

// What the idle state means right now: ready to dictate, waiting for the
// chosen model, or waiting for the setup window to finish. The card's title
// and the tray say "Ready" only for ready.
enum class IdleNote { ready, model_missing, setting_up };

} // namespace tessivo::ui
