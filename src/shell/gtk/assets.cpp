/*
 * Serves the interface's embedded files. serve_asset finds the stored Brotli stream for a path
 * through the application context and inflates it whole with brotli_decompress. It pairs the bytes
 * with a content type that content_type_for derives from the path's extension.
 */
#include "shell/gtk/assets.h"

#include <brotli/decode.h>

#include <map>

namespace qv::shell {

Result<std::string> brotli_decompress(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return Err("brotli decoder unavailable");
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  size_t avail_in = stream.size();
  // Starting at "needs more output" makes the loop run at least once. It repeats only while the
  // decoder has filled the buffer and still has more to write, so a truncated or empty stream,
  // which leaves it needing more input, ends the loop and fails the check below.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[64 * 1024];
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof(buffer);
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Input left over after a successful end means bytes followed the stream, and that counts as
  // malformed too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return Err("malformed brotli stream");
  return out;
}

std::string content_type_for(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html"}, {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},   {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},  {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},  {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"txt", "text/plain"}, {"wasm", "application/wasm"}, {"map", "application/json"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // Only a dot after the last slash starts an extension: "/v1.2/readme" gives
  // application/octet-stream, while "/App.JS" is lowercased to "js" and gives text/javascript.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

Result<ServedFile> serve_asset(const state::AppContext& context, std::string_view path) {
  const state::EmbeddedFile* file = context.asset(path);
  if (file == nullptr) return Err("not found: " + std::string(path));
  auto bytes = brotli_decompress(file->brotli);
  if (!bytes) return std::move(bytes).take_error();
  return ServedFile{std::move(*bytes), content_type_for(path)};
}

}  // namespace qv::shell
