// Account types of users.
#pragma once

#include <cstdint>

namespace api::account {

enum Type : int64_t {
  SignedUp = 1,  // signed up; owns servers and may share them
  Invited = 2,   // made by accepting an invitation; sees shared servers only
};

}  // namespace api::account
