#pragma once

#include <QIcon>

#include <filesystem>
#include <optional>
#include <vector>

namespace tessivo::ui {

// The program's icon as the desktop's icon theme keeps it: one PNG per size,
// <hicolor>/<n>x<n>/apps/<APP_ID>.png.
struct AppIcon {
    QIcon icon;
    std::filesystem::path dir; // the hicolor folder it came from
    int sizes = 0;
};

// Every size of the icon in the first of the hicolor folders that holds at
// least one; nothing when none does.
std::optional<AppIcon> find_app_icon(const std::vector<std::filesystem::path>& hicolor_dirs);

// Where the icon is looked for: the installed tree beside the program
// (<prefix>/bin/tessivo -> <prefix>/share/icons/hicolor), then, in a build
// that is not packaged, the source tree's assets.
std::vector<std::filesystem::path> app_icon_dirs();

// Gives every window of the program its icon and the desktop entry's name
// (so docks and window lists match the windows to the installed entry), and
// logs where the icon came from; a warning when it was not found.
void install_app_icon();

} // namespace tessivo::ui
