// The interface's files embedded in the desktop program: lookup by path,
// decompressed in full, with the content type of the file's extension.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/app_context.h"

namespace qv::shell {

// The generated table of the interface build.
std::span<const state::EmbeddedFile> embedded_files();

struct ServedFile {
  std::string bytes;
  std::string content_type;
};

// The file at `path` ("/index.html"), or an error for an unknown path or a
// stream that does not decompress.
Result<ServedFile> serve_asset(const state::AppContext& context, std::string_view path);
Result<std::string> brotli_decompress(std::string_view stream);
std::string content_type_for(std::string_view path);

}  // namespace qv::shell
