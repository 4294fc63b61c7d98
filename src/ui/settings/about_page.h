#pragma once

#include "core/net/updater.h"
#include "ui/settings/controls.h"
#include "ui/settings/settings_page.h"

#include <QDialog>
#include <QPointer>

#include <filesystem>
#include <optional>
#include <vector>

namespace tessivo::ui::settings {

class SettingsWindow;

// The first icon file found: icon_source.png, else icon_source.jpeg, in the first folder holding either.
std::optional<std::filesystem::path> find_icon(const std::vector<std::filesystem::path>& dirs);

// The small modal notice of a newer version: both versions, a critical
// badge, the release notes and a button that opens the download page.
class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int WIDTH = 380;
    static constexpr int HEIGHT = 320;
    UpdateDialog(SettingsWindow& window, QWidget* parent, const updater::UpdateInfo& info,
                 const std::function<void()>& on_download);

    Label* version_label() const { return _version; }
    Label* badge() const { return _badge; }
    Label* notes() const { return _notes; }
    Button* download_button() const { return _download; }
    Button* not_now_button() const { return _not_now; }
    Button* close_button() const { return _close; }

private:
    Label* _version = nullptr;
    Label* _badge = nullptr;
    Label* _notes = nullptr;
    Button* _download = nullptr;
    Button* _not_now = nullptr;
    Button* _close = nullptr;
};

// The About tab: icon, name, version, the web-site link and the update check.
class AboutPage : public SettingsPage {
    Q_OBJECT
public:
    AboutPage(SettingsWindow& window, QWidget* parent);

    void check_for_update();
    void show_update_dialog(const updater::UpdateInfo& info);

    QLabel* icon() const { return _icon; }
    Label* name_label() const { return _name; }
    Label* version_label() const { return _version; }
    Label* link_label() const { return _link; }
    Label* status_label() const { return _status; }
    Button* check_button() const { return _check; }
    UpdateDialog* update_dialog() const { return _dialog; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _set_status(const QString& text, const std::string& colour);

    QLabel* _icon = nullptr;
    Label* _name = nullptr;
    Label* _version = nullptr;
    Label* _link = nullptr;
    Label* _status = nullptr;
    Button* _check = nullptr;
    QPointer<UpdateDialog> _dialog;
};

} // namespace tessivo::ui::settings
