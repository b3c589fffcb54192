#pragma once
// Reading one JSON value from a line or frame of a peer, stricter than the
// JSON value itself can be: it keeps only the last of two equal keys, so a
// key given twice at the top level is caught while parsing.
#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace pallwick {

// The value, or "not JSON" (also for anything but white space after it) or
// "repeated key".
inline Result<Json> parse_without_repeated_keys(std::string_view text) {
    bool repeated = false;
    std::vector<std::string> top_keys;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (const auto& seen : top_keys)
                if (seen == key) repeated = true;
            top_keys.push_back(key);
        }
        return true;
    };
    Json j = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (j.is_discarded()) return err("not JSON");
    if (repeated) return err("repeated key");
    return j;
}

}  // namespace pallwick
