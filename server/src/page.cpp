/*
 * Puts the caller's nonce into the built-in page at each mark.
 */
#include "page.h"

#include <string_view>

namespace ostrel::server {

extern const char kPageHtml[];  // page.html, generated into the build

std::string PageHtml(const std::string& nonce) {
    constexpr std::string_view kMark = "{{NONCE}}";
    std::string page = kPageHtml;
    // The search resumes after the inserted nonce, so inserted text is never searched again.
    for (size_t at = page.find(kMark); at != std::string::npos; at = page.find(kMark, at + nonce.size()))
        page.replace(at, kMark.size(), nonce);
    return page;
}

}  // namespace ostrel::server
