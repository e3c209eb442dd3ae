// The commands of `ostrel`, one row each: the usage text, the checks of the
// command line and the dispatch all read this table. A new command is a row
// here and its handler.
#include "cli.h"

#include <ostrel_server/server.h>

#include <cstring>

namespace ostrel::cli {

const Command kCommands[] = {
    {"demo", "demo [--dir DIR]",
     "a whole session: devices, info, settings, files, a view frame\n"
     "                        and a movie saved into DIR (default ./ostrel-demo)",
     "A whole session: devices, open, info, settings, files, one view frame saved as\n"
     "DIR/frame.jpg and the first movie as DIR/movie-HANDLE.bin. DIR is created; the\n"
     "default is ./ostrel-demo.\n",
     false, false, false, Needs::Kit, Demo},
    {"devices", "devices [--key KEY] [--json]", "the devices discovery sees, and which one the key selects",
     "The devices of the image acquisition service as open's discovery judges them,\n"
     "and which one the key selects.\n",
     false, false, true, Needs::Kit, DevicesCommand},
    {"info", "info [--json]", "data groups 5 and 4 and the status pages, decoded",
     "Data groups 5 and 4 and the three status pages, decoded into named fields.\n"
     "Status pages and what each holds:\n",
     false, false, true, Needs::Camera, Info, documents::StatusPagesHelp},
    {"settings", "settings [--json]", "the settable values of every setting",
     "The settable-values list: code, setting, value type, count and values.\n", false, false, true, Needs::Camera,
     Settings},
    {"files", "files [--json]", "the picture file table",
     "The picture file table: handle, name, type, size, pixels, capture time.\n", false, false, true, Needs::Camera,
     Files},
    {"frame", "frame -o FILE [--count N] [--json]", "save view frames as JPEG (--count N saves FILE-0001...)",
     "Saves N view frames (1 to 100000, default 1) as JPEG: FILE, or FILE-0001...\n"
     "for N > 1 (as many digits as N has, at least four; not beside a device or -).\n"
     "Each frame is checked to be a complete JPEG; a file is written whole or not\n"
     "at all.\n",
     false, true, true, Needs::Camera, FrameCommand},
    {"movie", "movie HANDLE -o FILE [--slice BYTES] [--json]",
     "download a movie in slices (--slice BYTES, default 1048576)",
     "Downloads movie HANDLE (a decimal file handle from `ostrel files`) in slices of\n"
     "BYTES (1 to 2097186, default 1048576) and checks its length against the file\n"
     "table. The file is written whole or not at all; - writes standard output.\n",
     true, true, true, Needs::Camera, MovieCommand},
    {"clear", "clear HANDLE [--json]", "clear one file from the camera's image database",
     "Clears file HANDLE (a decimal file handle from `ostrel files`) from the\n"
     "camera's image database.\n",
     true, false, true, Needs::Camera, Clear},
    {"get", "get HANDLE -o FILE [--resume] [--json]", "download any file: stills, RAW, sound, movies",
     "Downloads file HANDLE (a decimal file handle from `ostrel files`) with the\n"
     "camera's standard partial-object transfer and checks its length against the\n"
     "object's size. FILE is written whole or not at all: a download that fails\n"
     "keeps what arrived in FILE.ID.partial beside it, which --resume continues\n"
     "when it belongs to the same object (same handle, size and capture time);\n"
     "otherwise the download starts again. - writes standard output.\n",
     true, true, true, Needs::Camera, Get},
    {"capture", "capture [-o FILE] [--json]", "take a picture and show the new file (-o also downloads it)",
     "Takes a picture, waits for the camera to report the new file and prints it as\n"
     "a row of `ostrel files` (--json: its file document). With -o FILE the picture\n"
     "is also downloaded, whole or not at all.\n",
     false, false, true, Needs::Camera, Capture, nullptr, false, nullptr, 0, 0, true},
    {"set", "set SETTING VALUE [--json]", "change a setting; prints the value read back",
     "Sets SETTING (its code, 0x500F, or its name as `ostrel settings` prints it) to\n"
     "VALUE, written as `ostrel settings` prints it (1/250, 400, daylight). A value\n"
     "the camera does not offer now is refused with the values it offers: exit 2,\n"
     "and nothing is sent. Prints the new value, read back from the camera.\n",
     false, false, true, Needs::Camera, Set, nullptr, false, nullptr, 0, 2},
    {"watch", "watch [--download DIR] [--json]", "print the camera's events until interrupted",
     "Prints one line (--json: one JSON object) per event of the camera until it is\n"
     "interrupted. Where the platform reports no events, the object handles are\n"
     "polled every 500 ms and their changes printed as events. With --download DIR\n"
     "every new file is downloaded into DIR as it appears, and at start every file\n"
     "that is missing or incomplete in DIR: a file is complete when DIR holds it\n"
     "under its camera name with its size; a partial one is continued.\n",
     false, false, true, Needs::Camera, Watch},
    {"result", "result [CODE...] [--json]", "what result codes mean (every named code without CODE)",
     "The name and meaning of each result CODE, as the kit's result table gives them:\n"
     "hexadecimal (0x80004002) or decimal, signed (-2147467262) or not. Without a\n"
     "CODE, every code that has a name of its own.\n",
     false, false, true, Needs::Kit, ResultCommand, nullptr, true},  // ownArguments: the codes
    {"serve", "serve", "the cameras in a browser: live view, state, settings, files", ostrel::server::kHelp, false,
     false, false, Needs::Kit, [](Session& s) {
         const auto& given = s.options().serve;
         return ostrel::server::Main(*s.api(), given ? *given : ostrel::server::Config());
     }, nullptr,
     false, ostrel::server::kOptions, ostrel::server::kOptionCount},
};
const size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace ostrel::cli
