// Reaches past the logger to its library: the check must name this file.
#pragma once

#include <spdlog/spdlog.h>
