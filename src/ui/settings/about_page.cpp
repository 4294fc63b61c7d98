/*
 * Fills the About tab, runs the update check and shows a newer version in a dialog. The button
 * starts check_for_update, which asks the service on a worker thread and posts the answer back to
 * the GUI thread. An answer with update details leads to show_update_dialog, whose download button
 * opens the address and changes the status line. The worker, the posted function and the dialog's
 * callback hold the page through a QPointer, since the page may be destroyed while they wait.
 */
#include "ui/settings/about_page.h"

#include "core/logging.h"
#include "core/named_thread.h"
#include "core/net/peers.h"
#include "core/version.h"
#include "ui/components/theme.h"
#include "ui/gui_dispatch.h"
#include "ui/settings/lanczos.h"
#include "ui/settings/settings_window.h"
#include "ui/window_placement.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <string>

namespace tessivo::ui::settings {

// Folder order outranks file type: a JPEG in the first folder is returned even when the second
// folder holds a PNG.
std::optional<std::filesystem::path> find_icon(const std::vector<std::filesystem::path>& dirs) {
    for (const auto& dir : dirs) {
        for (const char* name : {"icon_source.png", "icon_source.jpeg"}) {
            // With an error_code, a missing or unreadable folder makes the test false instead of
            // throwing, so the search goes on to the next candidate.
            std::error_code ec;
            if (std::filesystem::is_regular_file(dir / name, ec)) {
                return dir / name;
            }
        }
    }
    return std::nullopt;
}

AboutPage::AboutPage(SettingsWindow& window, QWidget* parent) : SettingsPage(window, parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(8, 0, 8, 0);
    col->setSpacing(0);
    auto log = logging::get("tessivo.settings");
    const auto& dirs = _window.services().asset_dirs;
    const auto path = find_icon(dirs);
    // The image is null both when no file was found and when the file can't be decoded; the
    // branches below look at path to log the two cases apart.
    const QImage image = path ? QImage(QString::fromStdString(path->string())) : QImage();
    if (!image.isNull()) {
        log->debug("About icon: {}", path->string());
        _icon = new QLabel(this);
        _icon->setPixmap(QPixmap::fromImage(lanczos_scale(image, 120, 120)));
        _icon->setFixedSize(120, 120);
        _icon->setStyleSheet("background: transparent;");
        col->addSpacing(16);
        col->addWidget(_icon, 0, Qt::AlignHCenter);
        col->addSpacing(4);
    } else if (path) {
        log->warn("About icon {} is not a readable image", path->string());
    } else {
        std::string where;
        for (const auto& dir : dirs) {
            where += (where.empty() ? "" : ", ") + dir.string();
        }
        log->warn("About icon not found (looked in {})", where);
    }
    _name = new Label("Tessivo", theme::font(16, true), {{"text", theme::text_primary()}}, this);
    col->addSpacing(16);
    col->addWidget(_name, 0, Qt::AlignHCenter);
    col->addSpacing(2);
    _version = note(QString("Version %1  (build %2)").arg(APP_VERSION, APP_BUILD), this);
    col->addWidget(_version, 0, Qt::AlignHCenter);
    col->addSpacing(4 + 8);
    _link = new Label(QString::fromStdString(peers::website_host()), theme::font_small(), {{"text", theme::accent()}},
                      this);
    _link->setCursor(Qt::PointingHandCursor);
    _link->installEventFilter(this);
    _window.register_accent(_link, {{"text", "ACCENT"}});
    col->addWidget(_link, 0, Qt::AlignHCenter);
    col->addSpacing(2 + 8);
    _status = note("", this);
    col->addWidget(_status, 0, Qt::AlignHCenter);
    col->addSpacing(4 + 4);
    _check = new Button("Check for Updates",
                        {{"fill", theme::surface()},
                         {"hover", theme::accent()},
                         {"border", theme::border()},
                         {"text", theme::text_primary()}},
                        this, 150);
    _window.register_accent(_check, {{"border", "BORDER"}, {"hover", "ACCENT"}, {"text", "TEXT_PRIMARY"}});
    connect(_check, &QPushButton::clicked, this, &AboutPage::check_for_update);
    col->addWidget(_check, 0, Qt::AlignHCenter);
    col->addSpacing(4);
    col->addStretch(1);
}

bool AboutPage::eventFilter(QObject* watched, QEvent* event) {
    // The order of the tests matters: the cast to QMouseEvent is valid only once the event type is
    // known to be a mouse press.
    if (watched == _link && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        _window.services().open_url(peers::website_url());
        // Returning true ends the handling of this press; every other event goes on to the base
        // class.
        return true;
    }
    return SettingsPage::eventFilter(watched, event);
}

void AboutPage::_set_status(const QString& text, const std::string& colour) {
    _status->setText(text);
    _status->set_colour("text", colour);
    _status->restyle();
}

void AboutPage::check_for_update() {
    _set_status("Checking…", theme::text_secondary());
    QPointer<AboutPage> self(this);
    // The function is copied on the GUI thread, so the worker calls its own copy and needs neither
    // the page nor the window, which may close during the check.
    auto check = _window.services().check_for_update;
    start_named_thread("update-check", [self, check] {
        std::optional<updater::UpdateInfo> info;
        try {
            info = check();
        } catch (const std::exception&) {
            info.reset();
        }
        // The page is looked at only inside the posted function. There it runs on the GUI thread,
        // so the page can't be destroyed between the test and its use.
        post_to_gui([self, info] {
            if (!self) {
                return;
            }
            if (info) {
                self->show_update_dialog(*info);
            } else {
                self->_set_status("You're up to date.", std::string(theme::STATE_DONE));
            }
        });
    });
}

void AboutPage::show_update_dialog(const updater::UpdateInfo& info) {
    _set_status(QString("v%1 available").arg(QString::fromStdString(info.latest_version)), theme::accent());
    QPointer<AboutPage> self(this);
    // The address is copied because info is only a reference, while the callback runs later, when
    // the user clicks.
    const std::string url = info.download_url;
    // The dialog shows itself from its constructor and deletes itself when closed. _dialog is a
    // QPointer that turns null at that point, so nothing here has to free it.
    _dialog = new UpdateDialog(_window, this, info, [self, url] {
        if (!self) {
            return;
        }
        self->_window.services().open_url(url);
        self->_set_status("Download started in browser.", std::string(theme::STATE_DONE));
    });
}

// Builds the whole dialog at a fixed size and shows it before returning. It uses show() rather
// than exec(), so the caller goes on at once and the user's choice arrives later through the
// button signals.
UpdateDialog::UpdateDialog(SettingsWindow& window, QWidget* parent, const updater::UpdateInfo& info,
                           const std::function<void()>& on_download)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setWindowTitle("Update Available");
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(WIDTH, HEIGHT);
    setObjectName("updateDialog");
    // The selector names this one object, so the background isn't inherited by the widgets inside
    // the dialog.
    setStyleSheet(QString("QDialog#updateDialog { background: %1; }").arg(theme::qstr(theme::bg())));
    const QRect over(window.pos(), window.size());
    QScreen* screen = screen_for(over);
    // Placement is relative to the settings window, not to the parent page. Without a screen, an
    // empty rectangle is passed as the available area.
    move(place_over(over, QSize(WIDTH, HEIGHT), screen ? screen->availableGeometry() : QRect()));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(2, 2, 2, 2);
    auto* frame = new Frame({{"fill", theme::bg()}, {"border", theme::border()}}, 0, this);
    outer->addWidget(frame);
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(1, 1, 1, 1);
    col->setSpacing(0);

