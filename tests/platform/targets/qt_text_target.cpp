// A Qt text field standing in for a Qt application with the keyboard focus.
//
// Usage: qt_text_target <output file>
//
// Shows a window with one multi-line plain-text field, gives it the focus,
// prints "ready" once the window is exposed and writes the field's whole text
// (UTF-8) into the output file after every change. The test clears the text
// by writing "clear" on standard input; "offer" puts plain text, HTML and an
// image on the clipboard, as a rich-text editor's copy does.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void save(const QString& path, const QString& text) {
    QSaveFile out(path);
    out.open(QIODevice::WriteOnly);
    out.write(text.toUtf8());
    out.commit();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    save(path, {});
    QPlainTextEdit field;
    field.setWindowTitle("tessivo qt target");
    field.resize(500, 300);
    // Saved once the events at hand are handled, not after every keystroke:
    // a typed text of thousands of characters would otherwise cost as many
    // rewrites of the file.
    QTimer saver;
    saver.setSingleShot(true);
    saver.setInterval(0);
    QObject::connect(&saver, &QTimer::timeout, [&] { save(path, field.toPlainText()); });
    QObject::connect(&field, &QPlainTextEdit::textChanged, [&] {
        if (!saver.isActive())
            saver.start();
    });
    field.show();
    field.activateWindow();
    field.setFocus();

    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[64];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        std::string command(buffer, size_t(n));
        if (command.find("offer") != std::string::npos) {
            auto* data = new QMimeData;
            data->setText(QString::fromUtf8("clipboard text ✓ before"));
            data->setHtml(QString::fromUtf8("<p><b>bold</b> and <i>ü</i></p>"));
            QImage image(24, 16, QImage::Format_RGB32);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    image.setPixel(x, y, qRgb(x * 10, y * 15, 128));
            data->setImageData(image);
            QApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
            std::printf("offered\n");
            std::fflush(stdout);
        } else if (command.find("clear") != std::string::npos) {
            field.clear();
            save(path, {});
            std::printf("cleared\n");
            std::fflush(stdout);
        }
    });
    QTimer::singleShot(200, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return app.exec();
}
