#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/error.h"
#include "image/ico/icon_layout.h"  // windows_icon

namespace iconmill {

// Converts the image at `png_path` (any supported format, whatever its name)
// into an icon at `ico_path` holding it at every size of windows_icon. Returns
// what went wrong, or an ok error. Nothing is written unless the input
// decodes; a failed write leaves any earlier file at `ico_path` untouched.
error png_to_ico_multi(const std::string& png_path, const std::string& ico_path);

// The conversion without the write: the icon file's bytes for the image at
// `path`. Failures, running out of memory among them, come back as errors.
error make_icon(const std::string& path, std::vector<uint8_t>& ico);

}  // namespace iconmill
