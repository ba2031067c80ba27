// The tool's commands, each run by the parser through wrap().
#pragma once
#include "util/result.h"

namespace admin {

util::Error quickList();
util::Error serversList();
util::Error emailTest();
util::Error eventlogTail();
util::Error initDB();

}  // namespace admin
