#pragma once

#include "core/config.h"
#include "core/dictionary.h"
#include "core/stats.h"
#include "ui/settings/controls.h"
#include "ui/settings/settings_services.h"

#if defined(_WIN32)
#include "platform/windows/windows_window_drag.h"
#endif

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QFrame;
class QLabel;
class QPushButton;

namespace tessivo::ui::settings {

class SettingsPage;
class TwoRowTabStrip;

// The borderless eight-tab settings window beside the floating widget. It
// edits private working copies of the configuration and the corrections and
// hands both to `on_save` after every change; the controller stores and
// applies them. The copies follow the live records: a change made elsewhere
// (the card's theme button, a correction added from the history, the
// watchdog's switch to the CPU) is taken into them at once and the controls
// are rebuilt, so a save from here never writes a stale value back. Closing
// only hides it.
// GUI thread only; the floating widget owns it (as its Qt child).
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 420;
    static constexpr int HEIGHT = 740;
    static constexpr int TOPMOST_REASSERT_MS = 15000;
    static inline const QStringList TAB_NAMES{"General",    "Microphone", "Model", "AI Cleanup & Translate",
                                              "Dictionary", "History",    "Stats", "About"};

    using SaveFn = std::function<void(const Config&, const Dictionary&)>;

    SettingsWindow(QWidget* parent, std::shared_ptr<SharedConfig> config = {},
                   std::shared_ptr<SharedDictionary> corrections = {}, std::shared_ptr<SharedStats> stats = {},
                   SaveFn on_save = {}, SettingsServices services = SettingsServices::defaults());
    ~SettingsWindow() override;

    void refresh_theme();
    void refresh_accent();
    // Hands the working copies to on_save (nothing without a callback).
    void trigger_save();

    // Working copies and shared records, for the pages.
    Config& config() { return _config; }
    Dictionary& corrections() { return _corrections; }
    const std::shared_ptr<SharedStats>& stats() const { return _stats; }
    const SaveFn& on_save() const { return _on_save; }
    const SettingsServices& services() const { return _services; }

    // Adds an accent-following control: option -> "ACCENT", "BORDER",
    // "TEXT_PRIMARY" (the current theme colour) or a literal colour.
    void register_accent(QWidget* control, ColourOptions options);
    std::size_t accent_registry_size() const { return _accent_styled.size(); }

    // Applies always on top to this window at once and restarts the upkeep.
    void apply_always_on_top(bool on);
    void schedule_topmost_reassert();
    void reassert_topmost();

    // Called (and signalled) after the History tab emptied history.json, so
    // the widget's history panel can drop its entries too.
    std::function<void()> on_history_cleared;
    void notify_history_cleared();

    // The pages and parts, for tests and screenshots.
    TwoRowTabStrip* tabs() const { return _tabs; }
    template <class Page> Page* page() const {
        for (auto& p : _pages) {
            if (auto* typed = dynamic_cast<Page*>(p.data())) {
                return typed;
            }
        }
        return nullptr;
    }
    QFrame* title_bar() const { return _title_bar; }
    QLabel* title_label() const { return _title_label; }
    QPushButton* close_button() const { return _close_button; }
    const QTimer& topmost_timer() const { return _topmost_timer; }
    int topmost_reasserts() const { return _topmost_reasserts; }
    int rebuilds() const { return _rebuilds; }

signals:
    void history_cleared();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void _build_ui();
    void _refresh_from_live();
    void _on_live_config_changed();
    void _on_live_corrections_changed();

    std::shared_ptr<SharedConfig> _live_config;
    std::shared_ptr<SharedDictionary> _live_corrections;
    Config _config;
    Dictionary _corrections;
    std::shared_ptr<SharedStats> _stats;
    SaveFn _on_save;
    SettingsServices _services;

    std::vector<std::pair<QPointer<QWidget>, ColourOptions>> _accent_styled;
    std::vector<QPointer<SettingsPage>> _pages;
    bool _drag_active = false; // the native drag loop moves the window (Windows)
#if defined(_WIN32)
    platform::windows::NativeDrag _native_drag;
#endif
    bool _dragging = false; // a press on the title bar started a drag
    int _drag_x = 0;
    int _drag_y = 0;
    QTimer _topmost_timer;
    int _topmost_reasserts = 0;
    int _rebuilds = 0;
    bool _shown_before = false;
    ChangeNotifier::Subscription _config_subscription;
    ChangeNotifier::Subscription _corrections_subscription;

    QWidget* _root = nullptr;
    QFrame* _title_bar = nullptr;
    QLabel* _title_label = nullptr;
    QPushButton* _close_button = nullptr;
    TwoRowTabStrip* _tabs = nullptr;
};

} // namespace tessivo::ui::settings
