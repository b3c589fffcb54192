/*
 * Fetches the release manifest from the registry, compares its version with this build's tag and
 * answers with one JSON object for the caller. The registry settings come first, then the request,
 * whose callbacks gather status and body under a size limit, then parsing, comparison and the
 * choice of file for the current install mode. Failures take two roads: network, configuration and
 * HTTP status problems become a normal answer with the reason in the notes, while a manifest that
 * is too large or unreadable becomes an error.
 */
#include "update/check.hpp"

#include "update/http.hpp"
#include "update/version.hpp"

namespace pallwick::update {

namespace {

// Every answer is built here, so a soft failure and a real offer have the same nine keys; what
// does not apply is null, not absent. The size is always null because the manifest has no field
// for it.
Json info(bool available, Json latest, Json notes, Json url, Json sha, Json bundle_url, Json bundle_sha) {
    Json o = Json::object();
    o["available"] = available;
    o["current_version"] = std::string(kBuildTag);
    o["latest_version"] = std::move(latest);
    o["release_notes"] = std::move(notes);
    o["download_url"] = std::move(url);
    o["download_size"] = nullptr;
    o["sha256"] = std::move(sha);
    o["bundle_url"] = std::move(bundle_url);
    o["bundle_sha256"] = std::move(bundle_sha);
    return o;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Absent and wrongly typed keys give different texts; an explicit null counts as a wrong type
// here, unlike in optional().
Result<std::string> required(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return err(std::string("missing field `") + key + "`");
    if (!it->is_string()) return err(std::string("invalid type for `") + key + "`: expected a string");
    return it->get<std::string>();
}

Result<std::optional<std::string>> optional(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return err(std::string("invalid type for `") + key + "`: expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<UpdateManifest> UpdateManifest::parse(std::string_view body) {
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value and is
    // tested on the next line.
    Json o = Json::parse(body, nullptr, false);
    if (o.is_discarded()) return err("error decoding response body: not valid JSON");
    if (!o.is_object()) return err("error decoding response body: expected an object");
    UpdateManifest m;
    auto req = [&](const char* key, std::string& out) -> Result<void> {
        auto r = required(o, key);
        if (!r.ok()) return std::move(r).take_error();
        out = std::move(r).value();
        return ok();
    };
    auto opt_field = [&](const char* key, std::optional<std::string>& out) -> Result<void> {
        auto r = optional(o, key);
        if (!r.ok()) return std::move(r).take_error();
        out = std::move(r).value();
        return ok();
    };
    // The list is built before the loop starts, so all nine fields are read even when the first is
    // bad; the error returned is the first in list order.
    for (auto r : {req("version", m.version), req("filename", m.filename), req("sha256", m.sha256),
                   opt_field("binary_filename", m.binary_filename), opt_field("binary_sha256", m.binary_sha256),
                   opt_field("bundle_filename", m.bundle_filename), opt_field("bundle_sha256", m.bundle_sha256),
                   opt_field("notes", m.notes), opt_field("released_at", m.released_at)})
        if (!r.ok()) return err("error decoding response body: " + r.error());
    return m;
}

bool is_newer(std::string_view version, std::string_view build_tag) {
    if (version.empty()) return false;
    // Letters sort above digits, so without this test a version such as "v1" would count as newer
    // than a tag that starts with a digit.
    for (char c : version)
        if (!((c >= '0' && c <= '9') || c == '-')) return false;
    // For example "20250102-0900" beats "20250101-2300": the eighth characters decide, '2' against
    // '1', and the rest is not looked at. Equal texts are not newer.
    return version > build_tag;  // byte-wise; a longer text with the same start is greater
}

Json soft_failure(const std::string& text, std::optional<std::string> latest) {
    return info(false, opt(latest), text, nullptr, nullptr, nullptr, nullptr);
}

Result<Json> check_for_update(const std::optional<std::filesystem::path>& ca_file, const Limits& limits) {
    auto registry = registry_from_env();
    if (!registry.ok()) return soft_failure("Update-Check fehlgeschlagen (Netzwerk): " + registry.error());

    http::Request req{registry->file_url("update.json"), registry->user, registry->token,
                      {"Accept: application/json"}, ca_file, limits.connect, limits.stall};
    // Stays 0 until a response arrives, which the range test below treats as a failure too.
    long status = 0;
    std::string body;
    const std::string too_large = "Manifest größer als " + size_text(limits.manifest_bytes) + " — abgebrochen";
    // The response callback can only answer true or false, so its reason for refusing an oversized
    // manifest is kept here.
    std::optional<std::string> refused;
    auto failure = http::get(req, {[&](const http::Response& r) {
                                       status = r.status;
                                       if (status < 200 || status > 299) return false;
                                       if (r.length && *r.length > limits.manifest_bytes) {
                                           refused = too_large;
                                           return false;
                                       }
                                       return true;
                                   },
                                   [&](std::string_view piece) -> std::optional<std::string> {
                                       // The length header may be missing, so the real bytes are
                                       // counted as well. The subtraction cannot wrap, because a
                                       // piece is appended only if it fits: with a limit of 100
                                       // and 90 bytes held, a piece of 11 is refused and one of 10
                                       // accepted.
                                       if (piece.size() > limits.manifest_bytes - body.size()) return too_large;
                                       body.append(piece);
                                       return std::nullopt;
                                   }});
    // The order of these tests picks the message. A missing or stalled response comes first, then
    // the size refusal, then the status; a bad status also stops the transfer, so it must be
    // reported before the general failure text.
    if (failure && (failure->kind == http::Failure::NoResponse || failure->stalled))
        return soft_failure("Update-Check fehlgeschlagen (Netzwerk): " + failure->text);
    if (refused) return err("Manifest-JSON-Fehler: " + *refused);
    if (status < 200 || status > 299)
        return soft_failure("Update-Check fehlgeschlagen (HTTP " + http::status_text(status) +
                            "). Token konfiguriert: " + (registry->has_token() ? "true" : "false"));
    if (failure) return err("Manifest-JSON-Fehler: " + failure->text);

    auto manifest = UpdateManifest::parse(body);
    if (!manifest.ok()) return err("Manifest-JSON-Fehler: " + manifest.error());
    const UpdateManifest& m = *manifest;
    bool available = is_newer(m.version, kBuildTag);

    // The same mode decides what the installation would replace, so the
    // check never offers a file meant for another kind of install.
    Mode mode = current_mode();
    switch (mode.kind) {
        case ModeKind::NixWrapper: {
            // Name and hash are needed together. The manifest's version is still passed on, so the
            // caller can show it beside the hint.
            if (!m.binary_filename || !m.binary_sha256)
                return soft_failure(
                    "Update vorhanden, aber das Manifest enthält kein Binary für den Nix-Wrapper-Modus. "
                    "Bitte manuell neu bauen.",
                    m.version);
            // A bundle is offered only as a pair: a name without its hash leaves both bundle
            // fields null.
            bool bundle = m.bundle_filename && m.bundle_sha256;
            return info(available, m.version, opt(m.notes), registry->file_url(*m.binary_filename),
                        *m.binary_sha256, bundle ? Json(registry->file_url(*m.bundle_filename)) : Json(),
                        bundle ? Json(*m.bundle_sha256) : Json());
        }
        case ModeKind::AppImage:
            return info(available, m.version, opt(m.notes), registry->file_url(m.filename), m.sha256, nullptr,
                        nullptr);
        case ModeKind::None:
            break;
    }
    // With no known install mode the version and notes are still reported, but there is no address
    // to download from.
    return info(available, m.version, opt(m.notes), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace pallwick::update
