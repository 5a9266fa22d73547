#include "tolvane/capture/monitor_catalog.h"

#include "tolvane/common/protocol.h"

namespace tolvane::capture {

Rect virtual_screen(platform::Desktop* desktop) {
  if (!desktop) return Rect{};
  if (auto r = desktop->virtual_screen(); r && r->width > 0 && r->height > 0) return *r;
  // The primary screen: on this window system the first monitor after the bounding entry.
  if (auto m = desktop->monitors(); m && m->size() > 1) return Rect{0, 0, (*m)[1].width, (*m)[1].height};
  return Rect{};
}

Rect virtual_screen() {
  auto d = platform::Desktop::create();
  return virtual_screen(d.get());
}

MonitorCatalog catalog_from(const std::vector<Rect>& raw, const Rect& whole) {
  MonitorCatalog out;
  if (raw.empty()) {
    out.push_back(MonitorRecord{0, std::string(text::kAllScreens), whole});
    return out;
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    int idx = static_cast<int>(i);
    std::string label = idx == 0 ? std::string(text::kAllScreens)
                                 : std::string(text::kScreenLabelPrefix) + std::to_string(idx);
    out.push_back(MonitorRecord{idx, std::move(label), raw[i]});
  }
  return out;
}

MonitorCatalog monitor_catalog(platform::Desktop* desktop) {
  if (desktop) {
    if (auto m = desktop->monitors(); m && !m->empty()) return catalog_from(*m, Rect{});
  }
  return catalog_from({}, virtual_screen(desktop));
}

MonitorCatalog monitor_catalog() {
  auto d = platform::Desktop::create();
  return monitor_catalog(d.get());
}

boost::json::object monitor_json(const MonitorRecord& m) {
  boost::json::object o;
  o["index"] = m.index;
  o["label"] = m.label;
  o["left"] = m.rect.left;
  o["top"] = m.rect.top;
  o["width"] = m.rect.width;
  o["height"] = m.rect.height;
  return o;
}

boost::json::object make_screen_meta(std::string_view session_id, const Rect& r) {
  boost::json::object o;
  o["type"] = msg::kScreenMeta;
  o["session_id"] = session_id;
  o["left"] = r.left;
  o["top"] = r.top;
  o["width"] = r.width;
  o["height"] = r.height;
  return o;
}

boost::json::object make_monitor_list(std::string_view session_id, const MonitorCatalog& c,
                                      int selected) {
  boost::json::array monitors;
  monitors.reserve(c.size());
  for (const auto& m : c) monitors.push_back(monitor_json(m));
  boost::json::object o;
  o["type"] = msg::kMonitorList;
  o["session_id"] = session_id;
  o["monitors"] = std::move(monitors);
  o["selected"] = selected;
  return o;
}

}  // namespace tolvane::capture
