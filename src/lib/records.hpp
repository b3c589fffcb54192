#pragma once
// Reading a record from JSON, in its object form (snake_case keys, any order,
// unknown keys ignored) or its array form (the values in field order). A
// record declares its fields once:
//
//   static Result<Session> from_json(const Json& j) {
//       Session s;
//       PW_TRY(records::read(j, "Session", records::field("id", s.id), ...));
//       return s;
//   }
//
// std::optional<T> fields may be missing or null; every other field is
// required. The refusal texts are the ones the page sees inside the
// "invalid args" wrapper of the command table.
#include "lib/commands.hpp"

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace pallwick::records {

template <class T>
struct Field {
    std::string_view name;
    T* slot;
};

template <class T>
Field<T> field(std::string_view name, T& slot) {
    return Field<T>{name, &slot};
}

namespace detail {

template <class T>
Result<void> read_value(const Json& v, T& slot) {
    if constexpr (params::IsOptional<T>::value) {
        if (v.is_null()) {
            slot.reset();
            return ok();
        }
        auto r = params::Reader<typename T::value_type>::read(v);
        if (!r.ok()) return std::move(r).take_error();
        slot = std::move(r).value();
    } else {
        auto r = params::Reader<T>::read(v);
        if (!r.ok()) return std::move(r).take_error();
        slot = std::move(r).value();
    }
    return ok();
}

template <class T>
Result<void> finish(const Field<T>& f, bool seen) {
    if (seen) return ok();
    if constexpr (params::IsOptional<T>::value) {
        f.slot->reset();
        return ok();
    } else {
        return err("missing field `" + std::string(f.name) + "`");
    }
}

template <class... T, std::size_t... I>
Result<void> read_object(const Json& j, const std::tuple<Field<T>...>& fields, std::index_sequence<I...>) {
    std::array<bool, sizeof...(T)> seen{};
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        std::optional<Result<void>> outcome;
        auto try_field = [&](auto& f, bool& was_seen) {
            if (outcome || f.name != key) return;
            if (was_seen) {
                outcome = Result<void>(err("duplicate field `" + key + "`"));
                return;
            }
            was_seen = true;
            outcome = read_value(it.value(), *f.slot);
        };
        (try_field(std::get<I>(fields), seen[I]), ...);
        if (outcome && !outcome->ok()) return std::move(*outcome);
    }
    Result<void> missing = ok();
    auto check = [&](const auto& f, bool was_seen) {
        if (missing.ok()) missing = finish(f, was_seen);
    };
    (check(std::get<I>(fields), seen[I]), ...);
    return missing;
}

template <class... T, std::size_t... I>
Result<void> read_array(const Json& j, std::string_view record, const std::tuple<Field<T>...>& fields,
                        std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(T);
    auto length_error = [&] {
        return err("invalid length " + std::to_string(j.size()) + ", expected struct " + std::string(record) +
                   " with " + std::to_string(n) + " elements");
    };
    Result<void> r = ok();
    auto take = [&](const auto& f, std::size_t index) {
        if (!r.ok()) return;
        if (index >= j.size())
            r = length_error();
        else
            r = read_value(j[index], *f.slot);
    };
    (take(std::get<I>(fields), I), ...);
    if (!r.ok()) return r;
    if (j.size() > n) return length_error();
    return ok();
}

}  // namespace detail

template <class... T>
Result<void> read(const Json& j, std::string_view record, Field<T>... fields) {
    auto tuple = std::make_tuple(fields...);
    auto seq = std::index_sequence_for<T...>{};
    if (j.is_object()) return detail::read_object(j, tuple, seq);
    if (j.is_array()) return detail::read_array(j, record, tuple, seq);
    return err("invalid type: " + params::describe(j) + ", expected struct " + std::string(record));
}

}  // namespace pallwick::records
