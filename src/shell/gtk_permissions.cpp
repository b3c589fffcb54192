/*
 * Translates a WebKit permission request into the shell's own kind and settles it with the
 * program's handler. The handler's result is applied before answer_permission returns, so the
 * decision is synchronous and a handler that waits holds up the caller.
 */
#include "gtk_permissions.hpp"

namespace pallwick::shell {

PermissionKind permission_kind(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // A display request returns here, before the audio and video flags are looked at, so it is
        // not reported as one of the plain user media kinds.
        if (webkit_user_media_permission_is_for_display_device(media)) return PermissionKind::DisplayCapture;
        bool audio = webkit_user_media_permission_is_for_audio_device(media);
        bool video = webkit_user_media_permission_is_for_video_device(media);
        // Both flags together must be tested before either alone: with audio and video true, the
        // next line would report only video and the handler would not learn of the microphone.
        if (audio && video) return PermissionKind::UserMediaAudioVideo;
        if (video) return PermissionKind::UserMediaVideo;
        if (audio) return PermissionKind::UserMediaAudio;
        return PermissionKind::Other;
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::Geolocation;
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::Notification;
    if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return PermissionKind::PointerLock;
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::Clipboard;
    if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::DeviceInfo;
    if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return PermissionKind::MediaKeySystem;
    if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return PermissionKind::WebsiteData;
    // A request type not listed above still gets a kind, so the handler is asked about it too.
    return PermissionKind::Other;
}

bool answer_permission(const PermissionHandler& handler, const std::string& window, const std::string& page_uri,
                       WebKitPermissionRequest* request) {
    if (!handler) return false;
    PermissionRequest req{window, page_uri, permission_kind(request)};
    if (handler(req))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return true;
}

}  // namespace pallwick::shell
