/*
 * Builds the program's icon from the PNG files of an icon theme folder and sets it for the whole
 * application. app_icon_dirs lists the candidate folders in order of preference, find_app_icon
 * settles on one of them, and install_app_icon applies the result. The first folder is derived
 * from applicationDirPath, so the application object must exist before this runs.
 */
#include "ui/app_icon.h"

#include "core/logging.h"
#include "core/version.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>

#include <string>
#include <system_error>

namespace tessivo::ui {

namespace {
constexpr int ICON_SIZES[] = {16, 24, 32, 48, 64, 128, 256, 512};
} // namespace

std::optional<AppIcon> find_app_icon(const std::vector<std::filesystem::path>& hicolor_dirs) {
    for (const auto& dir : hicolor_dirs) {
        AppIcon found;
        found.dir = dir;
        for (int size : ICON_SIZES) {
            const auto file =
                dir / (std::to_string(size) + "x" + std::to_string(size)) / "apps" / (std::string(APP_ID) + ".png");
            // With an error code, a path that cannot be examined is skipped like a missing size
            // instead of throwing.
            std::error_code ec;
            if (!std::filesystem::is_regular_file(file, ec)) {
                continue;
            }
            found.icon.addFile(QString::fromStdString(file.string()), QSize(size, size));
            ++found.sizes;
        }
        // Folders are not mixed: a single size found here ends the search, even if a later folder
        // holds more.
        if (found.sizes > 0) {
            return found;
        }
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> app_icon_dirs() {
    const std::filesystem::path exe = QCoreApplication::applicationDirPath().toStdString();
    std::vector<std::filesystem::path> dirs = {(exe / ".." / "share" / "icons" / "hicolor").lexically_normal()};
#ifdef TESSIVO_SOURCE_ASSETS_DIR
    dirs.emplace_back(std::filesystem::path(TESSIVO_SOURCE_ASSETS_DIR) / "icons" / "hicolor");
#endif
    return dirs;
}

void install_app_icon() {
    QGuiApplication::setDesktopFileName(QString::fromUtf8(APP_ID));
    auto log = logging::get("tessivo.ui");
    const auto dirs = app_icon_dirs();
    if (auto found = find_app_icon(dirs)) {
        QGuiApplication::setWindowIcon(found->icon);
        log->debug("Program icon: {} sizes from {}", found->sizes, found->dir.string());
        return;
    }
    std::string where;
    for (const auto& dir : dirs) {
        where += (where.empty() ? "" : ", ") + dir.string();
    }
    log->warn("Program icon not found (looked in {})", where);
}

} // namespace tessivo::ui
