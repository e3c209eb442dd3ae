/*
 * Reads a settings file whole into memory, then turns its lines one after another into
 * command-line style options. Reading stops soon after the size limit is passed, so a huge file is
 * not loaded. Parsing ends at the first bad line, with its number in the message; settings
 * accepted before that line stay in the vector.
 */
#include "settings_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostrel::server {

namespace {

constexpr long kMostBytes = 64 * 1024;

std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Takes the name without dashes: "iso-auto" passes, "--iso" and "Iso" do not.
bool GoodName(const std::string& name) {
    if (name.empty() || name[0] == '-') return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

bool ReadSettingsFile(const std::string& path, std::vector<Setting>* settings, std::string* problem) {
    settings->clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *problem = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    size_t n = 0;
    // The size is tested before the append, so text can pass the limit by at most one buffer; that
    // excess is what the check after the loop detects.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && static_cast<long>(text.size()) <= kMostBytes)
        text.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        *problem = path + ": cannot be read";
        return false;
    }
    if (static_cast<long>(text.size()) > kMostBytes) {
        *problem = path + ": larger than " + std::to_string(kMostBytes / 1024) + " KiB";
        return false;
    }
    unsigned number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Steps over the newline. A last line without one leaves start past the end, which also
        // ends the loop.
        start = end + 1;
        ++number;
        // Must come before the control character check, which would otherwise refuse CRLF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = path + ":" + std::to_string(number) + ": ";
        for (const char c : line) {
            // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative where
            // char is signed.
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
                *problem = where + "a control character in the line";
                return false;
            }
        }
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        // The first '=' splits, so a value may hold more of them. Without one, eq is npos and the
        // whole line is the name.
        const size_t eq = trimmed.find('=');
        const std::string name = Trim(trimmed.substr(0, eq));
        if (!GoodName(name)) {
            *problem = where + "not a setting (NAME = VALUE, NAME an option of `ostrel serve --help` "
                               "without its dashes): '" + trimmed + "'";
            return false;
        }
        Setting s;
        s.name = "--" + name;
        // "port = 80" gives "--port=80", "port =" gives "--port=" and "port" gives "--port".
        s.argument = eq == std::string::npos ? s.name : s.name + "=" + Trim(trimmed.substr(eq + 1));
        s.line = number;
        settings->push_back(std::move(s));
    }
    return true;
}

}  // namespace ostrel::server
