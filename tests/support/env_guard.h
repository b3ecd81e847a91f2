// env_guard.h - sets (or unsets) an environment variable for the life of the object and gives it
// back the value it had before.
#ifndef QUILLO_TESTS_ENV_GUARD_H
#define QUILLO_TESTS_ENV_GUARD_H

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace quillotest {

class EnvGuard {
  public:
    // Sets `name` to `value`; with no value, unsets it.
    explicit EnvGuard(std::string name, const std::optional<std::string> &value = std::nullopt)
        : name_(std::move(name)) {
        if (const char *old = std::getenv(name_.c_str()))
            old_ = old;
        Set(value);
    }
    ~EnvGuard() { Set(old_); }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

    void Set(const std::optional<std::string> &value) const {
        if (value)
            setenv(name_.c_str(), value->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace quillotest

#endif  // QUILLO_TESTS_ENV_GUARD_H
