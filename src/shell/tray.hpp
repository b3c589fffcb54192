#pragma once
// The tray icon over the system's app indicator library, which is loaded at
// run time so that the program starts where no tray library is installed.
#include "app.hpp"

#include <filesystem>
#include <memory>

namespace pallwick::shell {

class Tray {
public:
    // The icon is written as PNG into `cache_dir` (the indicator takes a file).
    static Result<std::unique_ptr<Tray>> create(TraySpec spec, const std::filesystem::path& cache_dir);
    virtual ~Tray() = default;
};

}  // namespace pallwick::shell
