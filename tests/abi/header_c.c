/* The public header compiled as strict C11: its records, constants and
 * declarations must be valid C, and its layout assertions must hold for a C
 * compiler as they do for C++. Building this file is the check; running it
 * confirms that the C view of the records agrees at run time too. */
#include <ostrel/devices.h>
#include <ostrel/ostrel.h>
#include <ostrel/ptp.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    CamHandle handle;
    CamCanSetInfo5 list;
    PictFileInfo2 file;
    memset(&handle, 0, sizeof handle);
    memset(&list, 0, sizeof list);
    memset(&file, 0, sizeof file);
    /* A packed record's unaligned pointer and numbers are plain members in C. */
    list.items = NULL;
    file.valueA = 0x01020304u;
    const unsigned char* bytes = (const unsigned char*)&file;
    if (bytes[270] != 0x04 || bytes[273] != 0x01) {
        fprintf(stderr, "PictFileInfo2.valueA is not at byte 270, little-endian\n");
        return 1;
    }
    if (OSL_E_CAMERA(0x2002) != (OSL_RESULT)0xA0002002u || OSL_E_CHECKSUM != OSL_E_CAMERA(0xA081)) {
        fprintf(stderr, "camera result codes are not formed as 0xA0000000 | response code\n");
        return 1;
    }
    PtpSession session;
    memset(&session, 0, sizeof session);
    session.queue[1].lost = 0x01020304u;
    const unsigned char* sessionBytes = (const unsigned char*)&session;
    if (sessionBytes[88 + 20 + 16] != 0x04) {
        fprintf(stderr, "PtpSession.queue[1].lost is not at byte 124, little-endian\n");
        return 1;
    }
    (void)handle;
    return 0;
}
