#pragma once
// The web-view side of the page's downloads: which the engine may start,
// where each goes, and what is logged about it (the rules are in
// downloads.hpp).
#include "gtk_windows.hpp"

#include <webkit2/webkit2.h>

namespace pallwick::shell {

// Watches every download the context starts; only one our page started in
// one of `windows` goes ahead. `windows` outlives the context's signals.
void watch_page_downloads(WebKitWebContext* context, const Windows& windows);

}  // namespace pallwick::shell
