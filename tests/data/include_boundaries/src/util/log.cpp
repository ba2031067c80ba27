// The logger's own source may include its library.
#include <spdlog/spdlog.h>
