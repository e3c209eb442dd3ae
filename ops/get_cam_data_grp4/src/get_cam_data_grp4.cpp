#include <ostrel_ops/data_group.h>

extern "C" OSL_API OSL_RESULT OSL_CALL osl_GetCamDataGrp4(CamHandle* handle, CamDataGrp4* dataGrp) {
    return ostrel::ops::ReadDataGroup<ostrel::ops::DataGroup4>(handle, dataGrp);
}
