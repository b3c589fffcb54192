/*
 * Backs the host interface with its text helpers. Both failures of the state registry pass a
 * mangled type name through demangle(): a second registration prints it and aborts, a missing
 * state throws it inside an exception.
 */
#include "host.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

namespace pallwick {

std::string demangle(const char* mangled) {
    int status = 0;
    char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && out) ? out : mangled;
    // The demangler's buffer comes from malloc; by now the name is copied, and free accepts null.
    std::free(out);
    return name;
}

void Host::fatal_already_managed(const char* mangled) {
    std::fprintf(stderr, "state `%s` is already registered\n", demangle(mangled).c_str());
    std::fflush(stderr);
    std::abort();
}

StateMissing::StateMissing(const std::string& type_name)
    : std::runtime_error("Nicht verfügbar: `" + demangle(type_name.c_str()) +
                         "` wurde beim Start nicht eingerichtet") {}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace pallwick
