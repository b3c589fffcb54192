#pragma once
// The command table behind the page's calls. Each command is registered with
// a handler whose parameter types are deduced from its signature and the
// camelCase keys under which they are read; the table reads and checks every
// argument before the handler runs, so handlers never see the raw object.
//
//   table.add("get_setting", [](Ctx& c, std::string key) -> CmdResult {...}, "key");
//
// std::optional<T> marks an optional parameter (missing or null -> nullopt).
// A record type R is read through `static Result<R> R::from_json(const Json&)`.
#include "lib/host.hpp"

#include <pallwick/json.hpp>
#include <pallwick/result.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace pallwick {

// What a handler may reach besides its arguments.
struct Ctx {
    Host& app;
    std::string window;  // label of the calling window
    std::string command;
};

using CmdResult = Result<Json>;

namespace params {

// Description of a JSON value for type-mismatch reasons.
std::string describe(const Json& v);
std::string mismatch(const Json& v, std::string_view expected);

template <class T>
struct Reader;

template <>
struct Reader<std::string> {
    static Result<std::string> read(const Json& v) {
        if (!v.is_string()) return err(mismatch(v, "a string"));
        return v.get<std::string>();
    }
};

template <>
struct Reader<bool> {
    static Result<bool> read(const Json& v) {
        if (!v.is_boolean()) return err(mismatch(v, "a boolean"));
        return v.get<bool>();
    }
};

template <>
struct Reader<double> {
    static Result<double> read(const Json& v) {
        if (!v.is_number()) return err(mismatch(v, "f64"));
        return v.get<double>();
    }
};

template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
struct Reader<I> {
    static std::string_view expected() {
        if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
        else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
        else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
        else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
        else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
        else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
        else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
        else return "integer";
    }
    static Result<I> read(const Json& v) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return err(fmt_invalid_value(v));
            return static_cast<I>(u);
        }
        if (v.is_number_integer()) {
            auto s = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<I>) {
                if (s < 0) return err(fmt_invalid_value(v));
                if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                    return err(fmt_invalid_value(v));
            } else {
                if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                    s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                    return err(fmt_invalid_value(v));
            }
            return static_cast<I>(s);
        }
        return err(mismatch(v, expected()));
    }
    static std::string fmt_invalid_value(const Json& v) {
        return "invalid value: " + describe(v) + ", expected " + std::string(expected());
    }
};

// Any JSON value, passed through as it is.
template <>
struct Reader<Json> {
    static Result<Json> read(const Json& v) { return v; }
};

template <class T>
struct Reader<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& v) {
        if (!v.is_array()) return err(mismatch(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto r = Reader<T>::read(item);
            if (!r.ok()) return std::move(r).take_error();
            out.push_back(std::move(r).value());
        }
        return out;
    }
};

template <class T>
concept Record = requires(const Json& j) {
    { T::from_json(j) } -> std::same_as<Result<T>>;
};

template <Record T>
struct Reader<T> {
    static Result<T> read(const Json& v) { return T::from_json(v); }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads one parameter under `key`; errors carry the full rejection text.
template <class T>
Result<T> read_param(const Json& args, const std::string& key, const std::string& command) {
    auto wrap = [&](const std::string& reason) {
        return err("invalid args `" + key + "` for command `" + command + "`: " + reason);
    };
    auto it = args.is_object() ? args.find(key) : args.end();
    if constexpr (IsOptional<T>::value) {
        using Inner = typename T::value_type;
        if (!args.is_object() || it == args.end() || it->is_null()) return T{};
        auto r = Reader<Inner>::read(*it);
        if (!r.ok()) return wrap(r.error());
        return T{std::move(r).value()};
    } else {
        if (!args.is_object() || it == args.end())
            return wrap("command " + command + " missing required key " + key);
        auto r = Reader<T>::read(*it);
        if (!r.ok()) return wrap(r.error());
        return std::move(r).value();
    }
}

}  // namespace params

// Lambda/function signature introspection.
template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const> {
    using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...)> {
    using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Args = std::tuple<A...>;
};

class CommandTable {
public:
    enum class Mode { Task, MainThread, Outside, Deferred };
    // Reads arguments and runs the command; settles the responder, at once
    // or, for a deferred command, later from wherever its answer comes.
    using Runner = std::function<void(Ctx&, const Json& args, const ResponderPtr&)>;

    struct Entry {
        Mode mode;
        std::vector<std::string> keys;
        Runner run;
    };

    // A command that runs as a task on the runtime.
    template <class F, class... Keys>
    void add(std::string name, F fn, Keys... keys) {
        add_impl(std::move(name), Mode::Task, std::move(fn), std::string(keys)...);
    }

    // A command that blocks on an outside server or program: it runs on the
    // outside-call pool (lib/outside_calls.hpp), never on a command thread.
    template <class F, class... Keys>
    void add_outside(std::string name, F fn, Keys... keys) {
        add_impl(std::move(name), Mode::Outside, std::move(fn), std::string(keys)...);
    }

