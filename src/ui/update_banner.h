#pragma once

#include <QFrame>

#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace tessivo::ui {

// The "new version available" strip of the floating widget: the version, a
// "click here" link to the product site's demo page, the background as a link
// to the download, and a close button. GUI thread only; owned by the widget.
class UpdateBanner : public QFrame {
    Q_OBJECT
public:
    static constexpr int HEIGHT = 24;
    static constexpr const char* DEMO_PATH = "/demo";

    // `open_url` opens an address in the default browser (never called with an empty one).
    UpdateBanner(QWidget* parent, std::string version, std::string download_url, std::string site_url,
                 std::function<void(const std::string&)> open_url, std::function<void()> on_dismiss);

    const std::string& version() const { return _version; }
    void refresh_accent();

    QLabel* version_label() const { return _version_label; }
    QLabel* link_label() const { return _link_label; }
    QPushButton* close_button() const { return _close; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _open(const std::string& url);

    std::string _version;
    std::string _download_url;
    std::string _site_url;
    std::function<void(const std::string&)> _open_url;
    QLabel* _version_label;
    QLabel* _link_label;
    QPushButton* _close;
};

} // namespace tessivo::ui
