// Login sessions: their part of MainDB.
#pragma once

#include <cstdint>
#include <string>

#include "db/storage.h"

namespace db {

// The login sessions (table sessions). A session id is a slug from MakeSlug.
class SessionDB : public virtual StorageCore {
 public:
  util::Error SessionCreate(const std::string& sessionID, int64_t userID);
  // Deleting an id that no session has is not an error.
  util::Error SessionDelete(const std::string& sessionID);
  // The session's user id; 0 and ErrNoRows when there is none.
  util::Result<int64_t> SessionGet(const std::string& sessionID);
  // Deletes the sessions created more than days days before the
  // transaction's start; the number deleted.
  util::Result<int64_t> SessionPrune(int days);
};

}  // namespace db
