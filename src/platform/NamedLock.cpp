/*
 * Keeps a map from name to weak_ptr under one mutex, so a name gives the same recursive mutex only
 * while some handle still keeps it alive.
 */
#include "platform/NamedLock.h"

#include <map>

namespace {

std::mutex registryMutex;
std::map<std::string, std::weak_ptr<std::recursive_mutex>>& Registry()
{
    static auto* registry = new std::map<std::string, std::weak_ptr<std::recursive_mutex>>;
    return *registry;
}

} // namespace

TNamedLock OpenNamedLock(const std::string& name)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    auto& registry = Registry();
    if (auto found = registry.find(name); found != registry.end()) {
        // An expired entry means every handle is gone, so a new mutex replaces it under the same
        // name.
        if (TNamedLock existing = found->second.lock())
            return existing;
    }
    auto created = std::make_shared<std::recursive_mutex>();
    registry[name] = created;
    return created;
}
