#include "calls.h"

#include "documents.h"

#include <ostrel_documents/documents.h>

#include <algorithm>
#include <utility>

namespace ostrel::server {

namespace {

Outcome Failed(const char* call, const std::error_code& ec) {
    return Failure(FaultOf(ec.value()), ec.value(), std::string(call) + " failed: " + ostrel::ResultMessage(ec.value()));
}

Outcome Document(std::string body) {
    Outcome o;
    o.body = std::move(body);
    return o;
}

// The whole file table.
bool ReadFiles(ostrel::Camera& camera, ostrel::FileTable* table, Outcome* failure) {
    std::error_code ec;
    *table = camera.GetFiles(ec);
    if (!ec) return true;
    *failure = Failed("osl_GetPictFileInfo2", ec);
    return false;
}

const ostrel::FileInfo* FindFile(const ostrel::FileTable& table, uint32_t handle) {
    for (const ostrel::FileInfo& f : table.files)
        if (f.handle == handle) return &f;
    return nullptr;
}

Outcome NoFile(uint32_t handle) {
    return Failure(Fault::kNoFile, static_cast<int32_t>(ostrel::Errc::no_file), "the camera has no file with handle " + std::to_string(handle));
}

// One slice into o->body: false with the fault in *o.
bool ReadSlice(ostrel::Camera& camera, uint32_t handle, uint64_t offset, uint32_t want, Outcome* o) {
    std::error_code ec;
    const ostrel::ByteView slice = camera.GetMovieSlice(handle, offset, want, ec);
    if (ec) {
        *o = Failed("osl_GetPartialMovieFile", ec);
        return false;
    }
    if (slice.size == 0 || slice.size > want) {
        *o = Failure(Fault::kCamera, static_cast<int32_t>(ostrel::Errc::movie_cut_short),
                     "the camera sent " + std::to_string(slice.size) + " bytes at offset " + std::to_string(offset) +
                         " where " + std::to_string(want) + " were asked for");
        return false;
    }
    o->body.assign(reinterpret_cast<const char*>(slice.data), slice.size);
    return true;
}

}  // namespace

CameraWorker::Command InfoCall() {
    return [](ostrel::Camera& camera) {
        std::error_code ec;
        const ostrel::DataGroup5 g5 = camera.GetDataGroup5(ec);
        if (ec) return Failed("osl_GetCamDataGrp5", ec);
        const ostrel::DataGroup4 g4 = camera.GetDataGroup4(ec);
        if (ec) return Failed("osl_GetCamDataGrp4", ec);
        std::vector<ostrel::StatusBlock> pages;
        for (uint32_t page = 0; page < ostrel::documents::kStatusPages; ++page) {
            pages.push_back(camera.GetStatus(page, 0, 0, 256, ec));
            if (ec) return Failed("osl_GetCamStatus2", ec);
        }
        return Document(InfoDocument(g5, g4, pages));
    };
}

CameraWorker::Command SettingsCall() {
    return [](ostrel::Camera& camera) {
        std::error_code ec;
        const ostrel::Settings list = camera.GetSettings(ec);
        if (ec) return Failed("osl_GetCamCanSetInfo5", ec);
        return Document(SettingsDocument(list));
    };
}

CameraWorker::Command FilesCall() {
    return [](ostrel::Camera& camera) {
        ostrel::FileTable table;
        Outcome failure;
        if (!ReadFiles(camera, &table, &failure)) return failure;
        return Document(FilesDocument(table));
    };
}

CameraWorker::Command StatusCall(uint32_t page) {
    return [page](ostrel::Camera& camera) {
        std::error_code ec;
        const ostrel::StatusBlock block = camera.GetStatus(page, 0, 0, 256, ec);
        if (ec) return Failed("osl_GetCamStatus2", ec);
        return Document(StatusDocument(page, block));
    };
}

CameraWorker::Command ClearCall(uint32_t handle) {
    return [handle](ostrel::Camera& camera) {
        // The same check as a download: an unknown handle is the same fault for both.
        ostrel::FileTable table;
        Outcome failure;
        if (!ReadFiles(camera, &table, &failure)) return failure;
        if (FindFile(table, handle) == nullptr) return NoFile(handle);
        std::error_code ec;
        camera.Clear(handle, ec);
        if (ec) return Failed("osl_ClearImageDBSignle", ec);
        return Document(ClearedDocument(handle));
    };
}

CameraWorker::Command MovieStartCall(uint32_t handle, uint32_t slice) {
    return [handle, slice](ostrel::Camera& camera) {
        ostrel::FileTable table;
        Outcome o;
        if (!ReadFiles(camera, &table, &o)) return o;
        const ostrel::FileInfo* file = FindFile(table, handle);
        if (file == nullptr) return NoFile(handle);
        o.total = file->size;
        o.name = file->name;
        // The camera may have more than the table says: asked before the
        // first byte goes out, so that a download that would be wrong fails
        // with a status rather than arriving cut.
        std::error_code ec;
        const ostrel::ByteView extra = camera.GetMovieSlice(handle, o.total, 1, ec);
        if (!ec && extra.size != 0)
            return Failure(Fault::kCamera, static_cast<int32_t>(ostrel::Errc::movie_too_long),
                           "movie " + o.name + " is longer than the " + std::to_string(o.total) +
                               " bytes the file table gives");
        if (ec && FaultOf(ec.value()) == Fault::kUnplugged) return Failed("osl_GetPartialMovieFile", ec);
        if (o.total == 0) return o;
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(slice, o.total));
        if (!ReadSlice(camera, handle, 0, want, &o)) return o;
        return o;
    };
}

CameraWorker::Command MovieSliceCall(uint32_t handle, uint64_t offset, uint32_t want) {
    return [handle, offset, want](ostrel::Camera& camera) {
        Outcome o;
        ReadSlice(camera, handle, offset, want, &o);
        return o;
    };
}

}  // namespace ostrel::server
