// The system store of the service key. On Linux the Secret Service
// (libsecret); never a plain-text file.
#pragma once

#include <memory>

#include "storage/key_store.h"

namespace qv::platform {

// The account of every key item.
inline constexpr const char* kKeyAccount = "quillovox";

// The Secret Service store (libsecret): an item per target with the
// attributes service = target and account = "quillovox". Without a Secret
// Service a read finds nothing, a delete has nothing to delete and a store
// fails; the key never goes anywhere else.
std::shared_ptr<storage::KeyStore> secret_service_key_store();

}  // namespace qv::platform
