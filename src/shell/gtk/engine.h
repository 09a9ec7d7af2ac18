// How the web engine is tuned and its views made: the environment the
// engine processes start with, the web context, the views with their
// settings and the windows that hold them. The desktop shell and the floor
// benchmark (bench/), which measures what WebKit costs on its own, both take
// them from here, so that the floor runs the engine as the client does.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "state/app_context.h"

namespace qv::shell {

// Sets the engine's environment variables (a value the user set stays,
// except the X11 backend) and slows the allocator's scavenger. Call before
// GTK starts and before any web view exists.
void tune_engine();

// A web context keeping its data and cache under `data_dir`.
WebKitWebContext* new_web_context(const std::string& data_dir);

// A web view with its settings: in `context` for the first view, or related
// to `related` (sharing its web process) for the others. The view holds
// `content`.
WebKitWebView* new_web_view(WebKitWebContext* context, WebKitWebView* related,
                            WebKitUserContentManager* content);

// The top-level window of a view, as `config` describes it (title, role,
// size, decorations, transparency, stacking); not shown yet.
GtkWidget* new_view_window(const state::WindowConfig& config, WebKitWebView* web);

}  // namespace qv::shell
