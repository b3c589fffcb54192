/*
 * Steers the engine's downloads through their signals: the start handler checks the view and the
 * address, then connects handlers that choose the file and log the outcome. The reserved path
 * travels as data on the download object and is their shared state: set once a file is reserved
 * and cleared on failure, it tells the later handlers whether there is a placeholder to remove or
 * a saved file to report.
 */
#include "gtk_downloads.hpp"

#include "downloads.hpp"
#include "lib/text.hpp"

#include <filesystem>
#include <system_error>

namespace pallwick::shell {

namespace {

constexpr const char* kDownloadPath = "pallwick-download-path";

gboolean on_download_destination(WebKitDownload* download, const char* suggested, gpointer) {
    auto path = reserve_in_download_folder(suggested ? suggested : "");
    if (!path.ok()) {
        log_download_failed(path.error());
        webkit_download_cancel(download);
        return TRUE;
    }
    // The download owns this copy and frees it with g_free when the data is replaced or the object
    // goes, so the other handlers only borrow the pointer.
    g_object_set_data_full(G_OBJECT(download), kDownloadPath, g_strdup(path->c_str()), g_free);
    gchar* file_uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
    // The file was just created empty for this download; writing over it
    // replaces nothing of the user's.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, file_uri);
    g_free(file_uri);
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
    auto* reserved = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadPath));
    // A download we cancelled for want of a file was logged already.
    if (!reserved && error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
        return;
    log_download_failed(error ? error->message : "unbekannter Fehler");
    // Our empty placeholder goes; anything else there is left alone.
    if (reserved) {
        std::error_code ec;
        // Only a regular file of 0 bytes counts as the placeholder; one with 300 bytes already
        // written stays. The error_code overloads keep a file that has vanished from throwing
        // through the C callback.
        if (std::filesystem::is_regular_file(reserved, ec) && std::filesystem::file_size(reserved, ec) == 0)
            std::filesystem::remove(reserved, ec);
        // Clearing the data frees the string that `reserved` points to, so this must follow its
        // last use.
        g_object_set_data(G_OBJECT(download), kDownloadPath, nullptr);
    }
}

void on_download_finished(WebKitDownload* download, gpointer) {
    // "finished" also follows a failure, which cleared the path.
    if (auto* saved = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadPath)))
        log_download_saved(saved);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    const auto& windows = *static_cast<const Windows*>(data);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    WebKitWebView* view = webkit_download_get_web_view(download);
    bool ours = windows.shows(view);
    std::string page = ours ? current_uri(view) : std::string();
    if (!ours || !download_allowed(page, uri ? uri : "", windows.scheme())) {
        log_download_refused(text::quote_preview(uri ? uri : ""));
        webkit_download_cancel(download);
        return;
    }
    // Connected only after the check, so cancelling a refused download reaches none of these
    // handlers and is logged once.
    g_signal_connect(download, "decide-destination", G_CALLBACK(&on_download_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(&on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(&on_download_finished), nullptr);
}

}  // namespace

void watch_page_downloads(WebKitWebContext* context, const Windows& windows) {
    g_signal_connect(context, "download-started", G_CALLBACK(&on_download_started),
                     const_cast<Windows*>(&windows));
}

}  // namespace pallwick::shell
