#pragma once
// The context commands on a real store file, reached as the page reaches them.
#include "context/commands.hpp"
#include "session/store_fixture.hpp"

namespace pallwick::testing {

class ContextTest : public StoreTest {
protected:
    ContextTest() { context::register_context_commands(table); }

    void set(const std::string& key, const std::string& value, std::optional<int> priority = std::nullopt) {
        Json args = {{"key", key}, {"value", value}};
        if (priority) args["priority"] = *priority;
        must("set_sticky_context", args);
    }
};

}  // namespace pallwick::testing
