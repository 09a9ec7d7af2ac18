#include "platform/opener.h"

namespace qv::platform {

Result<ProcessOutput> open_with_system(const std::string& url) {
  return run_process({"xdg-open", url});
}

}  // namespace qv::platform
