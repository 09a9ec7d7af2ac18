// Runs one operation of the Secret Service key store and prints its result:
//   read TARGET          -> "found:<secret>" or "none"
//   store TARGET         -> "ok" or "error:<text>" (the secret on standard input)
//   remove TARGET        -> "removed", "nothing" or "error:<text>"
#include <iostream>
#include <iterator>
#include <string>

#include "platform/key_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qv_key_store_probe read|store|remove TARGET\n";
    return 2;
  }
  std::string op = argv[1];
  std::string target = argv[2];
  auto store = qv::platform::secret_service_key_store();
  if (op == "read") {
    auto v = store->read(target);
    std::cout << (v ? "found:" + *v : std::string("none")) << "\n";
  } else if (op == "store") {
    std::string secret((std::istreambuf_iterator<char>(std::cin)),
                       std::istreambuf_iterator<char>());
    auto r = store->store(target, secret);
    std::cout << (r ? std::string("ok") : "error:" + r.error()) << "\n";
  } else if (op == "remove") {
    auto r = store->remove(target);
    std::cout << (!r   ? "error:" + r.error()
                  : *r ? std::string("removed")
                       : std::string("nothing"))
              << "\n";
  } else {
    return 2;
  }
  return 0;
}