    // A command that waits for something outside without holding a thread
    // while it waits: fn takes the responder after Ctx&, starts the wait and
    // returns at once; whatever settles the responder later answers the
    // call. fn runs inside the dispatcher and must not block.
    template <class F, class... Keys>
    void add_deferred(std::string name, F fn, Keys... keys) {
        using Args = typename FnTraits<F>::Args;
        static_assert(std::tuple_size_v<Args> == sizeof...(Keys) + 2,
                      "one key per parameter after Ctx& and the responder");
        std::vector<std::string> key_list{keys...};
        Runner run = [fn = std::move(fn), key_list, name](Ctx& ctx, const Json& args,
                                                           const ResponderPtr& responder) {
            invoke_deferred<Args>(fn, ctx, args, key_list, name, responder,
                                  std::make_index_sequence<sizeof...(Keys)>{});
        };
        insert(std::move(name), Entry{Mode::Deferred, std::move(key_list), std::move(run)});
    }

    // A command answered on the main thread inside the dispatcher.
    template <class F, class... Keys>
    void add_sync(std::string name, F fn, Keys... keys) {
        add_impl(std::move(name), Mode::MainThread, std::move(fn), std::string(keys)...);
    }

    // The dispatcher: true when the name is known (the call is then settled
    // by us, now or from a task), false to let the shell reject it.
    bool dispatch(Host& app, Invocation& call) const;

    // Runs a command synchronously on the calling thread (tests, benches).
    // Unknown names answer "Command {} not found".
    CmdResult call(Host& app, const std::string& name, const Json& args,
                   const std::string& window = "main") const;

    std::vector<std::string> names() const;
    const Entry* find(std::string_view name) const;

private:
    template <class F, class... Keys>
    void add_impl(std::string name, Mode mode, F fn, Keys... keys) {
        using Args = typename FnTraits<F>::Args;
        static_assert(std::tuple_size_v<Args> == sizeof...(Keys) + 1,
                      "one key per parameter after Ctx&");
        std::vector<std::string> key_list{keys...};
        Runner run = [fn = std::move(fn), key_list, name](Ctx& ctx, const Json& args,
                                                           const ResponderPtr& responder) {
            invoke_with<Args>(fn, ctx, args, key_list, name, *responder,
                              std::make_index_sequence<sizeof...(Keys)>{});
        };
        insert(std::move(name), Entry{mode, std::move(key_list), std::move(run)});
    }

    template <class Args, class F, std::size_t... I>
    static void invoke_deferred(const F& fn, Ctx& ctx, const Json& args, const std::vector<std::string>& keys,
                                const std::string& name, const ResponderPtr& responder,
                                std::index_sequence<I...>) {
        std::tuple<std::optional<std::decay_t<std::tuple_element_t<I + 2, Args>>>...> values;
        std::optional<std::string> failure;
        (read_one<std::decay_t<std::tuple_element_t<I + 2, Args>>>(args, keys[I], name, std::get<I>(values),
                                                                    failure),
         ...);
        if (failure) {
            responder->reject(*failure);
            return;
        }
        fn(ctx, responder, std::move(*std::get<I>(values))...);
    }

    template <class Args, class F, std::size_t... I>
    static void invoke_with(const F& fn, Ctx& ctx, const Json& args, const std::vector<std::string>& keys,
                            const std::string& name, Responder& responder, std::index_sequence<I...>) {
        // Parameters are read in order; the first failure rejects the call.
        std::tuple<std::optional<std::decay_t<std::tuple_element_t<I + 1, Args>>>...> values;
        std::optional<std::string> failure;
        (read_one<std::decay_t<std::tuple_element_t<I + 1, Args>>>(args, keys[I], name, std::get<I>(values),
                                                                    failure),
         ...);
        if (failure) {
            responder.reject(*failure);
            return;
        }
        using R = decltype(fn(ctx, std::move(*std::get<I>(values))...));
        std::optional<R> r;
        try {
            r.emplace(fn(ctx, std::move(*std::get<I>(values))...));
        } catch (const StateMissing& missing) {
            // A state the command needs was never registered (a start that
            // failed before the store opened): this call fails, the program
            // goes on.
            responder.reject(missing.what());
            return;
        }
        if constexpr (std::is_same_v<R, Result<JsonText>>) {
            if (r->ok())
                responder.resolve_text(std::move(*r).value());
            else
                responder.reject(r->error());
        } else {
            CmdResult c = std::move(*r);
            if (c.ok())
                responder.resolve(std::move(c).value());
            else
                responder.reject(c.error());
        }
    }

    template <class T>
    static void read_one(const Json& args, const std::string& key, const std::string& name,
                         std::optional<T>& slot, std::optional<std::string>& failure) {
        if (failure) return;
        auto r = params::read_param<T>(args, key, name);
        if (!r.ok())
            failure = r.error();
        else
            slot.emplace(std::move(r).value());
    }

    void insert(std::string name, Entry entry);

    std::map<std::string, Entry, std::less<>> entries_;
};

// Records as a JSON array, each written by its to_json().
template <class T>
Json json_list(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item.to_json());
    return out;
}

// A list of records as a JSON array, or the first error.
template <class T>
CmdResult json_list(Result<std::vector<T>> r) {
    if (!r.ok()) return std::move(r).take_error();
    return json_list(*r);
}

// Each area adds its commands through a function of this shape.
using CommandRegistrar = void (*)(CommandTable&);

}  // namespace pallwick
