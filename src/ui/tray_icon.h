#pragma once

#include "core/pipeline/state.h"
#include "ui/idle_note.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tessivo::ui {

// What the tray menu does; the controller wires each to the card and the pipeline.
struct TrayActions {
    std::function<void()> toggle_dictation;
    std::function<void(bool visible)> set_card_visible;
    std::function<bool()> card_visible;
    std::function<void()> open_settings;
    std::function<void()> quit;
};

// The program's icon in the desktop's system tray (Qt's tray icon, which
// speaks the StatusNotifierItem protocol where the desktop offers it): a dot
// in the colour of the dictation state, the state in its tooltip, and a menu
// with Start/Stop dictation, Show/Hide card, Settings… and Quit. Where the
// desktop has no tray nothing is created and every call does nothing. GUI
// thread only.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    // `available`: whether to create the icon (default: whether the desktop has a tray).
    explicit TrayIcon(TrayActions actions, QObject* parent = nullptr, std::optional<bool> available = {});
    ~TrayIcon() override;

    bool shown() const { return _icon != nullptr; }
    void set_state(State state);
    // Why the idle state is idle, said in the tooltip as the card says it.
    void set_idle_note(IdleNote note);
    State state() const { return _state; }

    // For tests: the menu and its entries (null without a tray).
    QMenu* menu() const { return _menu.get(); }
    QAction* dictation_action() const { return _dictation; }
    QAction* card_action() const { return _card; }
    QString tooltip() const;

private:
    void _update_card_action();

    TrayActions _actions;
    State _state = State::idle;
    IdleNote _idle_note = IdleNote::ready;
    std::unique_ptr<QMenu> _menu;
    QSystemTrayIcon* _icon = nullptr;
    QAction* _dictation = nullptr;
    QAction* _card = nullptr;
};

} // namespace tessivo::ui
