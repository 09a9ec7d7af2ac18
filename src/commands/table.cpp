/*
 * Keeps commands by name and runs calls to them: `add` records each with its mode, body and
 * optional runner, panicking on faults, and `dispatch` looks a name up. A synchronous command runs
 * its body on the calling thread; an asynchronous one is wrapped in a job handed to the command's
 * runner or else to the task runner. Every body runs through `run_body`, which turns an escaping
 * exception into an answer starting with "panic: ". Asynchronous calls share a `Once` holder so
 * the reply is sent exactly once, even when the job is destroyed without running.
 */
#include "commands/table.h"

#include <atomic>
#include <memory>

#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"

namespace qv::commands {

// The name goes through `cut_outside_text` before it is placed in the message.
std::string not_found_text(const std::string& name) {
  return "Command " + cut_outside_text(name) + " not found";
}

CommandTable::CommandTable(TaskRunner& tasks) : tasks_(tasks) {}

void CommandTable::add(const std::string& name, Mode mode, Body body, Runner runner) {
  if (!body) panic("command " + name + " registered without a body");
  // Only asynchronous commands may have a runner; a synchronous body always runs on the
  // dispatching thread.
  if (runner && mode == Mode::Sync) panic("synchronous command " + name + " given a runner");
  // `try_emplace` leaves an existing entry untouched, so a duplicate name is caught through
  // `added` without replacing the first body.
  auto [it, added] = commands_.try_emplace(name, Command{mode, std::move(body), std::move(runner)});
  if (!added) panic("command " + name + " registered twice");
  order_.push_back(CommandInfo{it->first.c_str(), mode});
}

namespace {

// Runs a body; an escaping exception answers "panic: {msg}" (after logging).
Answer run_body(const Body& body, state::App& app, const std::string& name,
                const Payload& payload) {
  // A placeholder: when the body returns normally it is overwritten, and when it throws the answer
  // comes from the failure text instead.
  Answer answer = Err("panic: unknown panic payload");
  auto failure = run_guarded([&] {
    Context ctx{app};
    Args args(name, payload);
    answer = body(ctx, args);
  });
  // A body that escapes with message "x" answers Err("panic: x").
  if (failure) return Err("panic: " + *failure);
  return answer;
}

}  // namespace

bool CommandTable::dispatch(state::App& app, const std::string& name, Payload payload,
                            Reply reply) {
  auto it = commands_.find(name);
  // For an unknown name `reply` is never called, so the caller must answer the call itself.
  if (it == commands_.end()) return false;
  const Body& body = it->second.body;

  if (it->second.mode == Mode::Sync) {
    // Synchronous calls are answered before `dispatch` returns.
    reply(run_body(body, app, name, payload));
    return true;
  }
  // Every call is answered exactly once, also when the task is dropped.
  struct Once {
    Reply reply;
    std::atomic<bool> done{false};
    void answer(Answer a) {
      // `exchange` lets only the first answer through; any later one is dropped.
      if (!done.exchange(true)) reply(std::move(a));
    }
    ~Once() {
      // Runs when the last copy of the shared pointer held by the job is destroyed, so a runner or
      // task runner that discards the job unrun still produces an answer.
      if (!done.load()) reply(Err("panic: task dropped before answering"));
    }
  };
  auto once = std::make_shared<Once>();
  once->reply = std::move(reply);
  // The name and payload are copied because the job outlives this call; `body` and `app` are
  // captured by reference, so the map entry and the application must outlive every job.
  std::string command = name;
  auto job = [once, &body, &app, command, payload = std::move(payload)] {
    once->answer(run_body(body, app, command, payload));
  };
  if (it->second.runner) {
    it->second.runner(app, std::move(job));
  } else {
    tasks_.spawn(std::move(job));
  }
  return true;
}

}  // namespace qv::commands
