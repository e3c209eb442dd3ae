// One call of any operation through a kit loaded at run time, with outputs
// of room enough for a virtual camera's answers; the settable-values list is
// released again. For suites that run each operation and look at its result
// only.
#pragma once

#include <ostrel/ostrel.hpp>
#include <ostrel_protocol/protocol.h>

#include <cstdint>

namespace ostrel::test {

// The arguments that vary with the camera under test.
struct CallArguments {
    uint32_t statusPage = 0;
    uint32_t movie = 3;  // a movie of the default virtual camera
    uint32_t movieLength = 4096;
    uint32_t clearFile = 1;
};

inline int32_t CallOperation(const ostrel::Api& kit, protocol::Op op, CamHandle* h, const CallArguments& args = {}) {
    switch (op) {
        case protocol::Op::Clear: return kit.ClearImageDBSignle(h, args.clearFile);
        case protocol::Op::DataGroup4: {
            CamDataGrp4 group{};
            return kit.GetCamDataGrp4(h, &group);
        }
        case protocol::Op::DataGroup5: {
            CamDataGrp5 group{};
            return kit.GetCamDataGrp5(h, &group);
        }
        case protocol::Op::ViewFrame: {
            uint8_t* frame = nullptr;
            uint32_t length = 0;
            return kit.GetCamViewFrame(h, &frame, &length);
        }
        case protocol::Op::Status: {
            uint8_t block[4096];
            uint32_t length = 0;
            return kit.GetCamStatus2(h, args.statusPage, 0, 0, block, sizeof block, &length);
        }
        case protocol::Op::FileInfo: {
            PictFileInfo2 records[16];
            int32_t count = 0;
            uint8_t* raw = nullptr;
            uint32_t rawLength = 0;
            return kit.GetPictFileInfo2(h, records, 16, &count, &raw, &rawLength);
        }
        case protocol::Op::Settings: {
            CamCanSetInfo5 list{};
            const int32_t r = kit.GetCamCanSetInfo5(h, &list);
            if (r == OSL_S_OK) kit.FreeArrayMemory(&list);
            return r;
        }
        case protocol::Op::Movie: {
            uint8_t* data = nullptr;
            uint32_t length = 0;
            return kit.GetPartialMovieFile(h, args.movie, 0, args.movieLength, &data, &length);
        }
    }
    return OSL_E_FAIL;
}

}  // namespace ostrel::test
