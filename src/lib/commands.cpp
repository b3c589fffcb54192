/*
 * Keeps the registered commands by name and runs them, either for the page through dispatch or
 * directly through call. The entry's mode decides where dispatch runs a command: inside the
 * dispatcher, on the outside-call pool or as a runtime task. Results travel through the responder,
 * so dispatch's return value says only whether the name was known. Queued tasks hold a pointer to
 * the entry and a reference to the host, so both must outlive them.
 */
#include "commands.hpp"

#include "outside_calls.hpp"
#include "runtime.hpp"
#include "text.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace pallwick {

namespace params {

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        // dump() keeps the short form, 0.5, where std::to_string would write 0.500000.
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + Json(text::quote_preview(v.get_ref<const std::string&>())).dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string mismatch(const Json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

}  // namespace params

void CommandTable::insert(std::string name, Entry entry) {
    auto [it, inserted] = entries_.emplace(std::move(name), std::move(entry));
    // emplace leaves the first entry in place. The message reads the name from the map because the
    // parameter has been moved from.
    if (!inserted) {
        std::fprintf(stderr, "command `%s` registered twice\n", it->first.c_str());
        std::abort();
    }
}

// The length bounds must cover every registered name: insert does not check them, and a name
// outside would be stored but never found.
const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    // Names are 8 to 33 bytes; anything else is unknown without a look-up.
    if (name.size() < 8 || name.size() > 33) return nullptr;
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [k, _] : entries_) out.push_back(k);
    return out;
}

bool CommandTable::dispatch(Host& app, Invocation& call) const {
    const Entry* e = find(call.command);
    if (!e) return false;
    if (e->mode == Mode::MainThread || e->mode == Mode::Deferred) {
        Ctx ctx{app, call.window, call.command};
        e->run(ctx, call.args, call.responder);
        return true;
    }
    // The task owns its data because it may run after dispatch returns. The arguments are moved,
    // so the caller must not read call.args afterwards.
    auto task = [e, &app, window = call.window, command = call.command, args = std::move(call.args),
                 responder = call.responder]() mutable {
        Ctx ctx{app, std::move(window), std::move(command)};
        e->run(ctx, args, responder);
    };
    if (e->mode == Mode::Outside)
        outside::pool().post(std::move(task));
    else
        runtime::spawn(std::move(task));
    return true;
}

namespace {
// Settled once; a deferred command may settle it from another thread.
class PromiseResponder : public Responder {
public:
    void resolve(Json value) override {
        // The exchange lets the first answer win; a second set_value on the promise would throw.
        if (!done_.exchange(true)) p_.set_value(CmdResult(std::move(value)));
    }
    void reject(std::string error) override {
        if (!done_.exchange(true)) p_.set_value(CmdResult(err(std::move(error))));
    }
    std::future<CmdResult> future() { return p_.get_future(); }

private:
    std::atomic<bool> done_{false};
    std::promise<CmdResult> p_;
};
}  // namespace

CmdResult CommandTable::call(Host& app, const std::string& name, const Json& args,
                             const std::string& window) const {
    const Entry* e = find(name);
    if (!e) return err("Command " + name + " not found");
    auto r = std::make_shared<PromiseResponder>();
    auto f = r->future();
    Ctx ctx{app, window, name};
    e->run(ctx, args, r);
    // Ignores the entry's mode and blocks until the responder is settled, so a deferred command
    // must not need this thread for its answer.
    return f.get();
}

}  // namespace pallwick
