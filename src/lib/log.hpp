#pragma once
// Console log: one German line per event, emoji first. Lines go to standard
// output except the few warnings that belong on standard error; every line is
// flushed so that interleaving with child output stays readable.
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

namespace pallwick::log {

void write_line(std::FILE* stream, std::string_view line);

template <class... A>
void out(fmt::format_string<A...> f, A&&... args) {
    write_line(stdout, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void err(fmt::format_string<A...> f, A&&... args) {
    write_line(stderr, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace pallwick::log
