#pragma once
// How a job reads the definitions of work tables: everything of it is here, in four layers, each
// using only the one above it.
//
//   1. The cache (cache.h): a definition's JSON text from the Redis hash "<project>/table", read
//      from MongoDB and stored there on a miss. Lives in Redis, shared with every instance and
//      with the platform's other services; never refreshed by this service.
//   2. The decoded texts (process-wide, table.cpp): a text decoded before (the same bytes) gives
//      the value decoded then, shared by the jobs that read it. A changed definition is another
//      text and is decoded anew, so nothing here can be stale; it only saves decoding.
//   3. The read-ahead (process-wide, table.cpp): for each table, the tables that the last job
//      reading it went on to read (its related work tables). Only a hint of what to ask for
//      together: a wrong or missing hint costs a few separate reads, never a wrong definition.
//   4. The job's reader (JobReader): one per job. Its first read (the job's own table) also asks
//      for the tables of the hint, in the same HMGET; the job's later reads of those are answered
//      from that command, every other read goes through layers 1 and 2 on its own. When the job
//      ends, what it read becomes the hint for the next job of that table.
//
// The service's handler only calls the reader; the column map it builds from the definitions
// (velmora/bll/columns) knows nothing of Redis, MongoDB or these layers.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cache/cache.h"

namespace platform::cache::table {

inline constexpr const char* kCollection = "table";

// A decoded definition, shared by the jobs that read the same text; nobody changes it. A table
// without a definition reads as the empty object.
using Definition = std::shared_ptr<const json::Value>;

// Reads the definition of a work table of a project.
using Reader = std::function<Result<Definition>(const Context& ctx, const std::string& project,
                                                const std::string& table_id)>;

// GetByDB with the collection "table", decoded through the decoded texts: a job pays for the
// read but not for decoding a text decoded before. Errors: GetByDB's, the decoder's.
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

// A reader for one job (layer 4 above), each read bounded by the context it is given. Make a new
// one for every job: it keeps what its first read brought until it is dropped, and only then
// leaves the hint for the next job of its table.
Reader JobReader(std::shared_ptr<redis::Client> redis, std::shared_ptr<mongo::Client> mongo);

// Where a read-only reader found a definition: "cache" (the Redis hash) or "mongodb" (a miss,
// read from MongoDB and not stored).
using ReadSeen = std::function<void(const std::string& project, const std::string& table_id,
                                    const char* source)>;

// A reader that changes nothing: a definition missing from the cache is read from MongoDB
// (Peek) and left out of the cache, no read-ahead is asked for or left behind, and no metric
// counts. Each definition read is told to `seen` (when given).
Reader ReadOnlyReader(std::shared_ptr<redis::Client> redis, std::shared_ptr<mongo::Client> mongo,
                      ReadSeen seen);

}  // namespace platform::cache::table