    auto* bar = new Frame({{"fill", theme::surface()}}, 0, frame);
    bar->setFixedHeight(34);
    auto* bar_row = new QHBoxLayout(bar);
    bar_row->setContentsMargins(10, 0, 0, 0);
    bar_row->addWidget(new Label("Update Available", theme::font_small(), {{"text", theme::text_secondary()}}, bar), 1);
    _close = new Button(
        "✕", {{"fill", "transparent"}, {"hover", theme::border()}, {"text", theme::text_secondary()}, {"radius", "0"}},
        bar, 34, 34);
    window.register_accent(_close, {{"hover", "BORDER"}});
    connect(_close, &QPushButton::clicked, this, &QDialog::reject);
    bar_row->addWidget(_close);
    col->addWidget(bar);

    col->addSpacing(16);
    _version = new Label(QString("v%1  →  v%2").arg(APP_VERSION, QString::fromStdString(info.latest_version)),
                         theme::font(14, true), {{"text", theme::accent()}}, frame);
    col->addWidget(_version, 0, Qt::AlignHCenter);
    col->addSpacing(4);
    _badge = info.is_critical
                 ? new Label("⚠  Critical Update", theme::font_small(), {{"text", "#ef4444"}}, frame)
                 : new Label("What's new", theme::font_small(), {{"text", theme::text_secondary()}}, frame);
    col->addWidget(_badge, 0, Qt::AlignHCenter);
    col->addSpacing(8);

    auto* box = new Frame({{"fill", theme::surface()}}, 6, frame);
    auto* box_col = new QVBoxLayout(box);
    box_col->setContentsMargins(12, 10, 12, 10);
    const QString notes = QString::fromStdString(info.release_notes).trimmed();
    _notes = new Label(notes.isEmpty() ? QString("No release notes provided.") : notes, theme::font_small(),
                       {{"text", theme::text_primary()}}, box);
    _notes->setWordWrap(true);
    // Inside the 380-pixel dialog the layout margins take 4, 2, 32 and 24 pixels, which leaves 318
    // for the text. The cap of 320 would start to matter only if the dialog were made wider or the
    // margins smaller.
    _notes->setMaximumWidth(320);
    _notes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Notes longer than the box are cut at its edge; the full text is in the tooltip.
    _notes->setToolTip(notes);
    box_col->addWidget(_notes, 1);
    auto* box_row = new QHBoxLayout();
    box_row->setContentsMargins(16, 0, 16, 0);
    box_row->addWidget(box);
    // The notes box has the only stretch in this column, so it takes whatever height the fixed
    // rows leave over.
    col->addLayout(box_row, 1);
    col->addSpacing(16);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addStretch(1);
    _not_now = new Button("Not Now",
                          {{"fill", theme::surface()}, {"hover", theme::border()}, {"text", theme::text_secondary()}},
                          frame, 110);
    window.register_accent(_not_now, {{"hover", "BORDER"}});
    _download = new Button("Download Update", {{"fill", theme::accent()}, {"hover", theme::border()}}, frame, 140);
    window.register_accent(_download, {{"fill", "ACCENT"}, {"hover", "BORDER"}});
    connect(_not_now, &QPushButton::clicked, this, &QDialog::reject);
    connect(_download, &QPushButton::clicked, this, [this, on_download] {
        // Closing comes first, so the modal dialog is out of the way when the browser opens.
        // WA_DeleteOnClose defers the deletion to the event loop, which keeps this lambda and its
        // own copy of on_download alive for the call below.
        accept();
        if (on_download) {
            on_download();
        }
    });
    buttons->addWidget(_not_now);
    buttons->addWidget(_download);
    buttons->addStretch(1);
    col->addLayout(buttons);
    col->addSpacing(16);

    // Modality has to be set before show(), as Qt ignores a change on a window that is already
    // visible.
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
}

} // namespace tessivo::ui::settings
