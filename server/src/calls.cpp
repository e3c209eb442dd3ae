#include "calls.h"


#include <ostrel_documents/documents.h>

#include <algorithm>
#include <utility>

namespace ostrel::server {

namespace {

Outcome Failed(const char* call, const std::error_code& ec) {
    return Failure(FaultOf(ec.value()), ec.value(), std::string(call) + " failed: " + ostrel::ResultMessage(ec.value()));
}

// The camera's answer to a handle it does not have.
constexpr uint16_t kInvalidObjectHandle = 0x2009;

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

Outcome NoFile(uint32_t handle) {
    return Failure(Fault::kNoFile, static_cast<int32_t>(ostrel::Errc::no_file), "the camera has no file with handle " + std::to_string(handle));
}

// One slice of the reader into o->body: false with the fault in *o.
bool ReadSlice(ostrel::Camera& camera, ostrel::MovieReader& reader, Outcome* o) {
    std::error_code ec;
    ostrel::ByteView slice;
    if (!reader.Next(camera, slice, ec)) {
        const uint64_t at = reader.first() + reader.done();
        if (!ec) ec = ostrel::make_error_code(ostrel::Errc::movie_cut_short);  // asked past the part's end
        *o = Failure(FaultOf(ec.value()), ec.value(),
                     "movie " + std::to_string(reader.file().handle) + " at byte " + std::to_string(at) + ": " +
                         ostrel::ResultMessage(ec.value()));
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
        Outcome o = Document(ostrel::documents::InfoDocument(g5, g4, pages).Json());
        for (uint32_t page = 0; page < pages.size(); ++page) Merge(ReadStatus(page, pages[page]), &o.readings);
        return o;
    };
}

CameraWorker::Command SettingsCall() {
    return [](ostrel::Camera& camera) {
        std::error_code ec;
        const ostrel::Settings list = camera.GetSettings(ec);
        if (ec) return Failed("osl_GetCamCanSetInfo5", ec);
        return Document(ostrel::documents::SettingsDocument(list).Json());
    };
}

CameraWorker::Command FilesCall() {
    return [](ostrel::Camera& camera) {
        ostrel::FileTable table;
        Outcome failure;
        if (!ReadFiles(camera, &table, &failure)) return failure;
        return Document(ostrel::documents::FilesDocument(table).Json());
    };
}

CameraWorker::Command StatusCall(uint32_t page) {
    return [page](ostrel::Camera& camera) {
        std::error_code ec;
        const ostrel::StatusBlock block = camera.GetStatus(page, 0, 0, 256, ec);
        if (ec) return Failed("osl_GetCamStatus2", ec);
        Outcome o = Document(ostrel::documents::StatusPageDocument(page, block).Json());
        o.readings = ReadStatus(page, block);
        return o;
    };
}

CameraWorker::Command ClearCall(uint32_t handle) {
    return [handle](ostrel::Camera& camera) {
        // The same check as a download: an unknown handle is the same fault for both.
        ostrel::FileTable table;
        Outcome failure;
        if (!ReadFiles(camera, &table, &failure)) return failure;
        if (table.Find(handle) == nullptr) return NoFile(handle);
        std::error_code ec;
        camera.Clear(handle, ec);
        if (ec) return Failed("osl_ClearImageDBSignle", ec);
        return Document(ostrel::documents::ClearedDocument(handle).Json());
    };
}

CameraWorker::Command MovieStartCall(std::shared_ptr<ostrel::MovieReader> reader, MovieRequest request) {
    return [reader = std::move(reader), request = std::move(request)](ostrel::Camera& camera) {
        std::error_code ec;
        if (request.object) {
            const ostrel::ObjectInfo object = camera.GetObjectInfo(request.handle, ec);
            if (ec == ostrel::MakeErrorCode(OSL_E_CAMERA(kInvalidObjectHandle))) return NoFile(request.handle);
            if (ec) return Failed("ostrel_ptp_GetObjectInfo", ec);
            *reader = camera.ReadFile(object, request.slice, 0, ec);
        } else {
            ostrel::MovieReadOptions options;
            options.slice = request.slice;
            options.check = ostrel::MovieEndCheck::kBeforeFirst;
            *reader = camera.ReadMovie(request.handle, options, ec);
        }
        if (ec == ostrel::Errc::no_file) return NoFile(request.handle);
        const ostrel::FileInfo& file = reader->file();
        if (ec == ostrel::Errc::movie_too_long)
            return Failure(Fault::kCamera, ec.value(),
                           "movie " + file.name + " is longer than the " + std::to_string(file.size) +
                               " bytes the file table gives");
        if (ec)
            return Failure(FaultOf(ec.value()), ec.value(),
                           "movie " + std::to_string(request.handle) + ": " + ostrel::ResultMessage(ec.value()));
        Outcome o;
        o.total = file.size;
        o.name = file.name;
        o.tag = EntityTag(file.handle, file.size, file.captured);
        o.length = o.total;
        if (request.range && (!request.ifRange || *request.ifRange == o.tag)) {
            const std::optional<ByteSpan> span = ResolveRange(*request.range, o.total);
            if (!span) {
                Outcome refused = Failure(Fault::kRange, 0,
                                          "the range asked for is not within the movie's " +
                                              std::to_string(o.total) + " bytes");
                refused.total = o.total;
                return refused;
            }
            reader->Restrict(span->offset, span->length, ec);
            o.partial = true;
            o.first = span->offset;
            o.length = span->length;
        }
        if (o.length == 0) return o;
        if (!ReadSlice(camera, *reader, &o)) return o;
        return o;
    };
}

CameraWorker::Command MovieSliceCall(std::shared_ptr<ostrel::MovieReader> reader) {
    return [reader = std::move(reader)](ostrel::Camera& camera) {
        Outcome o;
        ReadSlice(camera, *reader, &o);
        return o;
    };
}

}  // namespace ostrel::server
