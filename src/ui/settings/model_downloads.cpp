/*
 * Runs each model download on its own thread and keeps its state in a map keyed by model name.
 * Progress and outcome are posted to the GUI thread and matched against the entry's id before they
 * change anything. Success and cancellation erase the entry, while a failure keeps it with its
 * message until it is dismissed or started again.
 */
#include "ui/settings/model_downloads.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "ui/gui_dispatch.h"
#include "ui/settings/settings_window.h"

#include <QPointer>

namespace tessivo::ui::settings {

namespace {

auto logger() {
    return logging::get("tessivo.settings");
}

} // namespace

ModelDownloads& ModelDownloads::of(SettingsWindow& window) {
    // Searches direct children by type, so it relies on the object being parented to the window
    // itself.
    if (auto* existing = window.findChild<ModelDownloads*>(QString(), Qt::FindDirectChildrenOnly)) {
        return *existing;
    }
    return *new ModelDownloads(&window);
}

const ModelDownloads::Entry* ModelDownloads::find(const std::string& model) const {
    auto it = _entries.find(model);
    return it == _entries.end() ? nullptr : &it->second;
}

void ModelDownloads::start(const std::string& model, const SettingsServices& services) {
    // A failed entry does not block a new start; it is overwritten below, which clears its error
    // and meter.
    if (auto it = _entries.find(model); it != _entries.end() && !it->second.failed) {
        return;
    }
    Entry& entry = _entries[model];
    entry = Entry{};
    entry.cancel = std::make_shared<std::atomic<bool>>(false);
    // Tells attempts at one model apart: once attempt 2 has replaced attempt 1, a late report
    // carrying 1 is ignored.
    entry.id = ++_next_id;
    const int id = entry.id;
    QPointer<ModelDownloads> self(this);
    auto download = services.download_model;
    auto cancel = entry.cancel;
    start_named_thread("model-download-" + model, [self, download, model, cancel, id] {
        std::optional<std::string> error;
        bool cancelled = false;
        try {
            download(
                model,
                [self, model, id](std::int64_t received, std::int64_t total) {
                    post_to_gui([self, model, id, received, total] {
                        if (!self) {
                            return;
                        }
                        auto it = self->_entries.find(model);
                        if (it != self->_entries.end() && it->second.id == id && !it->second.failed) {
                            it->second.meter.update(received, total);
                            emit self->progressed(QString::fromStdString(model));
                        }
                    });
                },
                [cancel] { return cancel->load(); });
        } catch (const DownloadCancelled&) {
            cancelled = true;
            logger()->info("Model download cancelled for {}", model);
        } catch (const std::exception& e) {
            // An exception with an empty text still needs something to show.
            error = *e.what() != '\0' ? e.what() : "unknown error";
            logger()->warn("Model download failed for {}: {}", model, *error);
        }
        post_to_gui([self, model, id, error, cancelled] {
            if (!self) {
                return;
            }
            auto it = self->_entries.find(model);
            if (it == self->_entries.end() || it->second.id != id) {
                return;
            }
            // The entry is changed or erased before the signal goes out, because listeners read
            // the registry when they rebuild.
            if (error && !cancelled) {
                it->second.failed = true;
                it->second.error = *error;
            } else {
                self->_entries.erase(it);
            }
            emit self->ended(QString::fromStdString(model));
        });
    });
}

void ModelDownloads::cancel(const std::string& model) {
    // Only raises the flag the worker polls; the entry stays until the worker reports its end.
    if (auto it = _entries.find(model); it != _entries.end() && it->second.cancel) {
        *it->second.cancel = true;
    }
}

void ModelDownloads::dismiss(const std::string& model) {
    // Running downloads are left alone, since their worker still reports to the entry.
    if (auto it = _entries.find(model); it != _entries.end() && it->second.failed) {
        _entries.erase(it);
        emit ended(QString::fromStdString(model));
    }
}

} // namespace tessivo::ui::settings
