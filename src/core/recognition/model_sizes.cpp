/*
 * Recognises English-only sizes by their suffix; a bare ".en" does not count.
 */
#include "core/recognition/model_sizes.h"

namespace tessivo {

bool is_english_only_size(std::string_view size) {
    return size.size() > 3 && size.ends_with(".en");
}

} // namespace tessivo
