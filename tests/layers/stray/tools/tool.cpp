#include "lib/text.hpp"
