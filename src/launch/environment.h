// Environment lists as handed to a child: "NAME=value" entries in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pq {

// This process's environment as it is now.
std::vector<std::string> currentEnvironment();

// `env` without any entry for `name`, then one "name=value" at the end.
std::vector<std::string> replaceEnv(std::vector<std::string> env, std::string_view name, std::string_view value);

// The value of the first entry for `name` (the one getenv sees), or nullopt.
std::optional<std::string_view> findEnv(const std::vector<std::string>& env, std::string_view name);

}  // namespace pq
