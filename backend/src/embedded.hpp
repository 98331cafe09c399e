#pragma once
// Data built into the program from the page directory and the icon files.

#include <cstdint>
#include <span>

#include "shell/page_files.hpp"

namespace ravlin {

// "/index.html", "/main.js", "/styles.css", "/assets/donation.jpg", compressed.
std::span<const shell::PageFile> embedded_page_files();

// icons/32x32.png as 32 rows of 32 RGBA pixels, top row first.
std::span<const std::uint8_t, 4096> embedded_window_icon();

}  // namespace ravlin
