#pragma once

#include "ui/download_meter.h"
#include "ui/settings/settings_services.h"

#include <QObject>

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace tessivo::ui::settings {

class SettingsWindow;

// The Model tab's running and failed model downloads. Owned by the settings
// window (a child object), so a rebuild of the tab, or of the whole window
// for a theme change, keeps showing them. GUI thread only; the download
// threads hand every report back through post_to_gui.
class ModelDownloads : public QObject {
    Q_OBJECT
public:
    struct Entry {
        bool failed = false;
        std::string error; // when failed
        DownloadMeter meter;
        std::shared_ptr<std::atomic<bool>> cancel;
        int id = 0;
    };

    // The registry of a window (made on first use).
    static ModelDownloads& of(SettingsWindow& window);

    // Starts fetching `model` (thread "model-download-<model>"); nothing when it already runs.
    void start(const std::string& model, const SettingsServices& services);
    void cancel(const std::string& model);
    // Forgets a failed download's message.
    void dismiss(const std::string& model);

    const Entry* find(const std::string& model) const;
    const std::map<std::string, Entry>& entries() const { return _entries; }

signals:
    // New progress of a running download.
    void progressed(const QString& model);
    // A download ended (done, cancelled or failed).
    void ended(const QString& model);

private:
    explicit ModelDownloads(QObject* parent) : QObject(parent) {}
    std::map<std::string, Entry> _entries;
    int _next_id = 0;
};

} // namespace tessivo::ui::settings
