#pragma once
// Work-table definitions through the cache: the collection "table" of the project's database.

#include "platform/cache/cache.h"

namespace platform::cache::table {

inline constexpr const char* kCollection = "table";

// cache::Get with the collection "table".
Result<json::Value> Get(const Context& ctx, redis::Client& redis,
                        const std::shared_ptr<mongo::Client>& mongo, const std::string& project,
                        const std::string& id);

}  // namespace platform::cache::table
