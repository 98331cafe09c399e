#pragma once
// The page's files, built into the program Brotli-compressed and decompressed
// into a fresh buffer for every request.

#include <cstddef>
#include <span>
#include <string_view>

#include <glib.h>

#include "gobject_ptr.hpp"

namespace ravlin::shell {

struct PageFile {
  std::string_view key;  // path below the page directory, with a leading "/"
  std::span<const unsigned char> compressed;
  std::size_t size;  // decompressed size
};

const PageFile* find_page_file(std::span<const PageFile> files, std::string_view key);

// A fresh buffer with the file's bytes; null when the stored data is corrupt.
GUniquePtr<GBytes> decompress_page_file(const PageFile& file);

// The media type that a key's extension gives.
std::string_view media_type_for(std::string_view key);

}  // namespace ravlin::shell
