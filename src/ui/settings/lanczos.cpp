/*
 * Resizes an image with a Lanczos filter in two passes, rows first and then columns. For each axis
 * a table gives, per output position, the source pixels that count and their weights. The
 * horizontal pass fills an unrounded buffer as wide as the result and as tall as the source, and
 * the vertical pass reads that buffer.
 */
#include "ui/settings/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tessivo::ui::settings {

namespace {

double lanczos(double x, int a) {
    // The formula below divides by x squared, so the centre gets its limit directly. For a = 3, x
    // = 1.5 gives about -0.135; such negative weights cause the ringing clamped later.
    if (x == 0.0) {
        return 1.0;
    }
    if (std::abs(x) >= a) {
        return 0.0;
    }
    const double px = std::numbers::pi * x;
    return a * std::sin(px) * std::sin(px / a) / (px * px);
}

// weights[k] belongs to source index first + k.
struct Tap {
    int first = 0;
    std::vector<double> weights;
};

// For each output position: the first source index and the normalised weights.
std::vector<Tap> taps(int src, int dst, int a) {
    std::vector<Tap> out(static_cast<std::size_t>(dst));
    const double scale = static_cast<double>(src) / dst;
    // Shrinking widens the kernel so no source pixel is skipped: 100 to 50 with a = 3 gives scale
    // 2, support 6 and stretch 0.5.
    const double support = scale > 1.0 ? a * scale : a;
    const double stretch = scale > 1.0 ? 1.0 / scale : 1.0;
    for (int i = 0; i < dst; ++i) {
        const double centre = (i + 0.5) * scale - 0.5;
        // The window omits its ends, where the kernel is zero, and is cut at the image border:
        // centre 10.5 with support 6 covers 5 to 16.
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)) + 1);
        const int hi = std::min(src - 1, static_cast<int>(std::ceil(centre + support)) - 1);
        Tap& tap = out[static_cast<std::size_t>(i)];
        tap.first = lo;
        double sum = 0.0;
        for (int s = lo; s <= hi; ++s) {
            const double w = lanczos((s - centre) * stretch, a);
            tap.weights.push_back(w);
            sum += w;
        }
        // An empty window, as with a = 0, falls back to the nearest source pixel.
        if (tap.weights.empty()) {
            tap.first = std::clamp(static_cast<int>(std::lround(centre)), 0, src - 1);
            tap.weights.push_back(1.0);
            sum = 1.0;
        }
        // Windows cut at the border do not sum to 1; dividing keeps flat areas at their own
        // brightness there.
        for (double& w : tap.weights) {
            w /= sum;
        }
    }
    return out;
}

} // namespace

QImage lanczos_scale(const QImage& image, int width, int height, int a) {
    if (image.isNull() || width <= 0 || height <= 0) {
        return {};
    }
    // With premultiplied colour, transparent pixels add no colour of their own to their
    // neighbours.
    const QImage src = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const int sw = src.width(), sh = src.height();
    const auto horizontal = taps(sw, width, a);
    const auto vertical = taps(sh, height, a);
    // Horizontal pass into floats, then vertical into the result.
    std::vector<double> mid(static_cast<std::size_t>(width) * sh * 4);
    for (int y = 0; y < sh; ++y) {
        const uchar* row = src.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            const Tap& tap = horizontal[static_cast<std::size_t>(x)];
            double acc[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < tap.weights.size(); ++k) {
                const uchar* p = row + (tap.first + static_cast<int>(k)) * 4;
                for (int c = 0; c < 4; ++c) {
                    acc[c] += tap.weights[k] * p[c];
                }
            }
            // Values below 0 or above 255 are kept here, so rounding and clamping happen once, at
            // the end.
            std::copy(acc, acc + 4, mid.begin() + (static_cast<std::ptrdiff_t>(y) * width + x) * 4);
        }
    }
    QImage out(width, height, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < height; ++y) {
        const Tap& tap = vertical[static_cast<std::size_t>(y)];
        uchar* row = out.scanLine(y);
        for (int x = 0; x < width; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < tap.weights.size(); ++k) {
                // Steps down one column of the buffer, whose rows are already the output width.
                const double* p = &mid[(static_cast<std::size_t>(tap.first + static_cast<int>(k)) * width + x) * 4];
                for (int c = 0; c < 4; ++c) {
                    acc[c] += tap.weights[k] * p[c];
                }
            }
            // Ringing can push a channel past its alpha; keep the pixel valid.
            const double alpha = std::clamp(acc[3], 0.0, 255.0);
            // Colour is limited by alpha, not 255, as the premultiplied format requires: 200 with
            // alpha 180 is stored as 180.
            for (int c = 0; c < 3; ++c) {
                row[x * 4 + c] = static_cast<uchar>(std::lround(std::clamp(acc[c], 0.0, alpha)));
            }
            row[x * 4 + 3] = static_cast<uchar>(std::lround(alpha));
        }
    }
    return out.convertToFormat(QImage::Format_ARGB32);
}

} // namespace tessivo::ui::settings
