#pragma once
// Work-table definitions through the cache: the collection "table" of the project's database.

#include <map>
#include <string>
#include <vector>

#include "platform/cache/cache.h"

namespace platform::cache::table {

inline constexpr const char* kCollection = "table";

// A decoded definition, shared by the jobs that read the same text.
using Definition = std::shared_ptr<const json::Value>;

// GetByDB with the collection "table", decoded. Definitions change rarely and every job reads
// the same few: a text decoded before (the same bytes) gives the value decoded then, shared, so
// that a job pays for the read but not for the decoding.
Result<Definition> Get(const Context& ctx, redis::Client& redis,
                       const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                       const std::string& id);

// The definitions of several tables of a project that the cache holds, read in one command and
// decoded like Get's, by id; an id the cache does not hold is left out (Get reads it from
// MongoDB). A text that does not decode is its id's error. Errors: Redis's.
Result<std::map<std::string, Result<Definition>>> GetCached(const Context& ctx,
                                                            redis::Client& redis,
                                                            const std::string& project,
                                                            const std::vector<std::string>& ids);

}  // namespace platform::cache::table
