// The headless protocol: the input is what arrives on standard input. Every
// non-blank line gets exactly one answer, each answer is one JSON object
// line naming its call's id with either "ok" or "error", and a call reaches
// the command table only with an object or bytes payload.
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "core/json.h"
#include "fuzz_support.h"
#include "shell/headless/headless_shell.h"

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The pipe holds the whole input, so the writer never waits on the reader.
  if (size > 60000) return 0;
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) qv::fuzz::fail("pipe");
  ::close(fds[1]);
  std::FILE* in = ::fdopen(fds[0], "r");
  char* out_buf = nullptr;
  std::size_t out_size = 0;
  std::FILE* out = ::open_memstream(&out_buf, &out_size);

  std::size_t calls = 0;
  {
    qv::shell::HeadlessShell shell(in, out);
    shell.run(
        [&](const std::string& name, qv::commands::Payload payload, qv::shell::CallReply reply) {
          ++calls;
          check(payload.bytes || payload.value.is_object(), "a call with a non-object payload");
          if (name == "missing") return false;
          reply(qv::ordered_json(payload.value));
          return true;
        },
        std::chrono::seconds(30));
  }
  std::fclose(in);
  std::fclose(out);
  std::string output(out_buf, out_size);
  std::free(out_buf);

  std::size_t lines = 0;
  std::istringstream input_lines(std::string(qv::fuzz::text(data, size)));
  for (std::string line; std::getline(input_lines, line);) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) ++lines;
  }
  std::size_t answers = 0;
  std::istringstream output_lines(output);
  for (std::string line; std::getline(output_lines, line);) {
    auto v = qv::parse_json_text(line);
    check(v && v->is_object(), "an answer that is not a JSON object: " + line);
    check(v->contains("id") && (v->contains("ok") != v->contains("error")),
          "an answer without its id, or without exactly one of ok and error: " + line);
    ++answers;
  }
  check(answers == lines, "answers do not match the lines: " + std::to_string(answers) + " for " +
                              std::to_string(lines));
  check(calls <= lines, "more calls than lines");
  return 0;
}
