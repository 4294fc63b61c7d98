#pragma once

#include <QImage>

namespace tessivo::ui::settings {

// `image` resampled to width × height with a Lanczos filter of `a` lobes
// (separable, in premultiplied RGBA, widened when shrinking so every source
// pixel contributes). A null image for an empty input or size.
QImage lanczos_scale(const QImage& image, int width, int height, int a = 3);

} // namespace tessivo::ui::settings
