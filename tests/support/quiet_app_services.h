#pragma once

#include "app/app.h"

#include <filesystem>
#include <optional>

namespace tessivo::test {

// Services for a controller under the offscreen platform that reach nothing
// outside the process: platform objects that do nothing, a recogniser that is
// ready and hears nothing, no update, no terminal service, and the history in
// `history_file`. `tray_available` as in AppServices.
app::AppServices quiet_app_services(const std::filesystem::path& history_file,
                                    std::optional<bool> tray_available = std::nullopt);

} // namespace tessivo::test
