/*
 * Finds a page file by its exact key, unpacks its Brotli data into memory that the returned GBytes
 * owns, and picks a media type from the key's ending.
 */
#include "shell/page_files.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace ravlin::shell {

namespace {

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

constexpr MediaType kMediaTypes[] = {
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".jpg", "image/jpeg"},
};

}  // namespace

const PageFile* find_page_file(std::span<const PageFile> files, std::string_view key) {
  auto it = std::find_if(files.begin(), files.end(), [&](const PageFile& f) { return f.key == key; });
  return it == files.end() ? nullptr : &*it;
}

GUniquePtr<GBytes> decompress_page_file(const PageFile& file) {
  // g_malloc(0) gives null, so an empty file still asks for one byte and the decoder gets a real
  // buffer.
  auto* buffer = static_cast<uint8_t*>(g_malloc(file.size ? file.size : 1));
  size_t size = file.size;
  if (BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &size, buffer) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.size) {
    g_free(buffer);
    return nullptr;
  }
  // The GBytes frees the buffer with g_free, which is why it comes from g_malloc.
  return GUniquePtr<GBytes>(g_bytes_new_take(buffer, size));
}

std::string_view media_type_for(std::string_view key) {
  for (const auto& m : kMediaTypes) {
    if (key.ends_with(m.extension)) return m.type;
  }
  return "application/octet-stream";
}

}  // namespace ravlin::shell
