// The monitor catalog and the messages that announce the streamed area.
//
// Catalog: entry 0 "All screens" is the bounding rectangle of all monitors, entries 1..n
// ("Screen 1", ...) the single monitors in the capture layer's order. Building it never fails:
// when the window system cannot list monitors, the catalog is the one entry 0 covering the
// whole virtual desktop.
//
// Thread contract: the functions that take no Desktop open a short-lived window-system
// connection of their own, so they may be called from any thread (typically the window thread
// right after approval and on monitor_select). Those taking a Desktop use it on the caller's
// thread.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/platform/desktop.h"
#include "tolvane/platform/geometry.h"

namespace tolvane::capture {

using platform::Rect;

struct MonitorRecord {
  int index = 0;
  std::string label;  // "All screens" or "Screen <index>"
  Rect rect;
  bool operator==(const MonitorRecord&) const = default;
};
using MonitorCatalog = std::vector<MonitorRecord>;

// The whole virtual desktop. Falls back to the primary screen, then to an empty rectangle when
// no window system answers.
Rect virtual_screen();
Rect virtual_screen(platform::Desktop* desktop);

MonitorCatalog monitor_catalog();
MonitorCatalog monitor_catalog(platform::Desktop* desktop);
// Records for a raw list (entry 0 the bounding rectangle, then the monitors); an empty list
// gives the one-entry fallback over `whole`.
MonitorCatalog catalog_from(const std::vector<Rect>& raw, const Rect& whole);

// Message bodies, members in protocol order.
boost::json::object monitor_json(const MonitorRecord& m);
boost::json::object make_screen_meta(std::string_view session_id, const Rect& r);
boost::json::object make_monitor_list(std::string_view session_id, const MonitorCatalog& c,
                                      int selected);

}  // namespace tolvane::capture
