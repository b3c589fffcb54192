#pragma once
// The engine's permission requests (microphone, camera, screen, location
// ...) answered by the program's handler.
#include "app.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace pallwick::shell {

// What the engine asks for, in the shell's own terms.
PermissionKind permission_kind(WebKitPermissionRequest* request);

// Allows or denies the request as the handler says; false when there is no
// handler, which leaves the request to the engine's default handling.
bool answer_permission(const PermissionHandler& handler, const std::string& window, const std::string& page_uri,
                       WebKitPermissionRequest* request);

}  // namespace pallwick::shell
