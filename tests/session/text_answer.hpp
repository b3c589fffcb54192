// A command's answer kept as the page gets it: a value given as text as it
// stands, any other value dumped as every answer is. For tests and benches
// that compare the text itself.
#pragma once

#include "lib/host.hpp"

#include <string>
#include <utility>

namespace pallwick {

class TextAnswer : public Responder {
public:
    void resolve(Json value) override { text = value.dump(-1, ' ', false, Json::error_handler_t::replace); }
    void resolve_text(JsonText value) override { text = std::move(value.text); }
    void reject(std::string e) override { error = std::move(e); }
    std::string text, error;
};

}  // namespace pallwick
