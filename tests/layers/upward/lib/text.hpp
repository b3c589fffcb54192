#pragma once
// #include "shell/app.hpp" in a comment is no include
#include <pallwick/json.hpp>
#include "pallwick/result.hpp"
#if __has_include("app/startup.hpp")
#endif
