#include "pict_file_decode.h"

#include <ostrel/ostrel.h>
#include <ostrel_ops/exchange.h>

using ostrel::ops::Answer;
using ostrel::ops::Pair;
using ostrel::ops::Request;
using ostrel::protocol::Op;

extern "C" OSL_API OSL_RESULT OSL_CALL osl_GetPictFileInfo2(CamHandle* handle, PictFileInfo2* fileInfo,
                                                            int32_t capacity, int32_t* fileCount,
                                                            uint8_t** rawData, uint32_t* rawLength) {
    if (handle == nullptr) return OSL_E_INVALIDARG;
    if (fileInfo == nullptr) return OSL_E_INVALIDARG;
    if (fileCount == nullptr) return OSL_E_INVALIDARG;
    if (rawData == nullptr) return OSL_E_INVALIDARG;
    if (rawLength == nullptr) return OSL_E_INVALIDARG;
    if (handle->extras == nullptr) return OSL_E_NOINTERFACE;

    *rawLength = 0;
    const Request request = ostrel::ops::RequestFor(Op::FileInfo);
    Answer answer;
    const OSL_RESULT result = ostrel::ops::SendVendorCommand(handle, request, &answer);
    if (result != OSL_S_OK) return result;

    int32_t count = 0;
    const OSL_RESULT decoded =
        ostrel::ops::DecodePictFileAnswer(answer.data, answer.dataLength, fileInfo, capacity, &count);
    if (decoded != OSL_S_OK) return decoded;

    *rawLength = answer.reportedCount;
    // The answer stays where the escape call wrote it, in the handle's small
    // response buffer.
    *rawData = answer.data;
    *fileCount = count;
    return OSL_S_OK;
}
