// The service database's schema: the migration texts (entry i brings a
// database from version i to i+1) and the one-step text that creates the
// newest schema in an empty database. Both roads end in the same schema.
#pragma once

#include <string>
#include <vector>

namespace db {

const std::vector<std::string>& MainDBSchema();
const std::string& MainDBFullSchema();

}  // namespace db
