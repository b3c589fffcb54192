#pragma once
// A record and its JSON, both ways, from one list of its fields.
//
// Reading, in the object form (snake_case keys, any order, unknown keys
// ignored) or the array form (the values in field order):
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
//
// Writing, as an object with the keys in the order given, or as an array
// of the values in that order:
//
//   Json to_json() const { return records::write(records::field("id", id), ...); }
//
// An empty std::optional is written as null, or left out when listed with
// records::omitted_when_empty(); a record inside is written by its own
// to_json(), a vector as an array; records::value() adds a value computed
// for the page (a name for an enum). A record that is read and written
// lists its fields once, in a template fields(Self&) both use.
//
// Writing straight into JSON text, for a long list the page reads whole:
//
//   records::TextWriter out;
//   out.begin_array();
//   for (auto& m : list) out.item(ChatMessage::fields(m));  // texts moved out
//   out.end_array();
//   JsonText text = std::move(out).take();
//
// The text is byte for byte what write() and a dump of the list would give
// (the same keys, order, numbers, nulls and escaping, one serializer for
// both), without holding the list as values first.
#include "lib/commands.hpp"

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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

// A field whose key is written only when the optional holds a value.
template <class T>
struct OmittedWhenEmpty {
    Field<const std::optional<T>> field;
};

template <class T>
OmittedWhenEmpty<T> omitted_when_empty(std::string_view name, const std::optional<T>& slot) {
    return OmittedWhenEmpty<T>{Field<const std::optional<T>>{name, &slot}};
}

// A value the record does not hold as it is written.
struct Value {
    std::string_view name;
    Json json;
};

inline Value value(std::string_view name, Json json) { return Value{name, std::move(json)}; }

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

template <class T>
Json to_value(const T& v);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
Json to_value(const T& v) {
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (params::IsOptional<T>::value) {
        return v ? to_value(*v) : Json(nullptr);
    } else if constexpr (requires { v.to_json(); }) {
        return v.to_json();
    } else if constexpr (IsVector<T>::value) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(to_value(item));
        return out;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::string>) {
        return Json(std::string(std::string_view(v)));
    } else {
        return Json(v);
    }
}

// The value moved out of the record where it is a plain value.
template <class T>
Json take_value(T& v) {
    if constexpr (std::is_same_v<T, std::string>)
        return Json(std::move(v));
    else
        return to_value(v);
}

template <class T>
void put(Json& out, const Field<T>& f) {
    out[std::string(f.name)] = to_value(*f.slot);
}

template <class T>
void put(Json& out, const OmittedWhenEmpty<T>& f) {
    if (*f.field.slot) out[std::string(f.field.name)] = to_value(**f.field.slot);
}

inline void put(Json& out, const Value& v) { out[std::string(v.name)] = v.json; }

template <class T>
void put_array(Json& out, const Field<T>& f) {
    out.push_back(to_value(*f.slot));
}

}  // namespace detail

template <class... F>
Json write(const F&... fields) {
    Json out = Json::object();
    (detail::put(out, fields), ...);
    return out;
}

template <class... F>
Json write(const std::tuple<F...>& fields) {
    return std::apply([](const auto&... f) { return write(f...); }, fields);
}

// As write(), moving the texts out of the record: a long list is answered
// without a second copy of each.
template <class... T>
Json write_taking(Field<T>... fields) {
    Json out = Json::object();
    ((out[std::string(fields.name)] = detail::take_value(*fields.slot)), ...);
    return out;
}

template <class... T>
Json write_taking(const std::tuple<Field<T>...>& fields) {
    return std::apply([](const auto&... f) { return write_taking(f...); }, fields);
}

// The array form: the values alone, in field order.
template <class... T>
Json write_array(const Field<T>&... fields) {
    Json out = Json::array();
    (detail::put_array(out, fields), ...);
    return out;
}

// Appends records, and the brackets around them, to one JSON text.
class TextWriter {
public:
    TextWriter() : json_(out_) {}
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    void begin_array() {
        out_.push_back('[');
        first_ = true;
    }
    void end_array() { out_.push_back(']'); }

    // Room for `bytes` of text in one piece: a long list is then written
    // without being moved to a larger buffer on the way.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    // One record as an object, its fields in the order given; plain texts
    // are moved out of the record, every other value written as write()
    // writes it.
    template <class... T>
    void item(const std::tuple<Field<T>...>& fields) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('{');
        bool first_field = true;
        std::apply([&](const auto&... f) { (put(f, first_field), ...); }, fields);
        out_.push_back('}');
    }

    // The text; the writer is spent.
    JsonText take() && { return JsonText{std::move(out_)}; }

private:
    template <class T>
    void put(const Field<T>& f, bool& first_field) {
        if (!first_field) out_.push_back(',');
        first_field = false;
        json_.dump(Json(std::string(f.name)), false, false, 0);
        out_.push_back(':');
        json_.dump(detail::take_value(*f.slot), false, false, 0);
    }

    std::string out_;
    // As Json::dump() writes, with invalid UTF-8 replaced, as every answer
    // to the page is written.
    struct Serializer {
        explicit Serializer(std::string& s)
            : s_(nlohmann::detail::output_adapter<char, std::string>(s), ' ', Json::error_handler_t::replace) {}
        void dump(const Json& v, bool pretty, bool ascii, unsigned indent) { s_.dump(v, pretty, ascii, indent); }
        nlohmann::detail::serializer<Json> s_;
    } json_;
    bool first_ = true;
};

template <class... T>
Result<void> read(const Json& j, std::string_view record, Field<T>... fields) {
    auto tuple = std::make_tuple(fields...);
    auto seq = std::index_sequence_for<T...>{};
    if (j.is_object()) return detail::read_object(j, tuple, seq);
    if (j.is_array()) return detail::read_array(j, record, tuple, seq);
    return err("invalid type: " + params::describe(j) + ", expected struct " + std::string(record));
}

template <class... T>
Result<void> read(const Json& j, std::string_view record, const std::tuple<Field<T>...>& fields) {
    return std::apply([&](const auto&... f) { return read(j, record, f...); }, fields);
}

}  // namespace pallwick::records
