#pragma once
#include "db/sqlite.hpp"
#include "lib/text.hpp"
#include "session/records.hpp"
