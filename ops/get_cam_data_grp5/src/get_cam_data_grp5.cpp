#include <ostrel_ops/data_group.h>

extern "C" OSL_API OSL_RESULT OSL_CALL osl_GetCamDataGrp5(CamHandle* handle, CamDataGrp5* dataGrp) {
    return ostrel::ops::ReadDataGroup<ostrel::ops::DataGroup5>(handle, dataGrp);
}
