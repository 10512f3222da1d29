#include "launch/environment.h"

#include "base/text.h"

extern char** environ;

namespace pq {

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> replaceEnv(std::vector<std::string> env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return startsWith(e, prefix); });
  env.push_back(prefix + std::string(value));
  return env;
}

std::optional<std::string_view> findEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && startsWith(e, name))
      return std::string_view(e).substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace pq
