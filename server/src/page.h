// The page the server shows at /: one HTML document with its script and
// style inside, built into the program.
#pragma once

#include <string>

namespace ostrel::server {

// The page, with `nonce` as the nonce of its script and style.
std::string PageHtml(const std::string& nonce);

}  // namespace ostrel::server
