/*
 * Puts the program in the system tray, with an icon and tooltip that follow the state and a menu
 * that calls the supplied actions. Without a tray no menu or icon is made; the setters then only
 * store their values. The card's visibility is not stored here but asked for whenever its menu
 * text is updated.
 */
#include "ui/tray_icon.h"

#include "ui/card_view.h"
#include "ui/components/status_indicator.h"
#include "ui/components/theme.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace tessivo::ui {

namespace {

// A round dot in the state's colour on the accent-coloured ring of the card.
QIcon state_icon(State state) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The 6 px pen is centred on the outline of the 4 to 60 circle, so the ring covers 1 to 63 and
    // fits the 64 px pixmap unclipped.
    p.setPen(QPen(theme::qcolor(theme::accent()), 6));
    p.setBrush(theme::qcolor("#0f0f1a"));
    p.drawEllipse(QRectF(4, 4, 56, 56));
    p.setPen(Qt::NoPen);
    p.setBrush(theme::qcolor(state_color(state)));
    p.drawEllipse(QRectF(18, 18, 28, 28));
    return QIcon(pixmap);
}

} // namespace

TrayIcon::TrayIcon(TrayActions actions, QObject* parent, std::optional<bool> available)
    : QObject(parent), _actions(std::move(actions)) {
    // A value passed in overrides the system's answer, in either direction.
    if (!available.value_or(QSystemTrayIcon::isSystemTrayAvailable())) {
        return;
    }
    _menu = std::make_unique<QMenu>();
    _dictation = _menu->addAction("Start dictation", [this] {
        if (_actions.toggle_dictation) {
            _actions.toggle_dictation();
        }
    });
    _card = _menu->addAction("Hide card", [this] {
        if (_actions.set_card_visible) {
            // Without a card_visible callback the card counts as hidden, so this asks for it to be
            // shown.
            _actions.set_card_visible(!(_actions.card_visible && _actions.card_visible()));
        }
        _update_card_action();
    });
    _menu->addAction("Settings…", [this] {
        if (_actions.open_settings) {
            _actions.open_settings();
        }
    });
    _menu->addSeparator();
    _menu->addAction("Quit", [this] {
        if (_actions.quit) {
            _actions.quit();
        }
    });
    // The card can also be shown or hidden elsewhere, so the text is renewed each time the menu
    // opens.
    connect(_menu.get(), &QMenu::aboutToShow, this, [this] { _update_card_action(); });
    _icon = new QSystemTrayIcon(state_icon(_state), this);
    // The icon does not take ownership of the menu; _menu keeps it alive.
    _icon->setContextMenu(_menu.get());
    _icon->setToolTip(tooltip());
    // A click on the icon itself shows or hides the card.
    connect(_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && _card) {
            // Runs the menu's own action, so a click and the menu entry do the same.
            _card->trigger();
        }
    });
    _update_card_action();
    _icon->show();
}

TrayIcon::~TrayIcon() {
    if (_icon) {
        // Hidden first, because the icon is a child object and is deleted only after the _menu
        // member is gone.
        _icon->hide();
    }
}

QString TrayIcon::tooltip() const {
    return "Tessivo — " + CardView::state_label(_state, _idle_note);
}

void TrayIcon::set_idle_note(IdleNote note) {
    _idle_note = note;
    if (_icon) {
        _icon->setToolTip(tooltip());
    }
}

void TrayIcon::set_state(State state) {
    // Stored before the icon check, so tooltip() is right without an icon too.
    _state = state;
    if (!_icon) {
        return;
    }
    _icon->setIcon(state_icon(state));
    _icon->setToolTip(tooltip());
    _dictation->setText(state == State::recording ? "Stop dictation" : "Start dictation");
}

void TrayIcon::_update_card_action() {
    if (_card) {
        const bool visible = _actions.card_visible && _actions.card_visible();
        _card->setText(visible ? "Hide card" : "Show card");
    }
}

} // namespace tessivo::ui
