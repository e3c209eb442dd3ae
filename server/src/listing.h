// Which cameras the server offers: the keys given on its command line, or
// else every camera the platform lists.
#pragma once

#include <string>
#include <vector>

namespace ostrel::server {

struct ListedCamera {
    std::string key;
    std::string name;
    bool held = false;  // another program has it open (where the listing can tell)
};

// The cameras served: `keys` when given, else the listed ones.
std::vector<ListedCamera> ListCameras(const std::vector<std::string>& keys);

// Whether `key` is one of them.
bool IsServed(const std::vector<std::string>& keys, const std::string& key);

}  // namespace ostrel::server
