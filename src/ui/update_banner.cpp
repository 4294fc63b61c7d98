/*
 * Builds a one-row strip from two labels and a close button, and turns left presses on it into
 * addresses to open. A press on the strip or its version label reaches mousePressEvent and opens
 * the download, while an event filter takes presses on the link label first and opens the demo
 * page. Both routes end in _open, which drops empty addresses. The close button only calls the
 * dismiss callback, so hiding or deleting the strip is left to its creator.
 */
#include "ui/update_banner.h"

#include "ui/components/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

namespace tessivo::ui {

using theme::qstr;

UpdateBanner::UpdateBanner(QWidget* parent, std::string version, std::string download_url, std::string site_url,
                           std::function<void(const std::string&)> open_url, std::function<void()> on_dismiss)
    : QFrame(parent), _version(std::move(version)), _download_url(std::move(download_url)),
      _site_url(std::move(site_url)), _open_url(std::move(open_url)) {
    setObjectName("updateBanner");
    setFixedHeight(HEIGHT);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 4, 0);
    row->setSpacing(0);
    _version_label = new QLabel(QString::fromStdString("v" + _version + " available — "), this);
    _link_label = new QLabel("click here", this);
    for (QLabel* label : {_version_label, _link_label}) {
        label->setFont(theme::font_small());
        label->setStyleSheet("color: #ffffff; background: transparent;");
        row->addWidget(label);
    }
    _link_label->setCursor(Qt::PointingHandCursor);
    // Without the filter, a press on this label would travel up to the strip and open the download
    // instead.
    _link_label->installEventFilter(this);
    row->addStretch(1);
    _close = new QPushButton("×", this);
    _close->setFixedSize(20, 20);
    _close->setFocusPolicy(Qt::NoFocus);
    _close->setCursor(Qt::PointingHandCursor);
    row->addWidget(_close);
    connect(_close, &QPushButton::clicked, this, [on_dismiss = std::move(on_dismiss)] {
        if (on_dismiss) {
            on_dismiss();
        }
    });
    refresh_accent();
}

// Reads the theme colours on each call, so it must run again after the accent changes. The object
// name limits the background and rounded corners to the strip itself.
void UpdateBanner::refresh_accent() {
    setStyleSheet(QString("QFrame#updateBanner { background: %1; border-radius: 6px; }"
                          "QPushButton { background: transparent; color: #ffffff; border: none; }"
                          "QPushButton:hover { background: %2; }")
                      .arg(qstr(theme::accent()), qstr(theme::border())));
}

void UpdateBanner::_open(const std::string& url) {
    if (!url.empty() && _open_url) {
        _open_url(url);
    }
}

void UpdateBanner::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        event->accept();
        _open(_download_url);
        return;
    }
    QFrame::mousePressEvent(event);
}

bool UpdateBanner::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _link_label && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // An empty site address stays empty so that _open drops it; appending the path would give
        // a bare "/demo", which _open would pass on.
        _open(_site_url.empty() ? std::string() : _site_url + DEMO_PATH);
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

} // namespace tessivo::ui
