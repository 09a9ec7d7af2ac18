// Answering a selection request, for the fake selection owners of the tests.
#pragma once

// Xlib's macros last.
#include <X11/Xlib.h>

namespace qv::test {

// The SelectionNotify event that answers `request`, naming `property`
// (None for a refusal).
inline XEvent selection_notify(const XSelectionRequestEvent& request, Atom property) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = property;
  return reply;
}

}  // namespace qv::test
