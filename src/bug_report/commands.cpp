/*
 * Registers two asynchronous commands that read their arguments, call the bundle builder or the
 * uploader, and return the result as ordered JSON; the first argument that fails to read, or a
 * failing call, ends the command with that error.
 */
#include "bug_report/commands.h"

#include "bug_report/bundle.h"
#include "bug_report/upload.h"
#include "state/app.h"

namespace qv::bug_report {

using commands::Answer;
using commands::Args;
using commands::Context;
using enum commands::Mode;

void register_bug_report_commands(commands::CommandTable& table) {
  table.add("create_bug_report_bundle", Async, [](Context& ctx, const Args& args) -> Answer {
    auto input = args.required<CreateBugReportBundleInput>("input");
    if (!input) return std::move(input).take_error();
    auto result = create_bug_report_bundle(ctx.app, *input);
    if (!result) return std::move(result).take_error();
    return jr::to_ordered_json(*result);
  });
  table.add("backend_upload_bug_report", Async, [](Context& ctx, const Args& args) -> Answer {
    auto zip_path = args.required<std::string>("zipPath");
    if (!zip_path) return std::move(zip_path).take_error();
    auto report_id = args.required<std::string>("reportId");
    if (!report_id) return std::move(report_id).take_error();
    // The title may be absent and then reaches the uploader as an empty optional; only a failure
    // to read it is an error.
    auto title = args.optional<std::string>("title");
    if (!title) return std::move(title).take_error();
    auto result = backend_upload_bug_report(ctx.app, *zip_path, *report_id, *title);
    if (!result) return std::move(result).take_error();
    return jr::to_ordered_json(*result);
  });
}

}  // namespace qv::bug_report
